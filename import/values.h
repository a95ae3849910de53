// values.h — the values of an import turned back into the bytes of a field:
// texts from UTF-8 into the code page, ISO 8601 dates and times into day
// numbers and date-time stamps, decimal numbers within the field's range.
//
// What a field takes (the reverse of what dbexport writes):
//   text        UTF-8; every character must be one of the code page, NUL
//               excluded; at most room - 1 bytes (the terminator), or the
//               whole room where the field is a block (the note's text, a
//               one-character field)
//   u8 .. u32   a decimal integer in the field's range; empty is 0
//   link        a record number from 1; empty is 0 (no record)
//   day         "YYYY-MM-DD" from 1900-01-01 (day 1) to 2079-06-05 (day
//               65535), or the day number in decimal; empty is 0
//   stamp       "YYYY-MM-DDTHH:MM:SS" with an even number of seconds (the
//               stamp counts two-second steps), or the stamp in decimal;
//               empty is 0
// Each function answers "" when the value fits, else the problem in words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export/tables.h"
#include "export/values.h"

namespace dbimport {

// The characters of a code page, from Unicode back to the byte.
struct Encoder {
  uint32_t codePoint[256];
  uint8_t byte[256];  // codePoint sorted, byte beside it
  int count = 0;
  uint8_t ascii[128];  // the byte of each ASCII character, 0 when none
};
// From dbexport's table of the same code page, so both directions agree.
void makeEncoder(const dbexport::CodePage& cp, Encoder& e);

// A value as a reader found it.
struct Cell {
  enum Type : uint8_t { null, integer, text } type = null;
  int64_t i = 0;
  std::string_view s;
};

// Writes text `v` into the `room` bytes at `out` (already zero), using at
// most `most` bytes.
std::string putText(const Cell& v, const Encoder& e, uint8_t* out, int most);
// An integer in [lo, hi]; empty (null or "") is 0.
std::string getInteger(const Cell& v, int64_t lo, int64_t hi, int64_t& out);
std::string getDay(const Cell& v, uint16_t& day);
std::string getStamp(const Cell& v, uint32_t& stamp);

// The day number of an ISO date, 0 when it is none of 1900-01-01 to
// 2079-06-05.
uint16_t dayOfIso(int year, int month, int day);

}  // namespace dbimport
