// record_blocks.cpp — block reading of a data file's records.
#include "repair/record_blocks.h"

#include <algorithm>
#include <new>

#include "isam/lio.h"

namespace repair {

RecordBlocks recordBlocks(int16_t slot, int len) {
  // len must not be zero; 100-byte records give 2621 per block, one above 256 KiB still gets 1.
  const int32_t per = int32_t(std::max<size_t>(1, kBlockBytes / size_t(len)));
  RecordBlocks b{slot, len, per, 0, 0, nullptr};
  b.bytes.reset(new (std::nothrow) uint8_t[size_t(per) * size_t(len)]);
  return b;
}

uint8_t* recordAt(RecordBlocks& b, int32_t n) {
  if (b.first == 0 || n < b.first || n >= b.first + b.count) {
    // Cleared before the read, so that after a failed one no record number matches the overwritten
    // buffer.
    b.first = 0;
    b.count = isam::lioReadSlots(b.slot, n, b.perBlock, b.bytes.get());
    if (b.count < 1) return nullptr;
    b.first = n;
  }
  // Points into the block's own buffer: the next block read overwrites it.
  return b.bytes.get() + size_t(n - b.first) * size_t(b.len);
}

bool hasMarker(const uint8_t* rec) { return isam::isDeletionMarker(rec); }

}  // namespace repair
