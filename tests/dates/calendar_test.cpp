// Day numbers, calendar dates and stamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "dates/dates.h"
#include "dates_test_util.h"

using namespace dates;
using dates_test::civilOfDay;
using dates_test::dayOfCivil;

// Checks the conversions between day numbers, calendar dates and packed stamps, first with picked
// cases and then by walking whole ranges. dayToDate fills a DateParts from a day number and
// dateToDay goes the other way; both are compared with civilOfDay and dayOfCivil, which work out
// the same calendar by other formulas. Years are offsets from 1900, so 100 is 2000. The stamp
// tests split a 32-bit value into its day half and its two-second half, and compare nowStamp with
// the C library's local time.
TEST(DayToDate, KnownDays) {
  // Weekday 0 is Monday; dates taken from the calendar.
  const struct {
    uint16_t day;
    int year, month, dom, weekday, dayOfYear;
    const char* monthName;
    const char* weekdayName;
  } cases[] = {
      {1, 0, 1, 1, 0, 1, "January", "Monday"},
      {365, 0, 12, 31, 0, 365, "December", "Monday"},        // 1900 is a common year
      {366, 1, 1, 1, 1, 1, "January", "Tuesday"},
      {1461, 4, 1, 1, 4, 1, "January", "Friday"},
      {32751, 89, 9, 1, 4, 244, "September", "Friday"},
      {36525, 100, 1, 1, 5, 1, "January", "Saturday"},
      {36584, 100, 2, 29, 1, 60, "February", "Tuesday"},     // 29 February 2000
      {23741, 64, 12, 31, 3, 366, "December", "Thursday"},   // last day before the shortcut
      {23742, 65, 1, 1, 4, 1, "January", "Friday"},
      {65379, 178, 12, 31, 5, 365, "December", "Saturday"},
      {65535, 179, 6, 5, 0, 156, "June", "Monday"},
  };
  for (const auto& c : cases) {
    DateParts p;
    dayToDate(c.day, p);
    EXPECT_EQ(p.dayNumber, c.day) << c.day;
    EXPECT_EQ(p.year, c.year) << c.day;
    EXPECT_EQ(p.month, c.month) << c.day;
    EXPECT_EQ(p.day, c.dom) << c.day;
    EXPECT_EQ(p.weekday, c.weekday) << c.day;
    // Weeks count from 0 in blocks of seven days that start at day 1, a Monday: day 366 gives 365
    // / 7 = 52.
    EXPECT_EQ(p.week, (c.day - 1) / 7) << c.day;
    EXPECT_EQ(p.dayOfYear, c.dayOfYear) << c.day;
    EXPECT_STREQ(p.monthName, c.monthName) << c.day;
    EXPECT_STREQ(p.weekdayName, c.weekdayName) << c.day;
  }
}

// The same p goes through four calls, so a table kept from the call before would show: the years
// run leap, common, common, leap.
TEST(DayToDate, LeapTableFollowsTheYear) {
  DateParts p;
  dayToDate(36525, p);  // 2000
  EXPECT_EQ(p.monthLengths, monthLengthsLeap);
  dayToDate(365, p);    // 1900
  EXPECT_EQ(p.monthLengths, monthLengthsCommon);
  dayToDate(32751, p);  // 1989
  EXPECT_EQ(p.monthLengths, monthLengthsCommon);
  dayToDate(32300, p);  // 6 June 1988
  EXPECT_EQ(p.monthLengths, monthLengthsLeap);
}

// Day 0 is no date: its numbers are 0 and its names are empty strings rather than null.
TEST(DayToDate, DayZeroIsEmpty) {
  DateParts p;
  dayToDate(0, p);
  EXPECT_EQ(p.dayNumber, 0);
  EXPECT_EQ(p.year, 0);
  EXPECT_EQ(p.month, 0);
  EXPECT_EQ(p.day, 0);
  EXPECT_STREQ(p.monthName, "");
  EXPECT_STREQ(p.weekdayName, "");
}

TEST(DayToDate, EveryDayAgainstTheGregorianCalendar) {
  // The counter is wider than a day number because a uint16_t cannot exceed 65535, and the loop
  // would not end.
  for (uint32_t n = 1; n <= 65535; ++n) {
    const auto c = civilOfDay(int(n));
    DateParts p;
    dayToDate(uint16_t(n), p);
    ASSERT_EQ(p.year + 1900, c.year) << n;
    ASSERT_EQ(p.month, c.month) << n;
    ASSERT_EQ(p.day, c.day) << n;
    ASSERT_EQ(p.weekday, c.weekday) << n;
    ASSERT_EQ(p.dayOfYear, c.dayOfYear) << n;
    ASSERT_EQ(p.week, int(n - 1) / 7) << n;
    // A failed ASSERT leaves the test, so the month has already been matched here and the index
    // lies within 0 to 11.
    ASSERT_EQ(p.monthLengths[p.month - 1], c.monthLength) << n;
  }
}

TEST(DateToDay, EveryValidDateBack) {
  // The walk stops at 31 December 2078 because dateToDay gives 0 for the day after it, while
  // dayToDate still goes on to 65535.
  for (int n = 1; n <= 65379; ++n) {
    const auto c = civilOfDay(n);
    ASSERT_EQ(dateToDay(int16_t(c.year - 1900), int16_t(c.month), int16_t(c.day)), n) << n;
  }
}

TEST(DateToDay, Cases) {
  // An expected 0 means the date is refused; it cannot be mistaken for a result, since valid days
  // start at 1.
  const struct {
    int year, month, day;
    uint16_t expected;
  } cases[] = {
      {0, 1, 1, 1},
      {0, 2, 29, 0},        // 1900 has no 29 February
      {100, 2, 29, 36584},  // 2000 has one
      {88, 2, 29, 32201},
      {89, 2, 29, 0},
      {178, 12, 31, 65379},
      {179, 1, 1, 0},
      {-1, 12, 31, 0},
      {89, 13, 1, 0},
      {89, 0, 1, 0},
      {89, 4, 31, 0},
      {89, 4, 30, 32627},
      {89, 1, 0, 0},
      {89, 1, 32, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dateToDay(int16_t(c.year), int16_t(c.month), int16_t(c.day)), c.expected)
        << c.year << "-" << c.month << "-" << c.day;
  // The expected day numbers above, worked out independently.
  EXPECT_EQ(dayOfCivil(2000, 2, 29), 36584);
  // From 29 February 1988 to the same day in 2000 there are 12 * 365 + 3 = 4383 days, and 36584 -
  // 4383 = 32201.
  EXPECT_EQ(dayOfCivil(1988, 2, 29), 32201);
  EXPECT_EQ(dayOfCivil(1989, 4, 30), 32627);
}

TEST(IsLeap, Offsets) {
  // Offset -4 would be 1896, a leap year in the Gregorian calendar, but the expected answer below
  // 1900 is 0.
  const struct { int year, leap; } cases[] = {
      {0, 0}, {1, 0}, {4, 1}, {88, 1}, {89, 0}, {100, 1}, {178, 0}, {176, 1}, {-4, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(isLeap(int16_t(c.year)), c.leap) << c.year;
}

TEST(MonthTables, Lengths) {
  const uint8_t common[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(monthLengthsCommon[m], common[m]) << m;
    EXPECT_EQ(monthLengthsLeap[m], m == 1 ? 29 : common[m]) << m;
  }
  EXPECT_STREQ(monthNames[0], "January");
  EXPECT_STREQ(monthNames[11], "December");
  EXPECT_STREQ(weekdayNames[0], "Monday");
  EXPECT_STREQ(weekdayNames[6], "Sunday");
}

TEST(Stamp, Halves) {
  // 13:45:31 is 49531 seconds; the stamp keeps two-second units.
  const uint32_t stamp = uint32_t(32751) << 16 | 24765;
  EXPECT_EQ(stampDay(stamp), 32751);
  EXPECT_EQ(stampSeconds(stamp), 49530u);
  // The largest time half gives 65535 * 2 = 131070, more than the 86400 seconds of a day, so the
  // value is not clamped.
  EXPECT_EQ(stampSeconds(0xFFFFFFFFu), 131070u);
  EXPECT_EQ(stampDay(0xFFFFFFFFu), 65535);
}

TEST(Stamp, NowIsTheLocalClock) {
  // The clock may pass a two-second unit (or midnight) between the reads:
  // the stamp must match the local time read just before or just after it.
  auto expected = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    const int day = dayOfCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // The last second of a day, 86399, gives 43199 units, which fits the low 16 bits and leaves
    // the day half untouched.
    const int units = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 2;
    return uint32_t(day) << 16 | uint32_t(units);
  };
  const std::time_t before = std::time(nullptr);
  const uint32_t stamp = nowStamp();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(stamp == expected(before) || stamp == expected(after))
      << stamp << " " << expected(before) << " " << expected(after);
}
