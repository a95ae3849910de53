// values.cpp — the fields of a record as values.
#include "export/values.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "dates/dates.h"
#include "isam/codec.h"

namespace dbexport {

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

struct Encoding {
  const char* option;
  const char* iconvName;
};
const Encoding kEncodings[] = {{"cp437", "CP437"}, {"cp850", "CP850"}, {"latin1", "ISO-8859-1"}};

// Writes exactly two digits and no terminator: 7 gives 07, and 123 gives 23, the hundreds being
// dropped.
void put2(char* p, int v) {
  p[0] = char('0' + v / 10 % 10);
  p[1] = char('0' + v % 10);
}

// Covers the bytes from start to r.used, so it must be called after they are added.
Value textValue(Row& r, size_t start) { return {Value::text, 0, uint32_t(start), uint32_t(r.used - start)}; }

// An empty field gives an empty text, not null.
void addText(Row& r, const uint8_t* p, int len, const CodePage& cp) {
  const size_t start = r.used;
  for (int k = 0; k < len && p[k] != 0; ++k) {
    const uint8_t b = p[k];
    // Copies four bytes whatever the character's length and advances by that length only, so the
    // next character overwrites the surplus. The row's text therefore needs up to three spare
    // bytes after the last character.
    std::memcpy(r.text + r.used, cp.utf8[b], 4);
    r.used += cp.len[b];
  }
  r.v[r.n++] = textValue(r, start);
}

void addChars(Row& r, const char* s) {
  const size_t start = r.used;
  const size_t n = std::strlen(s);
  std::memcpy(r.text + r.used, s, n);
  r.used += n;
  r.v[r.n++] = textValue(r, start);
}

void addNull(Row& r) { r.v[r.n++] = {Value::null, 0, 0, 0}; }

}  // namespace

// Converts each of the 256 byte values once, so that reading the records needs only table lookups.
bool loadCodePage(const std::string& name, CodePage& cp, std::string& why) {
  const Encoding* e = nullptr;
  for (const Encoding& x : kEncodings)
    if (name == x.option) e = &x;
  if (e == nullptr) {
    why = "unknown code page '" + name + "'";
    return false;
  }
  iconv_t cd = iconv_open("UTF-8", e->iconvName);
  if (cd == iconv_t(-1)) {
    why = std::string("iconv cannot convert from ") + e->iconvName + ": " + std::strerror(errno);
    return false;
  }
  for (int b = 0; b < 256; ++b) {
    char in = char(b);
    char out[8];
    char* ip = &in;
    char* op = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    // Puts the converter back in its initial state, so a byte that failed cannot affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t got = iconv(cd, &ip, &inLeft, &op, &outLeft);
    size_t n = size_t(op - out);
    // A byte without a character becomes U+FFFD, so every entry is 1 to 4 bytes long and no byte
    // fails an export.
    if (got == size_t(-1) || inLeft != 0 || n == 0 || n > 4) {
      std::memcpy(out, kReplacement, 3);
      n = 3;
    }
    std::memset(cp.utf8[b], 0, 4);
    std::memcpy(cp.utf8[b], out, n);
    cp.len[b] = uint8_t(n);
  }
  iconv_close(cd);
  return true;
}

// out needs 11 bytes. Only day 0 is refused, and out is then left untouched. Years count from
// 1900: a d.year of 95 is written as 19 and 95.
bool isoDay(uint16_t day, char* out) {
  if (day == 0) return false;
  dates::DateParts d{};
  dates::dayToDate(day, d);
  const int year = 1900 + d.year;
  put2(out, year / 100);
  put2(out + 2, year % 100);
  out[4] = '-';
  put2(out + 5, d.month);
  out[7] = '-';
  put2(out + 8, d.day);
  out[10] = '\0';
  return true;
}

// 86399 seconds, 23:59:59, is the last valid time.
bool validStamp(uint32_t stamp) {
  return dates::stampDay(stamp) != 0 && dates::stampSeconds(stamp) < kSecondsPerDay;
}

// out needs 20 bytes. For 45296 seconds the time part is T12:34:56.
bool isoStamp(uint32_t stamp, char* out) {
  if (!validStamp(stamp)) return false;
  const uint32_t seconds = dates::stampSeconds(stamp);
  isoDay(dates::stampDay(stamp), out);
  // Replaces the terminator that isoDay wrote.
  out[10] = 'T';
  put2(out + 11, int(seconds / 3600));
  out[13] = ':';
  put2(out + 14, int(seconds / 60 % 60));
  out[16] = ':';
  put2(out + 17, int(seconds % 60));
  out[19] = '\0';
  return true;
}

// Each kind adds one value, null included, because sqliteWriteRow matches values to columns by
// position alone.
void addField(Row& r, const Column& c, const uint8_t* base, const CodePage& cp) {
  const uint8_t* p = base + c.off;
  char iso[20];
  switch (c.kind) {
    case Kind::text:
    case Kind::chr:
      addText(r, p, c.len, cp);
      return;
    case Kind::u8:
      addInteger(r, p[0]);
      return;
    case Kind::s16:
      addInteger(r, isam::getS16(p));
      return;
    case Kind::u16:
      addInteger(r, isam::get16(p));
      return;
    case Kind::s32:
      addInteger(r, isam::getS32(p));
      return;
    case Kind::u32:
      addInteger(r, isam::get32(p));
      return;
    case Kind::link:
      if (isam::get32(p) == 0)
        addNull(r);
      else
        addInteger(r, isam::get32(p));
      return;
    case Kind::day:
      if (isoDay(isam::get16(p), iso))
        addChars(r, iso);
      else
        addNull(r);
      return;
    case Kind::stamp:
      if (isoStamp(isam::get32(p), iso))
        addChars(r, iso);
      else
        addNull(r);
      return;
    case Kind::stampRaw:
      // Zero means no stamp and stays null here too, so a number in this column always marks an
      // invalid stamp.
      if (isam::get32(p) != 0 && !validStamp(isam::get32(p)))
        addInteger(r, isam::get32(p));
      else
        addNull(r);
      return;
  }
}

}  // namespace dbexport
