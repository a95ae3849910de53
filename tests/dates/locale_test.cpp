// The country settings taken from the environment's locale.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dates/dates.h"

using namespace dates;

// glibc's newlocale keeps a copy of LOCPATH that it never frees (only these
// tests set LOCPATH); the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

// Keeps the locale variables of the environment and puts them back.
class LocaleEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"LC_ALL", "LC_NUMERIC", "LC_MONETARY", "LC_TIME",
                                          "LANG", "LOCPATH"};
  std::string saved[6];
  bool had[6] = {};
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      const char* v = std::getenv(kVars[i]);
      had[i] = v != nullptr;
      if (v) saved[i] = v;
      unsetenv(kVars[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 6; ++i) {
      if (had[i]) setenv(kVars[i], saved[i].c_str(), 1);
      else unsetenv(kVars[i]);
    }
    setenv("LC_ALL", "C", 1);
    initLocale();
  }
  // Compiles a locale from the system's sources into ./locales, once.
  static bool compiled(const std::string& name, const std::string& source) {
    const std::string dir = "locales/" + name;
    struct stat st;
    if (stat((dir + "/LC_NUMERIC").c_str(), &st) == 0) return true;
    // Built aside and renamed into place, so tests running at the same time
    // never see half a locale.
    const std::string tmp = dir + ".tmp" + std::to_string(getpid());
    const std::string cmd = "mkdir -p locales && localedef -i " + source + " -f UTF-8 " + tmp +
                            " >/dev/null 2>&1";
    // localedef may warn with a nonzero status and still write the locale:
    // its files decide, not the status. No shell at all is a failure.
    if (std::system(cmd.c_str()) == -1) return false;
    // Another test put the locale in place first: this copy goes.
    if (std::rename(tmp.c_str(), dir.c_str()) != 0 && std::system(("rm -rf " + tmp).c_str()) != 0)
      std::fprintf(stderr, "could not remove %s\n", tmp.c_str());
    return stat((dir + "/LC_NUMERIC").c_str(), &st) == 0;
  }
};

// A test needs a locale that localedef builds from the system's sources.
// Where we develop a machine without them skips the test; CI (CI=true)
// installs them, so there the test fails instead.
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define REQUIRE_LOCALE(name, source)                                                       \
  do {                                                                                     \
    if (!compiled(name, source)) {                                                         \
      if (inCi()) FAIL() << "localedef could not build " source " (CI installs locales)"; \
      GTEST_SKIP() << "localedef could not build " source;                                 \
    }                                                                                      \
  } while (0)

void expectDefaults() {
  EXPECT_EQ(Locale.dateOrder, 0);
  EXPECT_STREQ(Locale.currency, "$");
  EXPECT_STREQ(Locale.thousandsSep, ",");
  EXPECT_STREQ(Locale.decimalSep, ".");
  EXPECT_STREQ(Locale.dateSep, "/");
  EXPECT_STREQ(Locale.timeSep, ":");
  EXPECT_EQ(Locale.currencyFormat, 0);
  EXPECT_EQ(Locale.currencyDigits, 2);
  EXPECT_EQ(Locale.timeFormat, 0);
  EXPECT_EQ(Locale.listSep[0], 0);
  for (uint8_t b : Locale.caseMap) EXPECT_EQ(b, 0);
  for (uint8_t b : Locale.reserved) EXPECT_EQ(b, 0);
}

}  // namespace

TEST_F(LocaleEnv, FillingReplacesEveryField) {
  setenv("LC_ALL", "C", 1);
  std::memset(&Locale, 0x5A, sizeof Locale);
  initLocale();
  expectDefaults();
}

TEST_F(LocaleEnv, PlainLocalesGiveTheDefaults) {
  for (const char* name : {"C", "POSIX", "C.UTF-8", ""}) {
    unsetenv("LC_ALL");
    setenv("LANG", name, 1);
    initLocale();
    SCOPED_TRACE(name);
    expectDefaults();
  }
}

TEST_F(LocaleEnv, UnknownLocaleGivesTheDefaults) {
  setenv("LANG", "xx_YY.UTF-8", 1);
  initLocale();
  expectDefaults();
}

TEST_F(LocaleEnv, GermanSettings) {
  REQUIRE_LOCALE("de_DE.UTF-8", "de_DE");
  setenv("LOCPATH", "locales", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  initLocale();
  EXPECT_EQ(Locale.dateOrder, 1);
  EXPECT_STREQ(Locale.currency, "\xe2\x82\xac");  // the euro sign in UTF-8
  EXPECT_STREQ(Locale.thousandsSep, ".");
  EXPECT_STREQ(Locale.decimalSep, ",");
  EXPECT_STREQ(Locale.dateSep, ".");
  EXPECT_STREQ(Locale.timeSep, ":");
  EXPECT_STREQ(fmtNumDate(32780), "30.09.89");
  EXPECT_STREQ(formatNumber(",10.2", 1234567), " 12.345,67");
  // The symbol after the number with a blank between; the euro sign is one
  // column of the eight.
  EXPECT_EQ(Locale.currencyFormat, 3);
  EXPECT_STREQ(formatNumber("$8.2", 1995), " 19,95 \xe2\x82\xac");
  // The process's own locale is untouched.
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

TEST_F(LocaleEnv, EachCategoryFromItsOwnVariable) {
  REQUIRE_LOCALE("de_DE.UTF-8", "de_DE");
  setenv("LOCPATH", "locales", 1);
  setenv("LANG", "C", 1);
  setenv("LC_TIME", "de_DE.UTF-8", 1);
  initLocale();
  EXPECT_EQ(Locale.dateOrder, 1);
  EXPECT_STREQ(Locale.dateSep, ".");
  EXPECT_STREQ(Locale.decimalSep, ".");   // LC_NUMERIC is C
  EXPECT_STREQ(Locale.currency, "$");     // LC_MONETARY is C
  setenv("LC_ALL", "C", 1);               // LC_ALL overrides them all
  initLocale();
  expectDefaults();
}

TEST_F(LocaleEnv, SwedishSettings) {
  REQUIRE_LOCALE("sv_SE.UTF-8", "sv_SE");
  setenv("LOCPATH", "locales", 1);
  setenv("LC_ALL", "sv_SE.UTF-8", 1);
  initLocale();
  EXPECT_EQ(Locale.dateOrder, 2);
  EXPECT_STREQ(Locale.currency, "kr");
  EXPECT_STREQ(Locale.decimalSep, ",");
  // The group mark is a three-byte narrow space, which does not fit; the
  // default "," would be the decimal mark, so groups are set off by a blank.
  EXPECT_STREQ(Locale.thousandsSep, " ");
  EXPECT_STREQ(Locale.dateSep, "-");
  EXPECT_STREQ(Locale.timeSep, ":");
  EXPECT_STREQ(fmtNumDate(32780), "89-09-30");
  EXPECT_EQ(Locale.currencyFormat, 3);
  EXPECT_STREQ(formatNumber("$8.2", 1995), "19,95 kr");
}

TEST_F(LocaleEnv, BritishSymbolBeforeTheNumber) {
  REQUIRE_LOCALE("en_GB.UTF-8", "en_GB");
  setenv("LOCPATH", "locales", 1);
  setenv("LC_MONETARY", "en_GB.UTF-8", 1);
  initLocale();
  EXPECT_STREQ(Locale.currency, "\xc2\xa3");  // the pound sign in UTF-8
  EXPECT_EQ(Locale.currencyFormat, 0);
  EXPECT_STREQ(formatNumber("$8.2", 1995), "  \xc2\xa3" "19.95");
  EXPECT_STREQ(formatNumber("$,10.2", -123456), "-\xc2\xa3" "1,234.56");  // ten columns
}

TEST_F(LocaleEnv, HungarianSymbolAfterTheNumber) {
  REQUIRE_LOCALE("hu_HU.UTF-8", "hu_HU");
  setenv("LOCPATH", "locales", 1);
  setenv("LC_ALL", "hu_HU.UTF-8", 1);
  initLocale();
  EXPECT_STREQ(Locale.currency, "Ft");
  EXPECT_EQ(Locale.currencyFormat, 3);
  EXPECT_STREQ(formatNumber("$8.2", 1995), "19,95 Ft");
}
