// catalog.h — the catalog record: record 1 of every data file, holding the
// definitions of the table's indexes.
//
// The layout is told in format.h. These helpers only decode; what counts as
// a sound catalog is for each reader to say (the database API, the repair
// tool, the checker, the exporter, the rescue each have their own rules and
// messages).
#pragma once

#include <cstdint>

#include "isam/codec.h"
#include "isam/format.h"

namespace isam::catalog {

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
