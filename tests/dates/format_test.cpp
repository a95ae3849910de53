// Templates, the ready-made formats and the country settings they use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dates/dates.h"
#include "dates_test_util.h"

using namespace dates;
using dates_test::dayOfCivil;

namespace {

// Checks the text made from days, stamps and separate fields, both through templates and through
// the ready-made formats. stampOf packs a day and a time into the form the stamp formats take;
// halving the seconds drops an odd one, so 23:59:59 is stored as 43199 and reads back as 23:59:58.
// The fixture reloads the global Locale before each of its tests, and some tests then change
// single fields to see the output follow. Templates write to a shared buffer, so their results are
// compared at once, while the clock and numeric formats keep results of their own.
uint32_t stampOf(int day, int h, int m, int s) {
  return uint32_t(day) << 16 | uint32_t((h * 3600 + m * 60 + s) / 2);
}

class FormatTest : public ::testing::Test {
 protected:
  // The variable must be set before initLocale, which reads the environment. Refilling Locale here
  // also undoes the separators and date order that some tests write into it, so those tests need
  // no clean-up.
  void SetUp() override {
    setenv("LC_ALL", "C", 1);
    initLocale();
  }
};

}  // namespace

TEST_F(FormatTest, TemplatesOfADay) {
  const int sat30sep89 = 32780;
  const int mon2oct89 = dayOfCivil(1989, 10, 2);
  const int sat6may89 = dayOfCivil(1989, 5, 6);
  // A doubled letter or one digit after it sets the width. Numbers are zero-filled to two places
  // by doubling or by 0, and blank-filled on the left by other digits, so %m4 gives "   9". Names
  // are padded or cut to the digit, with 0 for the whole name and doubling for nine places. An
  // upper-case letter gives the name in capitals, and a letter of the other case is not a
  // doubling, hence "SATURDAYw". %c is empty for the 1900s, while %cc writes 19.
  const struct {
    const char* tmpl;
    int day;
    const char* expected;
  } cases[] = {
      {"%W, %d %N %cc%yy", sat30sep89, "SATURDAY, 30 SEPTEMBER 1989"},
      {"%dd %n3", sat30sep89, "30 Sep"},
      {"%d/%m/%y", sat30sep89, "30/9/89"},
      {"%dd.%mm.%cc%yy", sat30sep89, "30.09.1989"},
      {"%m2/%d2", sat30sep89, " 9/30"},
      {"%m4", sat30sep89, "   9"},
      {"%d5|%m5|%m9", sat30sep89, "   30|    9|        9"},
      {"%m0 %m1 %mm %m", sat30sep89, "09 9 09 9"},
      {"%c%yy", sat30sep89, "89"},
      {"%c%yy", dayOfCivil(2001, 3, 4), "2001"},
      {"%c%yy", dayOfCivil(2000, 1, 1), "2000"},
      {"%cc|%c0|%c2", sat30sep89, "19|19|19"},
      {"%cx", sat30sep89, "x"},     // nothing for the 1900s; x is template text
      {"%ww", mon2oct89, "Monday   "},
      {"%N3", mon2oct89, "OCT"},
      {"%n0", mon2oct89, "October"},
      {"%nn|%NN", sat6may89, "May      |MAY      "},
      {"%n1|%w3|%W2|%w9", sat30sep89, "S|Sat|SA|Saturday "},
      {"%n12", sat30sep89, "S2"},   // one digit is the modifier
      {"%Ww", sat30sep89, "SATURDAYw"},
      {"%x", sat30sep89, "x"},
      {"%%", sat30sep89, "%"},
      {"%x5", sat30sep89, "x5"},
      {"100%%", sat30sep89, "100%"},
      {"%d%", sat30sep89, "30"},    // a lone "%" at the end ends the output
      {"%", sat30sep89, ""},
      {"%H:%M:%S %hh", sat30sep89, "0:0:0 00"},
      {"", sat30sep89, ""},
      {"%d %n %cc%yy", 65379, "31 December 2078"},
      {"%d %n %cc%yy", 1, "1 January 1900"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(formatDay(c.tmpl, uint16_t(c.day)), c.expected) << c.tmpl << " " << c.day;
}

TEST_F(FormatTest, TemplatesOfAStamp) {
  // %H runs on 24 hours and %h on 12, where only hours above 12 are lowered: 14 gives 2, 12 stays
  // 12 and midnight stays 0. The damaged half 0xFFFF is 131070 seconds, that is 36 hours (129600)
  // and 1470 seconds, hence 36:24:30.
  const struct {
    const char* tmpl;
    uint32_t stamp;
    const char* expected;
  } cases[] = {
      {"%hh:%MM:%SS", stampOf(32780, 14, 5, 6), "02:05:06"},
      {"%H:%M", stampOf(32780, 14, 5, 6), "14:5"},
      {"%h|%h|%h|%h|%h", stampOf(32780, 0, 0, 0), "0|0|0|0|0"},
      {"%hh", stampOf(32780, 12, 0, 0), "12"},
      {"%hh", stampOf(32780, 13, 0, 0), "01"},
      {"%hh", stampOf(32780, 23, 59, 58), "11"},
      {"%HH:%MM:%SS", stampOf(32780, 23, 59, 59), "23:59:58"},  // two-second units
      {"%dd.%mm.%cc%yy %HH:%MM", stampOf(32780, 9, 30, 0), "30.09.1989 09:30"},
      {"%W", uint32_t(32780) << 16, "SATURDAY"},
      // A time without a valid date: zero date numbers, empty names.
      {"%dd.%mm.%cc%yy %HH:%MM:%SS", stampOf(0, 14, 5, 6), "00.00.0000 14:05:06"},
      {"[%W|%n|%c|%y]", stampOf(0, 14, 5, 6), "[|||0]"},
      {"%dd.%mm.%cc%yy %HH:%MM:%SS", stampOf(65380, 14, 5, 6), "00.00.0000 14:05:06"},
      {"%dd.%mm.%cc%yy %HH", uint32_t(65535) << 16, "00.00.0000 00"},
      // A damaged time half above 43199 still gives numbers only.
      {"%HH:%MM:%SS", 0x7FEC0000u | 0xFFFFu, "36:24:30"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(formatStamp(c.tmpl, c.stamp), c.expected) << c.tmpl << " " << c.stamp;
  // Only a stamp that is zero in both halves gives the empty text; day 0 with a time still prints
  // zeros and the time.
  EXPECT_STREQ(formatStamp("%dd.%mm.%yy %HH:%MM", 0), "");
}

TEST_F(FormatTest, FieldsGivenDirectly) {
  // The numbers go in as year, month, day, hour, minute, second, but the weekday name comes before
  // the month name.
  EXPECT_STREQ(formatFields("%d %n %cc%yy %HH:%MM:%SS %w", 89, 9, 1, 13, 45, 30, "Friday", "September"),
               "1 September 1989 13:45:30 Friday");
  // A null name prints as nothing, just like an empty one.
  EXPECT_STREQ(formatFields("%w|%n", 89, 9, 1, 0, 0, 0, nullptr, nullptr), "|");
  // Numbers that no date field holds are written whole.
  EXPECT_STREQ(formatFields("%d|%dd|%m", 89, -3, 123, 0, 0, 0, "", ""), "123|123|-3");
  EXPECT_STREQ(formatFields(nullptr, 89, 9, 1, 0, 0, 0, "", ""), "");
}

TEST_F(FormatTest, OutputIsCutAfter63Characters) {
  const std::string longText(100, 'a');
  EXPECT_EQ(std::string(formatDay(longText.c_str(), 32780)), std::string(63, 'a'));
  // Eight month names of nine letters: 72 characters, cut to 63.
  EXPECT_STREQ(formatDay("%N%N%N%N%N%N%N%N", 32780),
               "SEPTEMBERSEPTEMBERSEPTEMBERSEPTEMBERSEPTEMBERSEPTEMBERSEPTEMBER");
  // The limit is reached inside the plain text, so the field at the end is never written.
  EXPECT_EQ(std::strlen(formatDay(std::string(200, 'x').append("%d").c_str(), 32780)), 63u);
  // One character and seven nine-place numbers: the last is cut inside.
  std::string nine;
  // Six full fields and the leading x take 1 + 6 * 9 = 55 places. The seventh field has 8 left,
  // enough for its seven blanks and the 3 of 30.
  for (int i = 0; i < 6; ++i) nine += "       30";
  EXPECT_EQ(std::string(formatDay("x%d9%d9%d9%d9%d9%d9%d9", 32780)), "x" + nine + "       3");
}

TEST_F(FormatTest, NeverAndEmpty) {
  EXPECT_STREQ(formatDay("%dd", 0), "NEVER");
  EXPECT_STREQ(formatDay("%dd", 65380), "NEVER");
  EXPECT_STREQ(formatDay("%dd", 65535), "NEVER");
  // 65379 is the last day that formats; day 0 and the days from 65380 checked here give NEVER.
  EXPECT_STREQ(formatDay("%dd", 65379), "31");
  EXPECT_STREQ(formatStamp("%dd", 0), "");
}

TEST_F(FormatTest, ReadyMadeDateFormats) {
  const uint16_t thu7sep89 = uint16_t(dayOfCivil(1989, 9, 7));
  EXPECT_STREQ(fmtDayMon(thu7sep89), "07Sep");
  EXPECT_STREQ(fmtMonDay(thu7sep89), "Sep 07");
  EXPECT_STREQ(fmtWeekDate(thu7sep89), "Thursday 07 Sep 89");
  EXPECT_STREQ(fmtDayMonYear(thu7sep89), "07 Sep 89");
  EXPECT_STREQ(fmtNumDate(thu7sep89), "09/07/89");
  // Day 0 gives asterisks here, unlike in formatDay, but a day past the end of the range still
  // gives NEVER.
  EXPECT_STREQ(fmtDayMon(0), "**/**");
  EXPECT_STREQ(fmtMonDay(0), "***/**");
  EXPECT_STREQ(fmtWeekDate(0), "**/***/**");
  EXPECT_STREQ(fmtDayMonYear(0), "**/***/**");
  EXPECT_STREQ(fmtNumDate(0), "**/**/**");
  EXPECT_STREQ(fmtNumDate(65380), "NEVER");
  EXPECT_STREQ(fmtDayMon(65380), "NEVER");
}

TEST_F(FormatTest, NumericDateFollowsTheCountrySettings) {
  const uint16_t thu7sep89 = uint16_t(dayOfCivil(1989, 9, 7));
  // Order 0 is month, day, year; 1 is day, month, year; 2 is year, month, day. The unknown order 7
  // is expected to behave like 2. The separator also goes into the asterisks for day 0.
  const struct {
    uint16_t order;
    char sep;
    const char* expected;
    const char* none;
  } cases[] = {
      {0, '/', "09/07/89", "**/**/**"},
      {1, '.', "07.09.89", "**.**.**"},
      {2, '-', "89-09-07", "**-**-**"},
      {7, '-', "89-09-07", "**-**-**"},
  };
  for (const auto& c : cases) {
    Locale.dateOrder = c.order;
    // Only the first character is replaced; the terminator that initLocale left behind it keeps
    // the separator a one-character string.
    Locale.dateSep[0] = c.sep;
    EXPECT_STREQ(fmtNumDate(thu7sep89), c.expected) << c.order;
    EXPECT_STREQ(fmtNumDate(0), c.none) << c.order;
  }
}

TEST_F(FormatTest, ClockFormats) {
  EXPECT_STREQ(fmtClock(stampOf(32780, 14, 5, 0)), "02:05p");
  EXPECT_STREQ(fmtClock(stampOf(32780, 9, 5, 0)), "09:05a");
  EXPECT_STREQ(fmtClock(stampOf(32780, 12, 0, 0)), "12:00p");
  // The seconds are dropped and not rounded, so two seconds before noon is still 11:59a.
  EXPECT_STREQ(fmtClock(stampOf(32780, 11, 59, 58)), "11:59a");
  EXPECT_STREQ(fmtClock(stampOf(32780, 0, 30, 0)), "00:30a");
  EXPECT_STREQ(fmtHourMin(stampOf(32780, 14, 30, 16)), "02:30");
  EXPECT_STREQ(fmtHourMinSec(stampOf(32780, 14, 30, 16)), "02:30:16");
  EXPECT_STREQ(fmtClock(0), "");
  EXPECT_STREQ(fmtHourMin(0), "");
  EXPECT_STREQ(fmtHourMinSec(0), "");
  // The separator is looked up on each call, so a change shows in the next result without another
  // initLocale.
  Locale.timeSep[0] = '.';
  EXPECT_STREQ(fmtClock(stampOf(32780, 14, 5, 0)), "02.05p");
  EXPECT_STREQ(fmtHourMinSec(stampOf(32780, 14, 30, 16)), "02.30.16");
}

TEST_F(FormatTest, EachReadyMadeFormatKeepsItsOwnResult) {
  // The four pointers are held across the later calls and read only at the end, so a buffer shared
  // between these formats, or with formatDay, would show as a changed text.
  const char* clock = fmtClock(stampOf(32780, 14, 5, 0));
  const char* hm = fmtHourMin(stampOf(32780, 9, 15, 0));
  const char* hms = fmtHourMinSec(stampOf(32780, 8, 1, 2));
  const char* num = fmtNumDate(32780);
  formatDay("%W", 32780);  // the shared output buffer
  EXPECT_STREQ(clock, "02:05p");
  EXPECT_STREQ(hm, "09:15");
  EXPECT_STREQ(hms, "08:01:02");
  EXPECT_STREQ(num, "09/30/89");
}

TEST(FormatLocale, ReadyMadeFormatsFillTheSettingsThemselves) {
  // Without the fixture nothing has called initLocale here, and clearing Locale brings back the
  // unfilled state. The first format call must then fill it from the environment, so LC_ALL has to
  // be set before that call.
  Locale = CountryInfo{};
  setenv("LC_ALL", "C", 1);
  EXPECT_STREQ(fmtNumDate(32780), "09/30/89");
  // The time half 16200 is 32400 seconds, nine hours.
  EXPECT_STREQ(fmtHourMin(uint32_t(32780) << 16 | 16200), "09:00");
}
