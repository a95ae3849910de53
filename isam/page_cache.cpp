// page_cache.cpp — the page cache shared by all index files.
//
// The cache holds five page images, replaced least recently used by a
// 16-bit stamp. Dirty images reach the disk when their entry is reused or at
// lioFlushPages, which every header write of an index runs.
#include "isam/page_cache.h"

#include <cstring>

#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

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

uint16_t nextStamp() { return useCounter++; }

// The cache lookup shared by lioGetPage and lioPutPage.
uint8_t* cacheEntryFor(int16_t slot, int32_t page, bool load) {
  int keyLen = 0;
  int pageLen = 0;
  if (page < 1 || !nodPageGeometry(slot, keyLen, pageLen)) return nullptr;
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

void cacheReset() {
  std::memset(lioCache, 0, sizeof lioCache);
  useCounter = 1;
}

}  // namespace isam
