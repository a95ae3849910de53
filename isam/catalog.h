// catalog.h — the catalog record: record 1 of every data file, holding the
// definitions of the table's indexes.
//
//   offset   size  contents (little-endian, signed)
//   0        2     n, the number of indexes
//   2 + 6k   2     start offset of index k's key in a record (-1 ends early)
//   4 + 6k   2     key length
//   6 + 6k   2     key type (bit 0x80: duplicate keys accepted)
//
// The rest of the record is zero. These helpers only decode; what counts as
// a sound catalog is for each reader to say (the database API, the repair
// tool, the checker, the exporter, the rescue each have their own rules and
// messages).
#pragma once

#include <cstdint>

#include "isam/codec.h"

namespace isam::catalog {

constexpr int kCount = 0;     // 16-bit n
constexpr int kDefs = 2;      // first triple
constexpr int kDefSize = 6;   // one triple: offset, length, type
constexpr int kDefOffset = 0;
constexpr int kDefLength = 2;
constexpr int kDefType = 4;
static_assert(kDefOffset + 2 == kDefLength && kDefLength + 2 == kDefType &&
              kDefType + 2 == kDefSize);
static_assert(kDefs == kCount + 2);

// Bytes a catalog of n definitions takes.
constexpr int minSize(int n) { return kDefs + kDefSize * n; }
static_assert(minSize(6) == 38);

struct Def {
  int16_t offset, length, type;
};

// The index count of a catalog record (at least kDefs bytes).
inline int16_t countOf(const uint8_t* rec) { return getS16(rec + kCount); }

// Definition k of a catalog record that holds at least minSize(k + 1) bytes.
inline Def defAt(const uint8_t* rec, int k) {
  const uint8_t* d = rec + minSize(k);
  return Def{getS16(d + kDefOffset), getS16(d + kDefLength), getS16(d + kDefType)};
}

}  // namespace isam::catalog
