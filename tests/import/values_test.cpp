// values_test.cpp — the values of an import turned back into field bytes:
// ISO 8601 dates and times, decimal numbers, UTF-8 texts into a code page.
#include "import/values.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace dbimport {
namespace {

Cell text(const char* s) { return Cell{Cell::text, 0, s}; }

TEST(ImportValues, DaysFromIsoDatesAndDecimal) {
  // Day numbers counted from 31 December 1899 by the civil calendar.
  const struct {
    const char* in;
    uint16_t day;
    bool ok;
  } cases[] = {
      {"1900-01-01", 1, true},      {"1989-06-15", 32673, true}, {"2000-02-29", 36584, true},
      {"1904-02-29", 1520, true},   {"2078-12-31", 65379, true}, {"2079-06-05", 65535, true},  // the last one
      {"2079-06-06", 0, false},     {"1899-12-31", 0, false},    {"1900-02-29", 0, false},     // 1900 is common
      {"2079-02-29", 0, false},     {"1989-6-15", 0, false},     {"1989-06-15T00:00:00", 0, false},
      {"15.06.1989", 0, false},     {"12345", 12345, true},      {"65536", 0, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    uint16_t day = 7;
    const std::string why = getDay(text(c.in), day);
    EXPECT_EQ(why.empty(), c.ok) << c.in << ": " << why;
    if (c.ok) {
      EXPECT_EQ(day, c.day) << c.in;
    }
  }
}

TEST(ImportValues, StampsFromIsoTimesAndDecimal) {
  const struct {
    const char* in;
    uint32_t stamp;
    bool ok;
  } cases[] = {
      {"1900-01-01T00:00:00", 1u << 16, true},
      {"1900-01-01T23:59:58", 1u << 16 | 43199, true},
      {"1989-06-15T10:30:02", 32673u << 16 | (10 * 3600 + 30 * 60 + 2) / 2, true},
      {"2079-06-05T12:00:00", 65535u << 16 | 21600, true},
      {"1989-06-15T10:30:01", 0, false},  // two-second steps only
      {"1989-06-15T24:00:00", 0, false},
      {"1989-06-15 10:30:00", 0, false},
      {"1989-06-15", 0, false},
      {"4294967295", 0xFFFFFFFFu, true},  // the decimal form of a stamp that is no moment
      {"4294967296", 0, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    uint32_t stamp = 7;
    const std::string why = getStamp(text(c.in), stamp);
    EXPECT_EQ(why.empty(), c.ok) << c.in << ": " << why;
    if (c.ok) {
      EXPECT_EQ(stamp, c.stamp) << c.in;
    }
  }
}

TEST(ImportValues, IntegersWithinTheirRange) {
  const struct {
    Cell v;
    int64_t lo, hi, want;
    bool ok;
  } cases[] = {
      {text("-32768"), -32768, 32767, -32768, true}, {text("32768"), -32768, 32767, 0, false},
      {text("65535"), 0, 65535, 65535, true},        {text("-1"), 0, 65535, 0, false},
      {text("+5"), 0, 9, 0, false},                  {text(" 5"), 0, 9, 0, false},
      {text("1e3"), 0, 9999, 0, false},              {text("99999999999999999999"), 0, 9, 0, false},
      {text(""), 0, 9, 0, true},                     {Cell{}, 0, 9, 0, true},
      {Cell{Cell::integer, 4000000000, {}}, 0, 4294967295, 4000000000, true},
  };
  for (const auto& c : cases) {
    int64_t got = -7;
    const std::string why = getInteger(c.v, c.lo, c.hi, got);
    EXPECT_EQ(why.empty(), c.ok) << c.v.s << ": " << why;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.v.s;
    }
  }
}

TEST(ImportValues, TextsIntoCodePage437) {
  dbexport::CodePage cp;
  std::string why;
  ASSERT_TRUE(dbexport::loadCodePage("cp437", cp, why)) << why;
  static Encoder e;
  makeEncoder(cp, e);
  // Bytes of code page 437: u-umlaut 0x81, light shade 0xB0, e-acute 0x82.
  const struct {
    const char* in;
    int most;
    const char* bytes;  // expected field start, when it fits
    bool ok;
  } cases[] = {
      {"M\xC3\xBCller", 10, "M\x81ller", true},
      {"\xE2\x96\x91\xC3\xA9", 5, "\xB0\x82", true},
      {"abc", 3, "abc", true},
      {"abcd", 3, nullptr, false},           // longer than its field
      {"\xE2\x82\xAC", 5, nullptr, false},   // the euro sign is not in code page 437
      {"\xC3", 5, nullptr, false},           // cut UTF-8
      {"\xC0\x80", 5, nullptr, false},       // an overlong NUL
      {"\xED\xA0\x80", 5, nullptr, false},   // a surrogate
      {"", 5, "", true},
  };
  for (const auto& c : cases) {
    uint8_t field[16] = {};
    const std::string got = putText(text(c.in), e, field, c.most);
    EXPECT_EQ(got.empty(), c.ok) << c.in << ": " << got;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), std::string(c.bytes)) << c.in;
    }
  }
}

}  // namespace
}  // namespace dbimport
