// Damaged and hostile texts for every reader and template: a clean result,
// never a read or write outside the buffers (the sanitizer build checks).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dates/dates.h"
#include "dates_test_util.h"
#include "test_support.h"

using namespace dates;
using dates_test::dayOfCivil;

namespace {

// Feeds overlong, random-looking and out-of-range input to the date, time and number readers and
// to the formatters, and checks for a defined refusal or a bounded result. highBytes and allBytes
// build the byte sweeps that most tests share. The fixture fixes the locale and the reference date
// first, because short date texts are completed from that date and an empty one returns it.
// Readers are checked for their failure value, and parseNumber also for errno; formatters are
// checked mainly for the length of their output.
std::string highBytes() {
  std::string s;
  for (int c = 0x80; c <= 0xFF; ++c) s += char(c);
  return s;
}

// Starts at 1 because a zero byte would end the text as soon as it is passed through c_str.
std::string allBytes() {
  std::string s;
  for (int c = 1; c <= 0xFF; ++c) s += char(c);
  return s;
}

class HostileTest : public ::testing::Test {
 protected:
  // The reference date completes partial dates, so "9" becomes 9 June 1989. If setting it fails,
  // the ASSERT keeps the test body from running with some other reference.
  void SetUp() override {
    setenv("LC_ALL", "C", 1);
    initLocale();
    ASSERT_EQ(setRefDate("19890616"), 1);
  }
  // Hands parseDate a writable, terminated copy made for this one call, so the case's own text
  // stays as it was for the failure message.
  static uint16_t date(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return parseDate(buf.data());
  }
};

}  // namespace

TEST_F(HostileTest, DateTexts) {
  const int ref = dayOfCivil(1989, 6, 16);
  // Bytes that are not kept are dropped before the text is judged: 15 between high bytes is still
  // the 15th, and a text with nothing left counts as empty and gives the reference date. A month
  // name needs three letters, so "1sep" is read but "1se" is refused with 0.
  const struct {
    std::string text;
    int expected;
  } cases[] = {
      {"", ref},                      // the empty text is the reference date
      {std::string(1000, 'a'), 0},
      {std::string(1000, '9'), 0},
      {std::string(1000, '+'), 0},
      {std::string(1000, '%'), 0},
      {std::string(1000, '.'), 0},
      {std::string(1000, '/'), ref},  // slashes are blanks, blanks are not kept
      {std::string(1000, ' '), ref},
      {highBytes(), ref},             // bytes above 0x7F are not kept
      {highBytes() + "15" + highBytes(), dayOfCivil(1989, 6, 15)},
      {allBytes(), 0},
      {"+", 0},
      {"-", 0},
      {"+-", 0},
      {"..", 0},
      {"99999999", 0},
      {"9", dayOfCivil(1989, 6, 9)},
      {"99", 0},
      {"999", 0},
      {"9999", 0},
      {"99999", 0},
      {"999999", 0},
      {"9999999", 0},
      {"1sep", dayOfCivil(1989, 9, 1)},
      {"1se", 0},
      {"1s", 0},
      {"\x7f", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(date(c.text), c.expected) << c.text.substr(0, 20);
  // 32674 is the reference date, 16 June 1989. A refused offset both returns 0 and sets the day to
  // 0, which is why the day is loaded again before the next try.
  uint16_t day = 32674;
  EXPECT_EQ(applyOffset(testsupport::concat("+", std::string(1000, '9')).c_str(), day), 0);
  EXPECT_EQ(day, 0);
  day = 32674;
  EXPECT_EQ(applyOffset(highBytes().c_str(), day), 0);
  EXPECT_EQ(day, 0);
  EXPECT_EQ(applyOffset(nullptr, day), 0);
  EXPECT_EQ(parseDate(nullptr), 0);
  EXPECT_EQ(setRefDate(allBytes().c_str()), 0);
  // No match is -1 and not 0, for high bytes as for an empty text.
  EXPECT_EQ(monthIndex(highBytes().c_str()), -1);
  EXPECT_EQ(weekdayIndex(""), -1);
  EXPECT_EQ(digitRun(std::string(1000, '1').c_str()), 1000);
  // allBytes holds each of the ten digits once, well after its start, so countDigits must look
  // through the whole text, whereas digitRun is given one unbroken run.
  EXPECT_EQ(countDigits(allBytes().c_str()), 10);
}

TEST_F(HostileTest, TimeTexts) {
  const std::string texts[] = {
      "", std::string(1000, 'a'), std::string(1000, '9'), std::string(1000, ':'),
      std::string(1000, 'p'), highBytes(), allBytes(), "+", "-", "99999", "9999", "99",
      "p", ":", "::::",
  };
  // A refused time is 0, the same value as for an empty or null text.
  for (const auto& t : texts) EXPECT_EQ(parseTime(t.c_str()), 0u) << t.substr(0, 20);
  EXPECT_EQ(parseTime(nullptr), 0u);
}

TEST_F(HostileTest, NumberTexts) {
  // With picture 8.2, -42 goes with text that is no number, -44 with too many digits and -45 with
  // too many decimals. Leading zeros do not count towards the size, so a thousand zeros are simply
  // 0, and a blank text is 0 without an error.
  const struct {
    std::string text;
    int error;
  } cases[] = {
      {"", 0},
      {std::string(1000, ' '), 0},
      {std::string(1000, 'a'), -42},
      {std::string(1000, '9'), -44},
      {"1" + std::string(999, '0'), -44},
      {std::string(1000, '0'), 0},
      {"0." + std::string(998, '0'), -45},
      {std::string(1000, '.'), -42},
      {std::string(1000, '-'), -42},
      {highBytes(), -42},
      {allBytes(), -42},
      {"+", -42},
      {"-", -42},
      {"+-", -42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNumber("8.2", c.text.c_str()), 0) << c.text.substr(0, 20);
    // The return value is 0 in each of these cases, so only errno tells a refusal from a real
    // zero.
    EXPECT_EQ(errno, c.error) << c.text.substr(0, 20);
  }
  EXPECT_EQ(parseNumber(nullptr, nullptr), 0);
  // The last case of the loop left -42 in errno, so a 0 here means the call clears it when there
  // is nothing to report.
  EXPECT_EQ(errno, 0);
}

TEST_F(HostileTest, Pictures) {
  const std::string pictures[] = {
      "", std::string(1000, '$'), std::string(1000, ','), std::string(1000, '9'),
      testsupport::concat(".", std::string(1000, '9')),
      testsupport::concat(testsupport::concat("$%,+-db", std::string(1000, '9')), ".9+"),
      highBytes(), allBytes(), "+", "-", ".", "v", "9.", "9v",
  };
  for (const auto& p : pictures) {
    // INT32_MIN is the hard value: its magnitude, 2147483648, does not fit an int32_t.
    for (int32_t v : {0, 1, -1, INT32_MIN, INT32_MAX}) {
      const char* text = formatNumber(p.c_str(), v);
      EXPECT_LE(std::strlen(text), size_t(kNumberRoom)) << p.substr(0, 20) << " " << v;
      // Picture holds what the last formatNumber call read from its picture, so it is checked
      // after the call; widths stay within 0 to 31 and decimals within 0 to 9.
      EXPECT_GE(Picture.width, 0);
      EXPECT_LE(Picture.width, 31);
      EXPECT_GE(Picture.decimals, 0);
      EXPECT_LE(Picture.decimals, 9);
    }
  }
  // Everything asked for at once, with a long currency symbol.
  std::memcpy(Locale.currency, "ABCD", 5);
  // Format 3 puts the symbol after the number with a blank between.
  Locale.currencyFormat = 3;
  const std::string all = "-2.147483648- ABCD%";  // 19 characters in 31 places
  // Nine decimals turn 2147483648 into 2.147483648, the sign is asked for at both ends, and 31 -
  // 19 = 12 blanks fill the front. The comma adds nothing, as only one digit stands before the
  // point.
  EXPECT_EQ(std::string(formatNumber("$%,+31.9+", INT32_MIN)), std::string(31 - 19, ' ') + all);
  EXPECT_STREQ(formatNumber(nullptr, 5), "5");
}

TEST_F(HostileTest, Templates) {
  // Each pair gives one percent sign, so 1000 of them would make 500, cut to 63.
  EXPECT_EQ(std::string(formatDay(std::string(1000, '%').c_str(), 32780)), std::string(63, '%'));
  EXPECT_EQ(std::string(formatDay(highBytes().c_str(), 32780)), highBytes().substr(0, 63));
  // An unknown character after the percent sign is written as itself, so the result equals the one
  // without the sign.
  EXPECT_EQ(std::string(formatDay(testsupport::concat("%", highBytes()).c_str(), 32780)), highBytes().substr(0, 63));
  EXPECT_LE(std::strlen(formatDay(allBytes().c_str(), 32780)), 63u);
  EXPECT_LE(std::strlen(formatStamp(allBytes().c_str(), 0xFFFFFFFFu)), 63u);
  std::string names;
  // Each round makes three nine-place fields, 27 characters, so a hundred rounds run far past the
  // limit.
  for (int i = 0; i < 100; ++i) names += "%WW%nn%d9";
  EXPECT_EQ(std::strlen(formatDay(names.c_str(), 32780)), 63u);
  EXPECT_EQ(std::strlen(formatStamp(names.c_str(), 0x0000FFFFu)), 63u);
  // These cover both halves at their largest, a time without a date, and valid days at midnight
  // near each end of the range.
  for (uint32_t stamp : {0xFFFFFFFFu, 0x0000FFFFu, 0xFF5F0000u, 0x00010000u}) {
    EXPECT_LE(std::strlen(fmtClock(stamp)), 6u);
    EXPECT_LE(std::strlen(fmtHourMin(stamp)), 5u);
    EXPECT_LE(std::strlen(fmtHourMinSec(stamp)), 8u);
  }
  // The first and last valid days, with the values just outside them and the largest day number.
  for (uint16_t day : {uint16_t(0), uint16_t(1), uint16_t(65379), uint16_t(65380), uint16_t(65535)}) {
    EXPECT_LE(std::strlen(fmtNumDate(day)), 8u);
    EXPECT_LE(std::strlen(fmtWeekDate(day)), 63u);
  }
}
