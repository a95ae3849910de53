// cache.cpp — the page cache shared by all index files, the page stack and
// the conversion between pages and NODEs.
//
// The cache holds five page images, replaced least recently used by a
// 16-bit stamp. Dirty images reach the disk when their entry is reused or at
// lioFlushPages, which every header write of an index runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

BtreeWork nodWork;

namespace {

constexpr int kCacheEntries = 5;

struct CacheEntry {
  int16_t slot;
  int32_t page;  // 0 = entry empty
  int16_t dirty;
  uint16_t stamp;
  uint8_t image[kMaxPageLen];
};

CacheEntry lioCache[kCacheEntries];
uint16_t useCounter = 1;

// The page stack: buffers of the nodes in use during one B-tree operation.
// Buffers come from a fixed pool big enough for the largest node, so no
// operation allocates; a slot is in use until nodFreeAll.
constexpr int kNodeBufLen = kNodeEntries * (kMaxStoredKey + 1);
struct StackSlot {
  int16_t inUse;
  uint8_t* buffer;
};
StackSlot nodStack[kPageStackSlots];
uint8_t nodPool[kPageStackSlots][kNodeBufLen];

// The stored key length and page length of an index, or false when its
// header could not describe a page that fits the cache.
bool pageGeometry(int16_t slot, int& keyLen, int& pageLen) {
  const FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr || h->type == kDataType) return false;
  keyLen = h->size;
  pageLen = h->slotLen;
  return keyLen >= 1 && keyLen <= kMaxStoredKey && pageLen == 14 * (keyLen + 6) + 5;
}

uint16_t nextStamp() { return useCounter++; }

// The cache lookup shared by lioGetPage and lioPutPage.
uint8_t* cacheEntryFor(int16_t slot, int32_t page, bool load) {
  int keyLen = 0;
  int pageLen = 0;
  if (page < 1 || !pageGeometry(slot, keyLen, pageLen)) return nullptr;
  int hit = -1;
  for (int i = 0; i < kCacheEntries; ++i) {
    if (lioCache[i].page == page && lioCache[i].slot == slot) {
      hit = i;
      break;
    }
  }
  if (hit >= 0) {
    CacheEntry& e = lioCache[hit];
    if (!load) e.dirty = 1;
    e.stamp = nextStamp();
    return e.image;
  }
  // Victim: the least recently used entry, or the first empty one. After the
  // counter wraps no stamp may be below it; entry 0 is then taken.
  int victim = 0;
  uint16_t least = useCounter;
  for (int i = 0; i < kCacheEntries; ++i) {
    if (lioCache[i].stamp < least) {
      least = lioCache[i].stamp;
      victim = i;
    }
    if (lioCache[victim].page == 0) break;
  }
  CacheEntry& e = lioCache[victim];
  if (e.page != 0 && e.dirty != 0) {
    if (lioWrite(e.slot, e.page, e.image) <= 0) return nullptr;
    e.dirty = 0;
  }
  if (load) {
    if (lioRead(slot, page, e.image) != pageLen) {
      // The old page is on disk already; the image now holds part of a failed
      // read and must never be written back as anything.
      e.slot = 0;
      e.page = 0;
      e.dirty = 0;
      e.stamp = 0;
      return nullptr;
    }
    e.dirty = 0;
  } else {
    e.dirty = 1;
  }
  e.slot = slot;
  e.page = page;
  e.stamp = nextStamp();
  return e.image;
}

}  // namespace

uint8_t* lioGetPage(int16_t slot, int32_t page) { return cacheEntryFor(slot, page, true); }
uint8_t* lioPutPage(int16_t slot, int32_t page) { return cacheEntryFor(slot, page, false); }

int16_t lioFlushPages() {
  for (int i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = lioCache[i];
    if (e.page == 0) continue;
    if (e.dirty != 0) {
      if (lioWrite(e.slot, e.page, e.image) <= 0) return -1;
      e.dirty = 0;
    }
  }
  std::memset(lioCache, 0, sizeof lioCache);
  useCounter = 1;
  return 0;
}

void lioPut3(uint32_t v, uint8_t* dst) { put24be(dst, v); }
uint32_t lioGet3(const uint8_t* src) { return get24be(src); }

void nodInitWork() {
  std::memset(&nodWork, 0, sizeof nodWork);
  nodWork.promoted.key = nodWork.promotedKey;
  std::memset(nodStack, 0, sizeof nodStack);
  std::memset(lioCache, 0, sizeof lioCache);
  useCounter = 1;
}

uint8_t* nodAlloc(int size) {
  if (size < 0 || size > kNodeBufLen) {
    std::fputs("nodAlloc: can't allocate any more space\n\n", stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  for (int i = 0; i < kPageStackSlots; ++i) {
    if (nodStack[i].inUse == 0) {
      nodStack[i].inUse = 1;
      nodStack[i].buffer = nodPool[i];
      std::memset(nodPool[i], 0, size_t(size));
      return nodPool[i];
    }
  }
  std::fputs("nodAlloc: no page stack space left\n\n", stdout);
  std::fflush(stdout);
  std::exit(255);
}

void nodFreeAll() {
  for (int i = 0; i < kPageStackSlots; ++i) {
    nodStack[i].inUse = 0;
    nodStack[i].buffer = nullptr;
  }
}

bool nodPageValid(int16_t slot, int32_t page) {
  const FILEHDR* h = lioHeaderOf(slot);
  // Pages beyond the end of the file fail at their read.
  return h != nullptr && h->type != kDataType && page >= 1 && page <= kMaxSlotNumber;
}

int16_t nodRead(int16_t slot, int32_t page, NODE& node) {
  int keyLen = 0;
  int pageLen = 0;
  if (!pageGeometry(slot, keyLen, pageLen) || !nodPageValid(slot, page)) return -1;
  const uint8_t* img = lioGetPage(slot, page);
  if (img == nullptr) return -1;
  int count = img[0];
  // A page of the tree holds 1 to 14 entries; anything else is a freed page
  // or damage.
  if (count < 1 || count > kNodeEntries) return -1;
  uint8_t* buf = nodAlloc(kNodeEntries * (keyLen + 1));
  node.count = int16_t(count);
  node.leftmost = int32_t(lioGet3(img + 1));
  for (int i = 0; i < kNodeEntries; ++i) {
    NODEENT& e = node.ent[i];
    e.key = buf + i * (keyLen + 1);
    if (i < count) {
      const uint8_t* p = img + 4 + i * (keyLen + 6);
      std::memcpy(e.key, p, size_t(keyLen));
      e.child = int32_t(lioGet3(p + keyLen));
      e.recno = int32_t(lioGet3(p + keyLen + 3));
    }
  }
  return 0;
}

int16_t nodWrite(int16_t slot, int32_t page, const NODE& node) {
  int keyLen = 0;
  int pageLen = 0;
  if (!pageGeometry(slot, keyLen, pageLen) || node.count < 0 || node.count > kNodeEntries) return -1;
  uint8_t* img = lioPutPage(slot, page);
  if (img == nullptr) return -1;
  img[0] = uint8_t(node.count);
  lioPut3(uint32_t(node.leftmost), img + 1);
  for (int i = 0; i < node.count; ++i) {
    const NODEENT& e = node.ent[i];
    uint8_t* p = img + 4 + i * (keyLen + 6);
    std::memcpy(p, e.key, size_t(keyLen));
    lioPut3(uint32_t(e.child), p + keyLen);
    lioPut3(uint32_t(e.recno), p + keyLen + 3);
  }
  return 0;
}

int32_t nodNew(int16_t slot, NODE& node) {
  int keyLen = 0;
  int pageLen = 0;
  if (!pageGeometry(slot, keyLen, pageLen)) return -1;
  uint8_t* buf = nodAlloc(kNodeEntries * (keyLen + 1));
  node.count = 0;
  node.leftmost = 0;
  for (int i = 0; i < kNodeEntries; ++i) {
    node.ent[i].key = buf + i * (keyLen + 1);
    node.ent[i].recno = 0;
    node.ent[i].child = 0;
  }
  return lioAlloc(slot);
}

void nodCopy(int16_t slot, NODEENT& dst, const NODEENT& src) {
  const FILEHDR* h = lioHeaderOf(slot);
  if (dst.key != src.key) std::memcpy(dst.key, src.key, size_t(h->size));
  dst.recno = src.recno;
  dst.child = src.child;
}

}  // namespace isam
