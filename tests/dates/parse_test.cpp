// Date texts, relative steps, times of day and the text helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "dates/dates.h"
#include "dates_test_util.h"

using namespace dates;
using dates_test::dayOfCivil;

namespace {

// Every test of date texts runs with the reference date at Friday 16 June 1989.
class ParseDateTest : public ::testing::Test {
 protected:
  // The library keeps the reference date between calls, so it is set again before each test; a
  // failed assertion here keeps the test body from running with another date.
  void SetUp() override { ASSERT_EQ(setRefDate("19890616"), 1); }
  static uint16_t parse(const std::string& text) {
    // parseDate blanks slashes in the text it is given, so it gets a writable copy; the longest
    // text passed in here has 266 characters, well inside the buffer.
    char buf[1100];
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    return parseDate(buf);
  }
};

// Takes the local calendar day, which near midnight can differ from the UTC day. tm_year counts
// from 1900 and tm_mon from 0, hence the two corrections.
uint16_t today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return uint16_t(dayOfCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

}  // namespace

TEST_F(ParseDateTest, ReferenceIsPinned) {
  // Day 1 is 1 January 1900. The literal number ties the library to that count on its own, and the
  // next line ties the test's calendar to the same number, so later rows can rely on dayOfCivil.
  EXPECT_EQ(refDay(), 32674);
  EXPECT_EQ(refDay(), dayOfCivil(1989, 6, 16));
}

// Steps apply from left to right, each to the day the one before gave: "19890901+1m-1" goes from 1
// September to 1 October and back one day to 30 September, day 32780. Likewise "+2w-3d+1y" goes
// from 16 June to 30 June, to 27 June and to 27 June 1990.
TEST_F(ParseDateTest, FormsAndSteps) {
  // The number of digits decides the form. One or two are a day in the reference month, three or
  // four a month and day in the reference year ("915" is 15 September), five or six add a
  // two-digit year, seven put a four-digit year last, and eight put it first ("19890915"). A
  // number out of range gives 0: "1899" would be day 99 of month 18.
  const struct {
    const char* text;
    int expected;  // 0: not valid
  } cases[] = {
      {"19890901+1m-1", 32780},
      {".", dayOfCivil(1989, 6, 16)},
      {"", dayOfCivil(1989, 6, 16)},
      {"   ", dayOfCivil(1989, 6, 16)},
      {"+1w", dayOfCivil(1989, 6, 23)},
      {"+fri", dayOfCivil(1989, 6, 23)},   // from a Friday a whole week on
      {"-fri", dayOfCivil(1989, 6, 9)},
      {"+sat", dayOfCivil(1989, 6, 17)},
      {"-sat", dayOfCivil(1989, 6, 10)},
      {"+THU", dayOfCivil(1989, 6, 22)},
      {"-mon", dayOfCivil(1989, 6, 12)},
      {"15", dayOfCivil(1989, 6, 15)},
      {"5", dayOfCivil(1989, 6, 5)},
      {"0915", dayOfCivil(1989, 9, 15)},
      {"91589", dayOfCivil(1989, 9, 15)},
      {"091589", dayOfCivil(1989, 9, 15)},
      {"9151989", dayOfCivil(1989, 9, 15)},
      {"19890915", dayOfCivil(1989, 9, 15)},
      {"915", dayOfCivil(1989, 9, 15)},
      {"1225", dayOfCivil(1989, 12, 25)},
      {"12/25/89", dayOfCivil(1989, 12, 25)},
      {"7041999", dayOfCivil(1999, 7, 4)},
      {"1sep89", dayOfCivil(1989, 9, 1)},
      {"1 SEP 1989", dayOfCivil(1989, 9, 1)},
      {"01Sep", dayOfCivil(1989, 9, 1)},
      {"1/sep/89", dayOfCivil(1989, 9, 1)},
      {"25DEC2000", dayOfCivil(2000, 12, 25)},
      {"1sep89+1m", dayOfCivil(1989, 10, 1)},
      {"1sep89+1M", dayOfCivil(1989, 10, 1)},
      {"1september1989", 0},        // only three letters of a name are read
      {"1sep891", 0},               // three year digits
      {"123456789", 0},             // nine digits
      {"31jan89+1m", 0},            // 31 February
      {"30jan89+1m", 0},            // 30 February
      {"31mar89+1m", 0},            // 31 April
      {"29feb88+1y", dayOfCivil(1989, 3, 1)},
      {"29jan89+1m", dayOfCivil(1989, 3, 1)},   // a 29 February of a common year
      {"29jan88+1m", dayOfCivil(1988, 2, 29)},
      {"29feb88+4y", dayOfCivil(1992, 2, 29)},
      {"1mar89-1d", dayOfCivil(1989, 2, 28)},
      {"+1", dayOfCivil(1989, 6, 17)},
      {"+1d", dayOfCivil(1989, 6, 17)},
      {".+1", dayOfCivil(1989, 6, 17)},
      {"+1m", dayOfCivil(1989, 7, 16)},
      {"-1y", dayOfCivil(1988, 6, 16)},
      {"-12m", dayOfCivil(1988, 6, 16)},
      {"+2w-3d+1y", dayOfCivil(1990, 6, 27)},
      {"-9999", dayOfCivil(1989, 6, 16) - 9999},
      {"+10000", 0},                // five digits
      {"+9999w", 0},                // beyond 2078
      {"+9999y", 0},
      {"-9999y", 0},
      {"+friday", 0},               // the rest of the name is not a step
      {"+1w2", 0},
      {"15+", 0},
      {"15x", 0},
      {"abc", 0},
      {"0", 0},                     // day 0
      {"34", 0},
      {"1899", 0},                  // month 18
      {"1jan1900", 1},
      {"1jan1900-1", 0},            // before day 1
      {"1jan1900-mon", 0},
      {"1jan1900-1m", 0},
      {"1jan1900+1m", dayOfCivil(1900, 2, 1)},
      {"31dec2078", 65379},
      {"31dec2078+1", 0},
      {"31dec2078+sun", 0},         // 1 January 2079
      {"1dec2078+1m", 0},
      {"1jan2079", 0},
      {"1jan1899", 0},
  };
  // The text is quoted in the message because some rows are empty or hold only blanks.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << '"' << c.text << '"';
}

// The blanks left by the slashes are dropped in reading, so "12/25/89" reads like "122589": month
// 12, day 25, year 89. A caller that still needs its text with the slashes has to copy it first.
TEST_F(ParseDateTest, SlashesOfTheCallersTextBecomeBlanks) {
  // An array, not a pointer to a literal, because parseDate writes into it.
  char text[] = "1/sep/89";
  EXPECT_EQ(parseDate(text), dayOfCivil(1989, 9, 1));
  EXPECT_STREQ(text, "1 sep 89");
  char numeric[] = "12/25/89";
  EXPECT_EQ(parseDate(numeric), dayOfCivil(1989, 12, 25));
  EXPECT_STREQ(numeric, "12 25 89");
}

TEST_F(ParseDateTest, KeptCharactersAreLimitedTo63) {
  std::string steps = ".";
  // One point and 31 steps of two characters make exactly 63. Each step adds a day, so the result
  // is 16 June plus 31 days, 17 July.
  for (int i = 0; i < 31; ++i) steps += "+1";
  ASSERT_EQ(steps.size(), 63u);
  EXPECT_EQ(parse(steps), dayOfCivil(1989, 7, 17));
  // A "d" would only turn the last "+1" into "+1d", which means the same day, so the 0 can come
  // from nothing but the length.
  EXPECT_EQ(parse(steps + "d"), 0);  // a 64th kept character
  // Blanks, control characters and bytes above 0x7F are not kept.
  EXPECT_EQ(parse(std::string(200, ' ') + steps + "\t\x80\xff"), dayOfCivil(1989, 7, 17));
}

// This test does without the fixture because it moves the reference itself. A null text counts as
// a valid request for today and answers 1, while a text that is no date answers 0 and still moves
// the reference to today.
TEST(RefDate, NullAndInvalidTextsGiveToday) {
  EXPECT_EQ(setRefDate(nullptr), 1);
  EXPECT_EQ(refDay(), today());
  // Moves the reference away from today first; otherwise the next call could leave it untouched
  // and the check after it would pass all the same.
  ASSERT_EQ(setRefDate("19890616"), 1);
  EXPECT_EQ(setRefDate("31feb89"), 0);
  EXPECT_EQ(refDay(), today());
  EXPECT_EQ(setRefDate("."), 1);
  EXPECT_EQ(refDay(), today());
}

TEST(RefDate, TextOfTheCallerIsNotWritten) {
  // A read-only text with slashes: writing into it would fault.
  static const char text[] = "6/16/89";
  // Unlike parseDate, setRefDate takes a const text and leaves the slashes in place, so a literal
  // may be passed.
  EXPECT_EQ(setRefDate(text), 1);
  EXPECT_EQ(refDay(), dayOfCivil(1989, 6, 16));
  EXPECT_STREQ(text, "6/16/89");
  // Relative to today: the step is applied after the reference is reset.
  EXPECT_EQ(setRefDate("+1"), 1);
  // The reference was 16 June 1989 until this call; a step counted from that day would have given
  // 17 June 1989.
  EXPECT_EQ(refDay(), today() + 1);
}

// applyOffset reads one step from the start of the text, replaces the day it is given and answers
// how many characters it used, leaving the rest to the caller. "-Wednesday" uses the sign and
// three letters and goes from Friday 16 June back to Wednesday 14 June; "nesday" is left over.
TEST(ApplyOffset, CharactersUsedAndResult) {
  const uint16_t base = uint16_t(dayOfCivil(1989, 6, 16));  // a Friday
  const struct {
    const char* text;
    int used;
    int result;
  } cases[] = {
      {"+1m", 3, dayOfCivil(1989, 7, 16)},
      {"+1mx", 3, dayOfCivil(1989, 7, 16)},
      {"+fri", 4, dayOfCivil(1989, 6, 23)},
      {"-Wednesday", 4, dayOfCivil(1989, 6, 14)},
      {"+1", 2, base + 1},
      {"+12x", 3, base + 12},
      {"-1d", 3, base - 1},
      {"-2W", 3, base - 14},
      {"+0", 2, base},
      {"+1y", 3, dayOfCivil(1990, 6, 16)},
      {"x", 0, 0},
      {"", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
      {"+xyz", 0, 0},
      {"+99999", 0, 0},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh copy, as the call overwrites the day, even with 0 when the text is no
    // step.
    uint16_t day = base;
    EXPECT_EQ(applyOffset(c.text, day), c.used) << c.text;
    EXPECT_EQ(day, c.result) << c.text;
  }
  uint16_t day = uint16_t(dayOfCivil(1989, 1, 31));
  EXPECT_EQ(applyOffset("+3m", day), 3);  // 31 April: the step is used, the date is not valid
  // The count of characters alone does not tell success: here 3 are used and the day is still 0,
  // so a caller has to look at both.
  EXPECT_EQ(day, 0);
}

TEST(ApplyOffset, StepsThatLeaveTheCalendar) {
  // A step whose day lies before 1 January 1900 is not valid: no character
  // is used. A step of months that lands after 2078, or on a day the month
  // lacks, uses its characters and gives no date.
  const struct {
    // A step of days past the last day, 65379, uses no character either, unlike a step of months
    // past 2078. Day 1 is a Monday, so "+mon" from it goes a whole week on to day 8.
    int base;
    const char* text;
    int used;
    int result;
  } cases[] = {
      {1, "-1d", 0, 0},
      {1, "-1", 0, 0},
      {1, "-1m", 0, 0},                         // December 1899
      {1, "-1y", 0, 0},
      {dayOfCivil(1900, 11, 30), "-10m", 4, dayOfCivil(1900, 1, 30)},
      {dayOfCivil(1900, 11, 30), "-11m", 0, 0},  // 30 December 1899
      {dayOfCivil(1900, 12, 1), "-12m", 0, 0},   // December 1899
      {dayOfCivil(1900, 12, 1), "-11m", 4, dayOfCivil(1900, 1, 1)},
      {dayOfCivil(1901, 3, 15), "-2y", 0, 0},    // March 1899
      {dayOfCivil(1901, 3, 15), "-1y", 3, dayOfCivil(1900, 3, 15)},
      {dayOfCivil(2078, 12, 1), "+1m", 3, 0},    // January 2079
      {dayOfCivil(2078, 1, 1), "+1y", 3, 0},
      {dayOfCivil(2078, 12, 1), "-1m", 3, dayOfCivil(2078, 11, 1)},
      {1, "-mon", 0, 0},
      {1, "+mon", 4, 8},
      {65379, "+1", 0, 0},
  };
  for (const auto& c : cases) {
    // The bases run from 1 to 65379, so they fit the 16 bits without loss.
    uint16_t day = uint16_t(c.base);
    EXPECT_EQ(applyOffset(c.text, day), c.used) << c.base << " " << c.text;
    EXPECT_EQ(day, c.result) << c.base << " " << c.text;
  }
}

TEST_F(ParseDateTest, EverySlashIsBlankedEvenInATooLongText) {
  // 70 kept characters, slashes before and after the 63rd.
  std::string text = "1/2";
  while (text.size() < 72) text += "+1";
  // The loop stops at 73 characters, so these two slashes lie beyond the 63 that can be kept.
  // Blanking must not stop at the limit or depend on whether the text is valid.
  text += "/+1/";
  // The test needs to see the buffer after the call, which the fixture's parse() hides in its own
  // copy.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  EXPECT_EQ(parseDate(buf.data()), 0);
  std::string expected = text;
  for (char& ch : expected)
    if (ch == '/') ch = ' ';
  EXPECT_STREQ(buf.data(), expected.c_str());
}

// Results are in units of two seconds: 9:30 is 34200 seconds, so 17100. An hour from 1 to 6
// without a "p" is moved to the afternoon, so "2:15" is 14:15 and "0600" is 18:00, while "0700"
// stays in the morning. As 0 means not valid, no row expects midnight.
TEST(ParseTime, Texts) {
  const struct {
    const char* text;
    uint32_t expected;  // seconds / 2, 0: not valid
  } cases[] = {
      {"9:30", 17100},
      {"930", 17100},
      {"9.30", 17100},          // the point is dropped
      {"2:15", (14 * 3600 + 15 * 60) / 2},
      {"1230", (12 * 3600 + 30 * 60) / 2},
      {"12:30", (12 * 3600 + 30 * 60) / 2},
      {"11p", 23 * 3600 / 2},
      {"11P", 23 * 3600 / 2},
      {"12p", 0},
      {"20", 0},
      {"7", 7 * 3600 / 2},
      {"6", 18 * 3600 / 2},     // 1 to 6 are afternoon
      {"0", 12 * 3600 / 2},     // 0 is noon
      {"12", 12 * 3600 / 2},
      {"13", 13 * 3600 / 2},
      {"19", 19 * 3600 / 2},
      {"10:45p", (22 * 3600 + 45 * 60) / 2},
      {"945p", (21 * 3600 + 45 * 60) / 2},
      {"1:05 PM", (13 * 3600 + 5 * 60) / 2},
      {"130p", (13 * 3600 + 30 * 60) / 2},
      {"23:59", (23 * 3600 + 59 * 60) / 2},
      {"0700", 7 * 3600 / 2},
      {"0600", 18 * 3600 / 2},
      {"2400", 0},
      {"12:60", 0},
      {"9:3", 0},               // two digits, not 1 and a digit
      {"9:3:0", 0},
      {"1:5", 0},
      {":930", 0},              // the hour must come first
      {"12345", 0},
      {"", 0},
      {"abc", 0},
      {"at 9:30", 17100},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseTime, KeptCharactersAreLimitedTo127) {
  // Four characters and 123 colons make 127. Colons after a complete time do not spoil it, so the
  // same text with one colon more fails only because of its length.
  std::string text = "9:30" + std::string(123, ':');
  ASSERT_EQ(text.size(), 127u);
  EXPECT_EQ(parseTime(text.c_str()), 17100u);
  EXPECT_EQ(parseTime((text + ":").c_str()), 0u);
  // Dropped characters do not count.
  EXPECT_EQ(parseTime((std::string(500, 'x') + "9:30").c_str()), 17100u);
}

// The three readers look only at the start of the text and answer -1 when it has fewer digits than
// they need; "198" gives 1 and 19 but no four-digit number. Compare with -1, not 0, since "0000"
// is a valid 0. digitRun stops at the first other character, while countDigits counts through the
// whole text.
TEST(TextHelpers, Digits) {
  const struct {
    const char* text;
    int d1, d2, d4, run;
  } cases[] = {
      {"1989x", 1, 19, 1989, 4},
      {"7a", 7, -1, -1, 1},
      {"42", 4, 42, -1, 2},
      {"198", 1, 19, -1, 3},
      {"0000", 0, 0, 0, 4},
      {"a1", -1, -1, -1, 0},
      {"", -1, -1, -1, 0},
      {"12:34", 1, 12, -1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digit1(c.text), c.d1) << c.text;
    EXPECT_EQ(digits2(c.text), c.d2) << c.text;
    EXPECT_EQ(digits4(c.text), c.d4) << c.text;
    EXPECT_EQ(digitRun(c.text), c.run) << c.text;
  }
  EXPECT_EQ(countDigits("12:3P4"), 4);
  EXPECT_EQ(countDigits("::P"), 0);
  EXPECT_EQ(countDigits(""), 0);
}

TEST(TextHelpers, LetterCase) {
  // '@', '[', '`' and '{' are the neighbours of the ASCII letter ranges and catch a bound that is
  // off by one. Bytes above 0x7F stay as they are, also when they arrive negative from a signed
  // char: -28 is 0xE4.
  const struct { int c, lower, upper; } cases[] = {
      {'A', 'a', 'A'}, {'Z', 'z', 'Z'}, {'a', 'a', 'A'}, {'z', 'z', 'Z'},
      {'@', '@', '@'}, {'[', '[', '['}, {'`', '`', '`'}, {'{', '{', '{'},
      {'5', '5', '5'}, {0, 0, 0},       {0xC4, 0xC4, 0xC4}, {0xE4, 0xE4, 0xE4},
      {-28, -28, -28}, {300, 300, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowerChar(int16_t(c.c)), c.lower) << c.c;
    EXPECT_EQ(upperChar(int16_t(c.c)), c.upper) << c.c;
  }
  char text[] = "smith, j\xe4rgen {x} 12";
  // Compares addresses, not texts: the string is changed in place and the same pointer comes back.
  EXPECT_EQ(upperString(text), text);
  EXPECT_STREQ(text, "SMITH, J\xe4RGEN {X} 12");
  char empty[] = "";
  EXPECT_STREQ(upperString(empty), "");
}

// Months count from 0 for January, weekdays from 0 for Monday. Only the first three letters are
// compared, in either case, so "sep89" is found; a shorter text gives -1. "ebm" stands inside
// "janfebmar" but does not begin a name, so it must not match.
TEST(TextHelpers, ThreeLetterNames) {
  const struct {
    const char* text;
    int month, weekday;
  } cases[] = {
      {"jan", 0, -1},   {"JANUARY", 0, -1}, {"Dec", 11, -1}, {"sep89", 8, -1},
      {"mon", -1, 0},   {"SUN", -1, 6},     {"thu", -1, 3},  {"Wednesday", -1, 2},
      {"ma", -1, -1},   {"", -1, -1},       {"ebm", -1, -1}, {"x", -1, -1},
      {"\xe4pr", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monthIndex(c.text), c.month) << c.text;
    EXPECT_EQ(weekdayIndex(c.text), c.weekday) << c.text;
  }
  EXPECT_EQ(matchName3("XYZ", "abcxyz"), 1);
  EXPECT_EQ(matchName3("bcx", "abcxyz"), -1);  // groups are read three by three
  // The order of the names is the result: "sep" starts at character 24, and 24 / 3 is index 8.
  EXPECT_STREQ(monthAbbrevs, "janfebmaraprmayjunjulaugsepoctnovdec");
  EXPECT_STREQ(weekdayAbbrevs, "montuewedthufrisatsun");
}
