// record_cache.cpp — blocks of data records, least recently used first out.
#include "isam/record_cache.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "isam/lio.h"
#include "isam/rofile.h"
#include "isam/sysio.h"

namespace isam {

namespace {

constexpr int kBuckets = 2 * kRecordCacheBlocks;  // a power of two
static_assert((kBuckets & (kBuckets - 1)) == 0);
constexpr int32_t kNone = -1;

struct Block {
  uint8_t* bytes;  // kRecordBlockBytes, taken on first use
  int16_t slot;    // file-table slot, -1 when the block is free
  int32_t number;  // block number within the file
  int32_t held;    // slots of the block read whole from the file, from its first on
  int32_t newer;   // neighbours in the recency list
  int32_t older;
  int32_t chain;   // next block of the same hash bucket
};

struct FileState {
  bool open;       // a file is open in the slot and dev, ino name it
  bool cached;     // reads go through the cache
  int slotLen;     // of the blocks held
  dev_t dev;
  ino_t ino;
  int blocks;      // blocks held
};

// The memory of the blocks comes in chunks of 2 MiB, each aligned to its
// size so that the kernel can back it with one huge page: filling a block
// then costs no page fault of its own.
constexpr size_t kChunkBytes = size_t(2) << 20;
constexpr int kBlocksPerChunk = int(kChunkBytes / kRecordBlockBytes);
constexpr int kChunks = (kRecordCacheBlocks + kBlocksPerChunk - 1) / kBlocksPerChunk;
static_assert(kChunkBytes % kRecordBlockBytes == 0);

struct Cache {
  uint8_t* chunks[kChunks] = {};
  Block blocks[kRecordCacheBlocks];
  int32_t buckets[kBuckets];
  FileState files[kMaxFiles];
  int32_t newest = kNone;
  int32_t oldest = kNone;
  int32_t freeHead = kNone;  // free blocks that have memory, through `chain`
  int32_t fresh = 0;         // blocks [fresh, capacity) never used since the reset
  int32_t capacity = kRecordCacheBlocks;
  int32_t held = 0;
  bool ready = false;
};
Cache cache;

// The slots held back for a file: a window of `slots` slots from slot
// `base` on, kHeldBytes of room taken on first use and kept; a bit per slot
// of the window tells the held ones, all of them between lo and hi
// (offsets in the window, hi exclusive; lo == hi: nothing held).
constexpr int32_t kMaxWindowSlots = 65536;
struct Held {
  uint8_t* bytes = nullptr;
  int fd = -1;
  int slotLen = 0;
  int32_t base = 0;
  int32_t slots = 0;
  int32_t lo = 0;
  int32_t hi = 0;
  bool failed = false;  // a write of held slots failed, and nobody was told yet
  uint64_t bits[kMaxWindowSlots / 64] = {};
  bool has(int32_t i) const { return (bits[i / 64] >> (i % 64)) & 1; }
  void set(int32_t i) { bits[i / 64] |= uint64_t(1) << (i % 64); }
};
Held held[kMaxFiles];
bool gathering = false;
// The process that turned gathering on: a child forked from it leaves the
// parent's held slots to the parent, also at its end.
pid_t gatherer = 0;

constexpr Block kNoBlock{nullptr, -1, 0, 0, kNone, kNone, kNone};

void prepare() {
  if (cache.ready) return;
  for (int32_t& b : cache.buckets) b = kNone;
  for (Block& b : cache.blocks) b = kNoBlock;
  cache.ready = true;
}

uint32_t bucketOf(int16_t slot, int32_t number) {
  const uint32_t h = (uint32_t(number) * 0x9E3779B1u) ^ (uint32_t(slot) * 0x85EBCA6Bu);
  return (h >> 7) & uint32_t(kBuckets - 1);
}

int32_t findBlock(int16_t slot, int32_t number) {
  for (int32_t i = cache.buckets[bucketOf(slot, number)]; i != kNone; i = cache.blocks[i].chain)
    if (cache.blocks[i].slot == slot && cache.blocks[i].number == number) return i;
  return kNone;
}

void unlinkRecency(int32_t i) {
  Block& b = cache.blocks[i];
  if (b.newer != kNone) cache.blocks[b.newer].older = b.older; else cache.newest = b.older;
  if (b.older != kNone) cache.blocks[b.older].newer = b.newer; else cache.oldest = b.newer;
  b.newer = b.older = kNone;
}

void makeNewest(int32_t i) {
  Block& b = cache.blocks[i];
  b.newer = kNone;
  b.older = cache.newest;
  if (cache.newest != kNone) cache.blocks[cache.newest].newer = i;
  cache.newest = i;
  if (cache.oldest == kNone) cache.oldest = i;
}

void touch(int32_t i) {
  if (cache.newest == i) return;
  unlinkRecency(i);
  makeNewest(i);
}

void insertBlock(int32_t i) {
  Block& b = cache.blocks[i];
  const uint32_t k = bucketOf(b.slot, b.number);
  b.chain = cache.buckets[k];
  cache.buckets[k] = i;
  makeNewest(i);
  ++cache.files[b.slot].blocks;
  ++cache.held;
}

// Block i, out of the table, joins the free blocks.
void giveBack(int32_t i) {
  cache.blocks[i].slot = -1;
  cache.blocks[i].chain = cache.freeHead;
  cache.freeHead = i;
}

// Takes block i out of the table; it joins the free blocks.
void dropBlock(int32_t i) {
  Block& b = cache.blocks[i];
  int32_t* link = &cache.buckets[bucketOf(b.slot, b.number)];
  while (*link != i) link = &cache.blocks[*link].chain;
  *link = b.chain;
  unlinkRecency(i);
  --cache.files[b.slot].blocks;
  --cache.held;
  giveBack(i);
}

// A block to fill: a free one, one never used, or the least recently used.
// kNone when the memory for a new one cannot be had.
int32_t takeBlock() {
  if (cache.freeHead != kNone) {
    const int32_t i = cache.freeHead;
    cache.freeHead = cache.blocks[i].chain;
    return i;
  }
  if (cache.fresh < cache.capacity) {
    const int32_t i = cache.fresh;
    uint8_t*& chunk = cache.chunks[i / kBlocksPerChunk];
    if (chunk == nullptr) {
      chunk = static_cast<uint8_t*>(std::aligned_alloc(kChunkBytes, kChunkBytes));
      if (chunk == nullptr) return kNone;
      ::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);  // a hint: without it, pages as usual
    }
    cache.blocks[i].bytes = chunk + size_t(i % kBlocksPerChunk) * kRecordBlockBytes;
    return cache.fresh++;
  }
  if (cache.oldest == kNone) return kNone;
  const int32_t i = cache.oldest;
  dropBlock(i);
  cache.freeHead = cache.blocks[i].chain;
  return i;
}

bool readOne(int fd, int slotLen, int32_t n, void* buf) {
  return sysio::readAt(fd, buf, size_t(slotLen), off_t(slotOffset(n, slotLen))) == ssize_t(slotLen);
}

void forgetBlocks(int16_t slot) {
  if (cache.files[slot].blocks == 0) return;
  for (int32_t i = 0; i < cache.fresh; ++i)
    if (cache.blocks[i].slot == slot) dropBlock(i);
}

bool validSlot(int16_t slot) { return slot >= 0 && slot < kMaxFiles; }

// Releases the memory of every block: none is free or never used any more.
// The blocks must be out of the table, or the table emptied after.
void releaseMemory() {
  for (Block& b : cache.blocks) b = kNoBlock;
  for (uint8_t*& chunk : cache.chunks) {
    std::free(chunk);
    chunk = nullptr;
  }
  cache.freeHead = kNone;
  cache.fresh = 0;
}

// Copies slot n of `slot` from its cached block, when the block holds it:
// the bytes the file has (or the held ones laid over them).
bool fromBlock(int16_t slot, int slotLen, int32_t n, uint8_t* dst) {
  if (cache.files[slot].blocks == 0 || cache.files[slot].slotLen != slotLen) return false;
  const int32_t perBlock = int32_t(kRecordBlockBytes / size_t(slotLen));
  const int32_t i = findBlock(slot, (n - 1) / perBlock);
  if (i == kNone || (n - 1) % perBlock >= cache.blocks[i].held) return false;
  std::memcpy(dst, cache.blocks[i].bytes + size_t((n - 1) % perBlock) * size_t(slotLen), size_t(slotLen));
  return true;
}

// Writes the slots held for `slot`, if any, and forgets them: each run of
// held slots with one pwrite, a run going on over the slots between held
// ones whose bytes the cache has (they are written again as they are). A
// write that does not put all it was given drops the cached blocks of the
// window, so that the next read asks the file, ends the writing, and is
// remembered as failed.
void writeRun(int16_t slot) {
  Held& r = held[slot];
  if (r.lo == r.hi) return;
  const size_t len = size_t(r.slotLen);
  for (int32_t n = r.lo; n < r.hi;) {
    if (!r.has(n)) {
      ++n;
      continue;
    }
    int32_t last = n, m = n + 1;
    for (; m < r.hi; ++m) {
      if (r.has(m)) {
        last = m;
      } else if (!fromBlock(slot, r.slotLen, r.base + m, r.bytes + size_t(m) * len)) {
        break;
      }
    }
    const size_t want = size_t(last - n + 1) * len;
    if (sysio::writeAt(r.fd, r.bytes + size_t(n) * len, want, off_t(slotOffset(r.base + n, r.slotLen))) !=
        ssize_t(want)) {
      r.failed = true;
      recordWritten(slot, r.slotLen, r.base + r.lo, r.hi - r.lo, r.bytes + size_t(r.lo) * len, false);
      break;
    }
    n = m;
  }
  std::memset(r.bits + r.lo / 64, 0, size_t((r.hi - 1) / 64 - r.lo / 64 + 1) * sizeof r.bits[0]);
  r.lo = r.hi = 0;
}

void writeEveryRun() {
  for (int16_t s = 0; s < kMaxFiles; ++s) writeRun(s);
}

void writeEveryRunAtEnd() {
  if (::getpid() == gatherer) writeEveryRun();
}

// Forgets what is held for `slot`, unwritten.
void dropRun(int16_t slot) {
  Held& r = held[slot];
  if (r.lo < r.hi) std::memset(r.bits + r.lo / 64, 0, size_t((r.hi - 1) / 64 - r.lo / 64 + 1) * sizeof r.bits[0]);
  r.lo = r.hi = 0;
  r.failed = false;
}

// The held bytes of slot n, or null when n is not held.
const uint8_t* heldSlot(int16_t slot, int slotLen, int32_t n) {
  const Held& r = held[slot];
  if (r.lo == r.hi || r.slotLen != slotLen) return nullptr;
  const int64_t i = int64_t(n) - r.base;
  if (i < r.lo || i >= r.hi || !r.has(int32_t(i))) return nullptr;
  return r.bytes + size_t(i) * size_t(slotLen);
}

// Copies the held slots that fall within block b over what the file gave it.
void overlayHeld(int16_t slot, int slotLen, int32_t blockFirst, Block& b) {
  const Held& r = held[slot];
  if (r.lo == r.hi || r.slotLen != slotLen) return;
  const int64_t from = std::max<int64_t>(r.lo, int64_t(blockFirst) - r.base);
  const int64_t to = std::min<int64_t>(r.hi, int64_t(blockFirst) + b.held - r.base);
  for (int64_t i = from; i < to; ++i)
    if (r.has(int32_t(i)))
      std::memcpy(b.bytes + size_t(r.base + i - blockFirst) * size_t(slotLen), r.bytes + size_t(i) * size_t(slotLen),
                  size_t(slotLen));
}

}  // namespace

bool recordRead(int16_t slot, int fd, int slotLen, int32_t n, void* buf) {
  prepare();
  if (validSlot(slot)) {
    if (const uint8_t* h = heldSlot(slot, slotLen, n)) {
      std::memcpy(buf, h, size_t(slotLen));
      return true;
    }
  }
  if (!validSlot(slot) || !cache.files[slot].cached || size_t(slotLen) > kRecordBlockBytes)
    return readOne(fd, slotLen, n, buf);
  FileState& f = cache.files[slot];
  if (f.slotLen != slotLen) {  // a header read again with another slot length
    forgetBlocks(slot);
    f.slotLen = slotLen;
  }
  const int32_t perBlock = int32_t(kRecordBlockBytes / size_t(slotLen));
  const int32_t number = (n - 1) / perBlock;
  const int32_t index = (n - 1) % perBlock;
  const int32_t first = number * perBlock + 1;
  int32_t i = findBlock(slot, number);
  if (i != kNone && index >= cache.blocks[i].held) {
    dropBlock(i);  // the file may have grown since: read the block again
    i = kNone;
  }
  if (i == kNone) {
    i = takeBlock();
    if (i == kNone) return readOne(fd, slotLen, n, buf);
    Block& b = cache.blocks[i];
    const ssize_t got =
        sysio::readAt(fd, b.bytes, size_t(perBlock) * size_t(slotLen), off_t(slotOffset(first, slotLen)));
    if (got < ssize_t(slotLen)) {
      giveBack(i);
      return readOne(fd, slotLen, n, buf);
    }
    b.slot = slot;
    b.number = number;
    b.held = int32_t(size_t(got) / size_t(slotLen));
    overlayHeld(slot, slotLen, first, b);
    insertBlock(i);
    if (index >= b.held) return readOne(fd, slotLen, n, buf);
  } else {
    touch(i);
  }
  std::memcpy(buf, cache.blocks[i].bytes + size_t(index) * size_t(slotLen), size_t(slotLen));
  return true;
}

void recordWritten(int16_t slot, int slotLen, int32_t first, int32_t count, const void* buf,
                   bool whole) {
  if (!cache.ready || !validSlot(slot) || cache.files[slot].blocks == 0 || first < 1 || count < 1) return;
  if (cache.files[slot].slotLen != slotLen) {
    forgetBlocks(slot);
    return;
  }
  const int32_t perBlock = int32_t(kRecordBlockBytes / size_t(slotLen));
  const int64_t last = int64_t(first) + count - 1;
  const auto* src = static_cast<const uint8_t*>(buf);
  for (int64_t number = (first - 1) / perBlock; number <= (last - 1) / perBlock; ++number) {
    const int32_t i = findBlock(slot, int32_t(number));
    if (i == kNone) continue;
    if (!whole) {
      dropBlock(i);
      continue;
    }
    Block& b = cache.blocks[i];
    const int64_t blockFirst = number * perBlock + 1;
    const int64_t lo = std::max<int64_t>(first, blockFirst);
    const int64_t hi = std::min<int64_t>(last, blockFirst + perBlock - 1);
    const int32_t loIndex = int32_t(lo - blockFirst);
    const int32_t hiIndex = int32_t(hi - blockFirst);
    // Slots past a gap behind what the block holds stay out of it.
    if (loIndex > b.held) continue;
    std::memcpy(b.bytes + size_t(loIndex) * size_t(slotLen), src + size_t(lo - first) * size_t(slotLen),
                size_t(hiIndex - loIndex + 1) * size_t(slotLen));
    b.held = std::max(b.held, hiIndex + 1);
  }
}

void recordAdopt(int16_t slot, int fd) {
  prepare();
  if (!validSlot(slot)) return;
  forgetBlocks(slot);
  FileState& f = cache.files[slot];
  f.open = f.cached = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.open = f.cached = true;
  for (int16_t other = 0; other < kMaxFiles; ++other) {
    FileState& o = cache.files[other];
    if (other == slot || !o.open || o.dev != f.dev || o.ino != f.ino) continue;
    writeRun(other);  // the new open reads the file
    forgetBlocks(other);
    o.cached = false;
    f.cached = false;
  }
}

void recordForget(int16_t slot) {
  prepare();
  if (!validSlot(slot)) return;
  dropRun(slot);
  forgetBlocks(slot);
  cache.files[slot].open = cache.files[slot].cached = false;
}

void recordReset() {
  prepare();
  for (int16_t s = 0; s < kMaxFiles; ++s) dropRun(s);
  releaseMemory();
  for (int32_t& b : cache.buckets) b = kNone;
  for (FileState& f : cache.files) f = FileState{};
  cache.newest = cache.oldest = kNone;
  cache.held = 0;
}

bool recordSetCapacity(int blocks) {
  if (blocks < 1 || blocks > kRecordCacheBlocks) return false;
  prepare();
  for (int16_t s = 0; s < kMaxFiles; ++s) forgetBlocks(s);
  releaseMemory();
  cache.capacity = blocks;
  return true;
}

void recordSetGathering(bool on) {
  static bool atEnd = false;
  if (on && !atEnd) {
    std::atexit(writeEveryRunAtEnd);
    atEnd = true;
  }
  if (on) gatherer = ::getpid();
  if (!on) writeEveryRun();
  gathering = on;
}

int recordHold(int16_t slot, int fd, int slotLen, int32_t first, int32_t count, const void* buf) {
  prepare();
  if (!validSlot(slot)) return 0;
  Held& r = held[slot];
  if (r.failed) return recordWriteHeld(slot);
  const size_t bytes = size_t(count) * size_t(slotLen);
  const bool within = r.lo < r.hi && r.fd == fd && r.slotLen == slotLen && first >= r.base &&
                      int64_t(first) + count <= int64_t(r.base) + r.slots;
  if (!within) {
    if (recordWriteHeld(slot) != 0) return -1;
    const int32_t slots = std::min<int32_t>(kMaxWindowSlots, int32_t(kHeldBytes / size_t(slotLen)));
    if (!gathering || !cache.files[slot].cached || count > slots) return 0;
    if (r.bytes == nullptr) {
      r.bytes = new (std::nothrow) uint8_t[kHeldBytes];
      if (r.bytes == nullptr) return 0;
    }
    // A window around the write: the slots written next tend to lie on
    // either side of it.
    r.fd = fd;
    r.slotLen = slotLen;
    r.slots = slots;
    r.base = std::max<int32_t>(1, first - (r.slots - count) / 2);
    r.lo = r.hi = first - r.base;
  }
  const int32_t at = first - r.base;
  std::memcpy(r.bytes + size_t(at) * size_t(slotLen), buf, bytes);
  for (int32_t i = at; i < at + count; ++i) r.set(i);
  if (r.lo == r.hi) {
    r.lo = at;
    r.hi = at + count;
  } else {
    r.lo = std::min(r.lo, at);
    r.hi = std::max(r.hi, at + count);
  }
  recordWritten(slot, slotLen, first, count, buf, true);
  return 1;
}

int recordWriteHeld(int16_t slot) {
  if (!validSlot(slot)) return 0;
  writeRun(slot);
  if (!held[slot].failed) return 0;
  held[slot].failed = false;
  return -1;
}

int32_t recordHeldSlots(int16_t slot) {
  if (!validSlot(slot)) return 0;
  const Held& r = held[slot];
  int32_t n = 0;
  for (int32_t i = r.lo; i < r.hi; ++i) n += r.has(i) ? 1 : 0;
  return n;
}

int recordBlocksOf(int16_t slot) { return validSlot(slot) ? cache.files[slot].blocks : 0; }
int recordBlocksHeld() { return cache.held; }

}  // namespace isam
