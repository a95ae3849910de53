// Number pictures: reading a picture, writing and reading numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dates/dates.h"

using namespace dates;

namespace {

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before initLocale, which takes its settings from the environment. Some tests below
    // write into Locale, so the settings are loaded again before each test.
    setenv("LC_ALL", "C", 1);
    initLocale();  // "$" before the number, "," and "."
  }
};

}  // namespace

// parsePicture leaves its result in the one global Picture, so each row checks every field; a
// value left over from the row before would show. When two zero styles are given, the last one
// counts: "bd" gives 'd'.
TEST_F(PictureTest, ReadingAPicture) {
  const struct {
    const char* picture;
    bool currency, percent, group;
    // The leading sign is '-' unless the picture says otherwise, and a trailing sign alone takes
    // its place: "8-" gives 0 here. A picture that names both, such as "-8+", keeps both.
    char lead, zero;
    // A width of 0 means none was given. Larger ones are cut to 31, however many digits they have.
    int width, decimals;
    char mark, trail;
  } cases[] = {
      {"", false, false, false, '-', 0, 0, 0, 0, 0},
      {",10.2", false, false, true, '-', 0, 10, 2, '.', 0},
      {"$%,+db12.3-", true, true, true, '+', 'b', 12, 3, '.', '-'},
      {"bd", false, false, false, '-', 'd', 0, 0, 0, 0},
      {"8-", false, false, false, 0, 0, 8, 0, 0, '-'},
      {"-8+", false, false, false, '-', 0, 8, 0, 0, '+'},
      {"8v2", false, false, false, '-', 0, 8, 2, 'v', 0},
      {"31", false, false, false, '-', 0, 31, 0, 0, 0},
      {"32", false, false, false, '-', 0, 31, 0, 0, 0},
      {"99999999999999999999", false, false, false, '-', 0, 31, 0, 0, 0},
      {"0", false, false, false, '-', 0, 0, 0, 0, 0},
      {"8.25", false, false, false, '-', 0, 8, 2, '.', 0},   // one digit of decimals
      // A non-digit after the mark gives no decimals and is read on.
      {"8.x", false, false, false, '-', 0, 8, 0, '.', 0},
      {"8.:", false, false, false, '-', 0, 8, 0, '.', 0},
      {"8v-", false, false, false, 0, 0, 8, 0, 'v', '-'},
  };
  for (const auto& c : cases) {
    parsePicture(c.picture);
    SCOPED_TRACE(c.picture);
    EXPECT_EQ(Picture.currency, c.currency);
    EXPECT_EQ(Picture.percent, c.percent);
    EXPECT_EQ(Picture.group, c.group);
    EXPECT_EQ(Picture.leadSign, c.lead);
    EXPECT_EQ(Picture.zeroStyle, c.zero);
    EXPECT_EQ(Picture.width, c.width);
    EXPECT_EQ(Picture.decimals, c.decimals);
    EXPECT_EQ(Picture.mark, c.mark);
    EXPECT_EQ(Picture.trailSign, c.trail);
  }
}

// The value counts units of the last decimal place: 1234567 with two decimals is 12,345.67, nine
// characters, so a width of 10 puts one blank in front. No zero is written before the mark, but
// the decimals are filled up: 5 gives ".05".
TEST_F(PictureTest, WritingNumbers) {
  const struct {
    const char* picture;
    // INT32_MIN is among the values because its positive counterpart does not fit 32 bits, so the
    // digits cannot be had by negating within the type.
    int32_t value;
    const char* expected;
  } cases[] = {
      {"", 1234, "1234"},
      {"", -5, "-5"},
      {"", 0, "0"},
      {",10.2", 1234567, " 12,345.67"},
      {",", 1234567, "1,234,567"},
      {",", 123, "123"},
      {",", 1234, "1,234"},
      {",", -1234567, "-1,234,567"},
      {",.2", 123456, "1,234.56"},
      {",.2", 12345, "123.45"},
      {",.2", 5, ".05"},
      {".2", 5, ".05"},
      {".2", 0, ".00"},
      {".2", -5, "-.05"},
      {"d8", 0, "       -"},
      {"d8", 5, "       5"},
      {"d", 0, "-"},
      {"b3", 0, "   "},
      {"b", 0, " "},
      {"$8.2", 1995, "  $19.95"},
      {"$8.2", -1995, " -$19.95"},
      {"8-", -42, "     42-"},
      {"8-", 42, "     42 "},
      {".0-", 42, "42"},          // no width: no blank for the sign
      {".0-", -42, "42-"},
      {"8+", 42, "     42+"},
      {"8+", -42, "     42-"},
      {"%5", 12, "  12%"},
      {"+6", 7, "    +7"},
      {"+6", -7, "    -7"},
      {"+", 0, "+0"},
      {"", INT32_MIN, "-2147483648"},
      {",", INT32_MAX, "2,147,483,647"},
      {".9", 1, ".000000001"},
      {",.9", INT32_MIN, "-2.147483648"},
      {"$%,+20.9-", INT32_MIN, "     -$2.147483648-%"},
      {"99", 5, "                              5"},  // width 31
      {"8.x", 5, "       5"},
      {"8.:", 5, "       5"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(formatNumber(c.picture, c.value), c.expected) << '"' << c.picture << "\" " << c.value;
}

// Format 0 puts the symbol before the number, 1 after it, 2 and 3 do the same with a blank
// between. The symbol and its blank count towards the width. A trailing sign stays with the
// digits, as in "19.95- $", and the percent sign comes last.
TEST_F(PictureTest, CurrencyFormats) {
  const struct {
    uint8_t format;
    const char* picture;
    int32_t value;
    const char* expected;
  } cases[] = {
      {0, "$8.2", 1995, "  $19.95"},
      {1, "$8.2", 1995, "  19.95$"},
      {2, "$8.2", 1995, " $ 19.95"},
      {3, "$8.2", 1995, " 19.95 $"},
      {3, "$10.2-", -1995, "  19.95- $"},
      {2, "$10.2", -1995, "  -$ 19.95"},
      {1, "$%8", 5, "     5$%"},
      {4, "$8.2", 1995, "   19.95"},   // no known place for the symbol
  };
  for (const auto& c : cases) {
    // Set directly in the global settings, which formatNumber reads at each call.
    Locale.currencyFormat = c.format;
    EXPECT_STREQ(formatNumber(c.picture, c.value), c.expected) << int(c.format) << " " << c.picture;
  }
}

// A symbol of several bytes in UTF-8 takes one column of the width; bytes
// that are no UTF-8 character count one column each.
TEST_F(PictureTest, MultiByteSymbolIsOneColumn) {
  const struct {
    const char* symbol;
    uint8_t format;
    const char* picture;
    int32_t value;
    // The literals are split after a symbol when a digit follows, because a hex escape goes on for
    // as long as hex digits follow.
    const char* expected;
  } cases[] = {
      {"\xe2\x82\xac", 3, "$8.2", 1995, " 19.95 \xe2\x82\xac"},        // euro, after with a blank
      {"\xe2\x82\xac", 1, "$8.2", 1995, "  19.95\xe2\x82\xac"},        // euro, after
      {"\xc2\xa3", 0, "$8.2", 1995, "  \xc2\xa3" "19.95"},             // pound, before
      {"\xc2\xa3", 2, "$10.2", -1995, "  -\xc2\xa3 19.95"},            // pound, before with a blank
      {"\xf0\x9f\x92\xb0", 0, "$6", 7, "    \xf0\x9f\x92\xb0" "7"},  // four bytes
      {"\xa4", 0, "$5", 7, "   \xa4" "7"},                             // Latin-1 currency sign
      {"\xe2\x82", 0, "$5", 7, "  \xe2\x82" "7"},                        // cut sequence: two columns
      // 31 columns would take 33 bytes: the 31 bytes of the result hold 27 blanks
      {"\xe2\x82\xac", 0, "$31", 1, "                           \xe2\x82\xac" "1"},
  };
  for (const auto& c : cases) {
    // Clears the whole field first: the copy below brings no terminating zero, and a longer symbol
    // from the row before would leave its last byte behind, as the euro's three bytes would under
    // the pound's two.
    std::memset(Locale.currency, 0, sizeof Locale.currency);
    std::memcpy(Locale.currency, c.symbol, std::strlen(c.symbol));
    Locale.currencyFormat = c.format;
    EXPECT_STREQ(formatNumber(c.picture, c.value), c.expected) << c.picture << " " << int(c.format);
  }
}

TEST_F(PictureTest, SeparatorsFromTheSettings) {
  // The lengths here include the terminating zero. The picture still says "," and "."; they only
  // ask for groups and decimals, and the settings decide which characters are written.
  std::memcpy(Locale.thousandsSep, ".", 2);
  std::memcpy(Locale.decimalSep, ",", 2);
  std::memcpy(Locale.currency, "DM", 3);
  EXPECT_STREQ(formatNumber("$,12.2", 1234567), " DM12.345,67");
  Locale.thousandsSep[0] = '\0';  // no group mark at all
  EXPECT_STREQ(formatNumber(",.2", 1234567), "12345,67");
}

// Results are scaled by the picture's decimals, so "12.5" under "8.2" is 1250. With 'v' a text
// without a point is taken as already scaled: "12345" under "8v2" stays 12345, but "123.4" gives
// 12340. Integer digits and decimals together may reach nine, whatever the width says: "12345678"
// with two decimals needs ten and gives -44.
TEST_F(PictureTest, ReadingNumbers) {
  const struct {
    const char* picture;
    const char* text;
    int32_t value;
    int error;
  } cases[] = {
      {"8.2", "12.5", 1250, 0},
      {"8v2", "12345", 12345, 0},
      {"8v2", "123.4", 12340, 0},
      {"8.2", "12-", -1200, 0},
      {"8.2", "1.234", 0, -45},
      {"8", "1.5", 0, -43},
      {"8.2", "12345678", 0, -44},
      {"8.2", "abc", 0, -42},
      {"8.2", "", 0, 0},
      {"8.2", " \t\r\n", 0, 0},
      {"8.2", "  -12.34  ", -1234, 0},
      {"8.2", "+5", 500, 0},
      {"8.2", "5+", 500, 0},
      {"8.2", "-5-", 0, -42},     // a second sign is left over
      {"8.2", "1 2", 0, -42},
      {"8.2", ".", 0, -42},
      {"8.2", "-", 0, -42},
      {"8.2", "+", 0, -42},
      {"8.2", "0", 0, 0},
      {"8.2", "000", 0, 0},
      {"8.2", "007", 700, 0},
      {"8.2", "0.5", 50, 0},
      {"8.2", ".5", 50, 0},
      {"8.2", "1234567", 123456700, 0},
      {"8.9", "0.123456789", 123456789, 0},
      {"8.9", "1", 0, -44},
      {"8", "123456789", 123456789, 0},
      {"8", "-123456789", -123456789, 0},
      {"8", "1234567890", 0, -44},
      {"8", "0000000000001", 1, 0},  // leading zeros are not integer digits
      {"8v2", "12.", 1200, 0},
      {"8", "12.", 0, -43},
      {".2", "\t12.5\n", 1250, 0},
      {"8.2", "12.5x", 0, -42},
      {"8.2", "1,234", 0, -42},
      {"8.2", "12.345", 0, -45},
      {"$,8.2", "12.34", 1234, 0},
  };
  for (const auto& c : cases) {
    // A value no row expects, so that a successful call must be seen to set errno to 0. The caller
    // needs errno because a failed reading returns 0, just as the text "0" does.
    errno = 12345;
    EXPECT_EQ(parseNumber(c.picture, c.text), c.value) << c.picture << " \"" << c.text << '"';
    EXPECT_EQ(errno, c.error) << c.picture << " \"" << c.text << '"';
  }
  // The rows above hold plain numbers; these lines tie the named constants to them.
  EXPECT_EQ(kErrNumberSyntax, -42);
  EXPECT_EQ(kErrNumberNoDecimals, -43);
  EXPECT_EQ(kErrNumberTooLong, -44);
  EXPECT_EQ(kErrNumberFraction, -45);
}
