// values.h — the fields of a record as values: integers, texts in
// UTF-8, ISO 8601 dates and times, or nothing.
//
// Texts are decoded through a table of the code page's 256 characters made
// once with iconv; a character that iconv cannot convert becomes U+FFFD.
// Dates and times come from the date library:
//   day number 0           empty            1..65535  YYYY-MM-DD
//   stamp 0                empty
//   stamp with a day 1..65535 and a time below 24 hours   YYYY-MM-DDTHH:MM:SS
//   any other stamp (no day, or a time of 24 hours or more): empty, and its
//   32-bit value goes to the stamp's companion column (Kind::stampRaw), so
//   that nothing is lost
// Texts keep their bytes up to the terminator, trailing blanks included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "export/tables.h"

namespace dbexport {

struct CodePage {
  char utf8[256][4];
  uint8_t len[256];
};

// Names the --encoding option takes: cp437, cp850, latin1. False (with
// `why`) for another name or when iconv does not know the code page.
bool loadCodePage(const std::string& name, CodePage& cp, std::string& why);

struct Value {
  enum Type : uint8_t { null, integer, text } type;
  int64_t i;     // integer
  uint32_t at;   // text: start in the row's text area
  uint32_t len;  // text: bytes
};

// One output row; filled again for every record without allocating.
struct Row {
  static constexpr int kMaxValues = kMaxColumns + 2;
  static constexpr size_t kTextRoom = 16384;
  Value v[kMaxValues];
  int n = 0;
  size_t used = 0;
  char text[kTextRoom];
  const char* str(const Value& x) const { return text + x.at; }
};

inline void beginRow(Row& r) {
  r.n = 0;
  r.used = 0;
}
inline void addInteger(Row& r, int64_t i) { r.v[r.n++] = {Value::integer, i, 0, 0}; }
// Appends the field `c` of the bytes at `base` (a record or a tickler slot).
void addField(Row& r, const Column& c, const uint8_t* base, const CodePage& cp);

// The day number as "YYYY-MM-DD" into out (11 bytes); false for day 0.
bool isoDay(uint16_t day, char* out);
// A stamp that names a moment: a day from 1 on and a time below 24 hours.
bool validStamp(uint32_t stamp);
// The stamp as "YYYY-MM-DDTHH:MM:SS" into out (20 bytes); false for a stamp
// that is not valid (0 among them).
bool isoStamp(uint32_t stamp, char* out);

}  // namespace dbexport
