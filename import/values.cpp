// values.cpp — the values of an import turned back into the bytes of a field.
#include "import/values.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "dates/dates.h"

namespace dbimport {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr int kLastYear = 2079;          // dayToDate reaches into it: days 65380..65535
constexpr uint16_t kLastYearStart = 65379;  // 31 December 2078
constexpr uint16_t kLastDay = 65535;
constexpr int kHalfDaySteps = 43200;     // two-second steps in a day

// The code point of the UTF-8 sequence at s[k]; -1 when it is not one.
int64_t decodeUtf8(std::string_view s, size_t& k) {
  const auto b = [&](size_t at) { return uint8_t(s[at]); };
  const uint8_t c = b(k);
  if (c < 0x80) {
    ++k;
    return c;
  }
  int n = 0;
  uint32_t cp = 0;
  uint32_t least = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  if (k + size_t(n) >= s.size()) return -1;
  for (int j = 1; j <= n; ++j) {
    if ((b(k + size_t(j)) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (b(k + size_t(j)) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  k += size_t(n) + 1;
  return cp;
}

bool isEmpty(const Cell& v) { return v.type == Cell::null || (v.type == Cell::text && v.s.empty()); }

// Digits of a fixed count at s[at]; -1 when they are not.
int digits(std::string_view s, size_t at, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    const char c = s[at + size_t(k)];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void makeEncoder(const dbexport::CodePage& cp, Encoder& e) {
  struct Pair {
    uint32_t cp;
    uint8_t b;
  };
  Pair pairs[256];
  int n = 0;
  for (int b = 1; b < 256; ++b) {  // byte 0 is the terminator, never a character
    const std::string_view s(cp.utf8[b], cp.len[b]);
    size_t k = 0;
    const int64_t c = decodeUtf8(s, k);
    if (c < 0 || k != s.size() || c == kReplacement) continue;
    pairs[n++] = {uint32_t(c), uint8_t(b)};
  }
  std::stable_sort(pairs, pairs + n, [](const Pair& a, const Pair& x) { return a.cp < x.cp; });
  e.count = 0;
  for (int k = 0; k < n; ++k) {
    if (e.count > 0 && e.codePoint[e.count - 1] == pairs[k].cp) continue;  // the first byte of a character wins
    e.codePoint[e.count] = pairs[k].cp;
    e.byte[e.count] = pairs[k].b;
    ++e.count;
  }
  std::memset(e.ascii, 0, sizeof e.ascii);
  for (int k = 0; k < e.count && e.codePoint[k] < 128; ++k) e.ascii[e.codePoint[k]] = e.byte[k];
}

std::string putText(const Cell& v, const Encoder& e, uint8_t* out, int most) {
  char number[24];
  std::string_view s = v.s;
  if (v.type == Cell::null) return "";
  if (v.type == Cell::integer) s = std::string_view(number, size_t(std::to_chars(number, number + 24, v.i).ptr - number));
  int used = 0;
  for (size_t k = 0; k < s.size();) {
    const uint8_t b = uint8_t(s[k]);
    if (b < 0x80 && e.ascii[b] != 0 && used < most) {  // the common case
      out[used++] = e.ascii[b];
      ++k;
      continue;
    }
    const int64_t c = decodeUtf8(s, k);
    if (c < 0) return "not UTF-8";
    if (c == 0) return "a NUL character";
    const uint32_t* at = std::lower_bound(e.codePoint, e.codePoint + e.count, uint32_t(c));
    if (at == e.codePoint + e.count || *at != uint32_t(c)) {
      char what[64];
      std::snprintf(what, sizeof what, "the character U+%04X is not in the code page", unsigned(c));
      return what;
    }
    if (used == most) {
      char what[64];
      std::snprintf(what, sizeof what, "longer than its field (at most %d characters)", most);
      return what;
    }
    out[used++] = e.byte[at - e.codePoint];
  }
  return "";
}

std::string getInteger(const Cell& v, int64_t lo, int64_t hi, int64_t& out) {
  out = 0;
  if (isEmpty(v)) return "";
  int64_t x = v.i;
  if (v.type == Cell::text) {
    const char* first = v.s.data();
    const char* last = first + v.s.size();
    const auto r = std::from_chars(first, last, x);
    if (r.ec == std::errc::result_out_of_range) return "a number out of range";
    if (r.ec != std::errc() || r.ptr != last || *first == '+') return "not a whole number";
  }
  if (x < lo || x > hi) {
    char what[96];
    std::snprintf(what, sizeof what, "the number %lld is out of range (%lld to %lld)", (long long)x, (long long)lo,
                  (long long)hi);
    return what;
  }
  out = x;
  return "";
}

uint16_t dayOfIso(int year, int month, int day) {
  if (year >= 1900 && year < kLastYear) return dates::dateToDay(int16_t(year - 1900), int16_t(month), int16_t(day));
  if (year != kLastYear || month < 1 || month > 12) return 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // 2079 is a common year
  if (day < 1 || day > kDays[month - 1]) return 0;
  int n = kLastYearStart;
  for (int m = 1; m < month; ++m) n += kDays[m - 1];
  n += day;
  return n > kLastDay ? 0 : uint16_t(n);
}

namespace {

// "YYYY-MM-DD" at the start of s: its day number, 0 when it is none.
std::string isoDayAt(std::string_view s, uint16_t& day) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return "not a date YYYY-MM-DD";
  const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (y < 0 || m < 0 || d < 0) return "not a date YYYY-MM-DD";
  day = dayOfIso(y, m, d);
  if (day == 0) return "not a date from 1900-01-01 to 2079-06-05";
  return "";
}

}  // namespace

// A value in decimal (a number, or a text of digits only) up to `most`:
// true with `why` set; false when the value is not one.
bool decimalForm(const Cell& v, int64_t most, int64_t& n, std::string& why) {
  if (v.type != Cell::integer && !isDecimal(v.s)) return false;
  why = getInteger(v, 0, most, n);
  return true;
}

namespace {

// The forms a day and a time stamp share: empty (0) or the stored number in
// decimal up to `most`. True with `out` and `why` set when the value takes
// one of them.
template <class Stored>
bool storedForm(const Cell& v, int64_t most, Stored& out, std::string& why) {
  out = 0;
  if (isEmpty(v)) return true;
  int64_t n = 0;
  if (!decimalForm(v, most, n, why)) return false;
  out = Stored(n);
  return true;
}

}  // namespace

std::string getDay(const Cell& v, uint16_t& day) {
  if (std::string why; storedForm(v, kLastDay, day, why)) return why;
  if (v.s.size() != 10) return "not a date YYYY-MM-DD";
  return isoDayAt(v.s, day);
}

std::string getStamp(const Cell& v, uint32_t& stamp) {
  if (std::string why; storedForm(v, UINT32_MAX, stamp, why)) return why;
  const std::string_view s = v.s;
  uint16_t day = 0;
  if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return "not a date and time YYYY-MM-DDTHH:MM:SS";
  if (std::string why = isoDayAt(s, day); !why.empty()) return why;
  const int h = digits(s, 11, 2), m = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (h < 0 || m < 0 || sec < 0 || h > 23 || m > 59 || sec > 59) return "not a time from 00:00:00 to 23:59:58";
  if (sec % 2 != 0) return "an odd number of seconds (times are kept in steps of two seconds)";
  const int steps = (h * 3600 + m * 60 + sec) / 2;
  static_assert(kHalfDaySteps <= 0xFFFF);
  stamp = uint32_t(day) << 16 | uint32_t(steps);
  return "";
}

}  // namespace dbimport
