// record_blocks.h — the records of an open data file, read in blocks of
// adjacent records in file order, one transfer per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace repair {

// Each block holds whole records of about this many bytes.
constexpr size_t kBlockBytes = size_t(256) << 10;

struct RecordBlocks {
  int16_t slot;
  int len;
  int32_t perBlock;
  int32_t first;  // number of the first record held, 0 = none
  int32_t count;  // records held
  std::unique_ptr<uint8_t[]> bytes;
};

// Room for a block of whole records (at least one); bytes is null when it
// cannot be had.
RecordBlocks recordBlocks(int16_t slot, int len);

// Record n, read with the block that starts at it when it is not held; null
// when it cannot be read whole.
uint8_t* recordAt(RecordBlocks& b, int32_t n);

// A record that starts with the deletion marker is a free slot.
bool hasMarker(const uint8_t* rec);

}  // namespace repair
