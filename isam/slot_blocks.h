// slot_blocks.h — the slots of a file read in blocks of adjacent whole
// slots, one transfer per block: the one block reader of every program that
// walks a data file in slot order.
//
// A block holds about the bytes asked for in whole slots (at least one):
// perBlock = max(1, blockBytes / slotLen). Slot n of a file lies at
// slotOffset(n, slotLen) (format.h), so a block from slot `first` is one
// read of count * slotLen bytes from there. A file opened read-only
// (rofile.h) is read all or nothing (readAt goes on after a short read); a
// file of the file table (lio.h) in one pread, of which the whole slots
// count, fewer at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "isam/rofile.h"

namespace isam {

struct SlotBlocks {
  int slotLen = 0;
  int32_t perBlock = 0;  // slots a block holds
  int32_t first = 0;     // the first slot held, 0 = none
  int32_t count = 0;     // slots held
  std::unique_ptr<uint8_t[]> bytes;  // perBlock slots; null when no memory could be had
};

// Room for blocks of whole slots of `slotLen` bytes (at least 1), of about
// `blockBytes` each.
SlotBlocks slotBlocks(int slotLen, size_t blockBytes);

// The slots of the block from `first` of a file whose last slot is `last`:
// perBlock, but none past `last` (0 when first is past it).
int32_t blockLength(const SlotBlocks& b, int32_t first, int32_t last);

// Reads the block from `first` of the read-only file `f`, blockLength slots,
// all or nothing. Returns the slots it then holds: blockLength, or 0 after a
// failure (a read error, a file shorter than the block, no memory), when
// nothing is held.
int32_t readBlock(SlotBlocks& b, const RoFile& f, int32_t first, int32_t last);

// Reads the block from `first` of the open file `slot` of the file table
// (lioReadSlots), blockLength slots in one transfer. Returns the slots it
// then holds: the whole slots read (fewer at the end of the file), 0 when
// not even slot `first` could be read.
int32_t readBlock(SlotBlocks& b, int16_t slot, int32_t first, int32_t last);

// Slot n when the block holds it, else null.
inline uint8_t* heldSlot(SlotBlocks& b, int32_t n) {
  if (b.first == 0 || n < b.first || n >= b.first + b.count) return nullptr;
  return b.bytes.get() + size_t(n - b.first) * size_t(b.slotLen);
}

// Slot n of the open file `slot` of the file table, from the block held or
// else read with the block that starts at it; null when it cannot be read
// whole. `last` bounds the block as for blockLength; left out, the block
// ends where the file does.
uint8_t* slotAt(SlotBlocks& b, int16_t slot, int32_t n, int32_t last = INT32_MAX);

}  // namespace isam
