// slot_blocks.cpp — blocks of adjacent slots, one transfer per block.
#include "isam/slot_blocks.h"

#include <algorithm>
#include <new>

#include "isam/lio.h"

namespace isam {

// Keeps one block of adjacent slots in a reusable buffer and serves single slots from it, so that
// a walk in slot order costs one transfer per block.
SlotBlocks slotBlocks(int slotLen, size_t blockBytes) {
  SlotBlocks b;
  b.slotLen = std::max(slotLen, 1);
  b.perBlock = int32_t(std::max<size_t>(1, blockBytes / size_t(b.slotLen)));
  b.bytes.reset(new (std::nothrow) uint8_t[size_t(b.perBlock) * size_t(b.slotLen)]);
  return b;
}

int32_t blockLength(const SlotBlocks& b, int32_t first, int32_t last) {
  if (first < 1 || first > last) return 0;
  // With perBlock 100, first 950 and last 1000, 51 slots remain, so the block is 51.
  return int32_t(std::min<int64_t>(b.perBlock, int64_t(last) - first + 1));
}

int32_t readBlock(SlotBlocks& b, const RoFile& f, int32_t first, int32_t last) {
  // Dropped before the read: a failed transfer may leave the buffer partly overwritten, and
  // heldSlot must not serve it.
  b.first = 0;
  b.count = 0;
  const int32_t n = blockLength(b, first, last);
  if (n < 1 || !b.bytes || !readAt(f, slotOffset(first, b.slotLen), b.bytes.get(), size_t(n) * size_t(b.slotLen)))
    return 0;
  b.first = first;
  b.count = n;
  return n;
}

int32_t readBlock(SlotBlocks& b, int16_t slot, int32_t first, int32_t last) {
  b.first = 0;
  b.count = 0;
  const int32_t n = blockLength(b, first, last);
  if (n < 1 || !b.bytes) return 0;
  const int32_t got = lioReadSlots(slot, first, n, b.bytes.get());
  if (got < 1) return 0;
  b.first = first;
  // Fewer than n at the end of the file, so heldSlot refuses the slots not read.
  b.count = got;
  return got;
}

uint8_t* slotAt(SlotBlocks& b, int16_t slot, int32_t n, int32_t last) {
  if (uint8_t* held = heldSlot(b, n)) return held;
  // This refills the same buffer, so pointers returned earlier no longer show their slots.
  if (readBlock(b, slot, n, last) < 1) return nullptr;
  return heldSlot(b, n);
}

}  // namespace isam
