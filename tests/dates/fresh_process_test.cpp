// The library's state as a program starts, seen from a freshly started copy
// of this test program (the "threadsafe" style runs the check in a new
// process, not in a fork of the one that has run other tests).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dates/dates.h"
#include "dates_test_util.h"

using namespace dates;

namespace {

bool allZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

int localToday() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return dates_test::dayOfCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

TEST(FreshProcess, ReferenceIsTodayUntilSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = localToday();
        char text[] = ".";
        const int day = parseDate(text);
        const int after = localToday();
        std::exit(day == before || day == after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FreshProcess, CountrySettingsAreZeroUntilNumbersNeedThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("LC_ALL", "C", 1);
        if (!allZero(&Locale, sizeof Locale)) std::exit(1);
        // The picture code fills them itself on first use.
        if (std::strcmp(formatNumber("$,.2", 123456), "$1,234.56") != 0) std::exit(2);
        std::exit(std::strcmp(Locale.decimalSep, ".") == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
