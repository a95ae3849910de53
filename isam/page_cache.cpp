// page_cache.cpp — the page cache shared by all index files.
//
// The cache holds as many page images as its memory budget allows. An entry
// is found by a hash of its file slot and page number (consecutive pages of
// a file in consecutive buckets); the entries in use
// form a list from the most to the least recently used, and the last one is
// the victim when a page must be taken and no entry is left. The tables are
// taken from the allocator when the cache is first used: the bookkeeping for
// every entry the budget allows at once, the images in chunks as entries come
// into use, so that a program that holds few pages takes little memory and
// one that holds none takes none. Memory once taken is kept, so that no
// operation allocates once the cache is warm. When no more memory can be
// had the cache goes on with the entries it has; when it cannot get its
// first, the process ends with a message.
//
// Dirty images reach the disk when their entry is reused or when their file
// is flushed: every header write of an index writes back that index's pages
// and drops them, and leaves the pages of every other file alone, so that a
// file that cannot be written never makes another one's flush fail. The
// flush writes the dirty pages in page order, each run of adjacent pages in
// one transfer.
//
// An index being filled from nothing (cacheHoldWhole) has its pages
// numbered densely from 1 on, as they are allocated: they are held in one
// array by page number instead, page p at (p - 1) * page length, with no
// hash, no use list and no copy at the flush, which writes them all in one
// transfer. Pages 1..held are all there and all written back. A page that
// array cannot hold (one read past the pages held, put past the next one, or
// past its room) writes back the pages held and hands the file to the cache
// from then on, so that the bytes of the file are the same either way.
//
// An image handed out by lioPutPage starts as zeros, so the bytes behind a
// page's last entry hold nothing of another page or file, and the bytes of a
// file depend on the operations alone, not on the cache's size.
#include "isam/page_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// The bookkeeping of an entry; the images live in a table of their own, so
// that lookups and the use list touch only these few bytes per entry.
struct CacheEntry {
  int16_t slot;
  bool dirty;
  int32_t page;      // 0 = entry empty
  int32_t newer;     // use list: entry used next after this one, -1 = none
  int32_t older;     // use list: entry used just before this one, -1 = none
  int32_t hashNext;  // next entry of the same hash bucket + 1, 0 = none
};

constexpr int kMaxEntries = int(kCacheBudget / (sizeof(CacheEntry) + kMaxPageLen + sizeof(int32_t)));
static_assert(kMaxEntries >= 5);

constexpr int bucketBitsFor(int entries) {
  int bits = 1;
  while ((1 << bits) < 2 * entries) ++bits;
  return bits;
}
constexpr int kBucketBits = bucketBitsFor(kMaxEntries);
constexpr uint32_t kBucketMask = (1u << kBucketBits) - 1;

// The flush: the dirty entries in file and page order, and the bytes of one
// run of adjacent pages.
constexpr size_t kGatherBytes = size_t(256) << 10;

// The bookkeeping, taken zeroed in one allocation at the cache's first use.
// Bucket heads and hash links hold entry number + 1, so that 0 (the zeroed
// state) means none.
struct Tables {
  CacheEntry entries[kMaxEntries];
  int32_t buckets[size_t(1) << kBucketBits];
  int32_t flushOrder[kMaxEntries];
  uint8_t gathered[kGatherBytes];
};
Tables* tables = nullptr;
CacheEntry* entries = nullptr;
int32_t* buckets = nullptr;
int32_t* flushOrder = nullptr;
uint8_t* gathered = nullptr;

// The images of entries k * kChunkEntries .. k * kChunkEntries + kChunkEntries - 1
// are chunk k, taken when the first of them comes into use.
constexpr int kChunkEntries = 256;
constexpr int kChunks = (kMaxEntries + kChunkEntries - 1) / kChunkEntries;
uint8_t* chunks[kChunks];

// The bytes of each image: kMaxPageLen, or after cacheFitImages the length of
// the first page taken (0 until then), so that a process that caches the
// pages of one index holds them at their own length.
int imageLen = kMaxPageLen;

// The index held whole, if any: its slot (-1: none), page length, the pages
// held (1..held, all to be written back) and the room of its array.
struct WholeFile {
  int16_t slot = -1;
  int pageLen = 0;
  int32_t held = 0;
  int32_t room = 0;
  uint8_t* pages = nullptr;
  size_t mapBytes = 0;
};
WholeFile whole;

// The most pages an index held whole may take: its share of the budget, or
// what cacheSetCapacity allows the cache (0: the budget).
int32_t wholeLimit = 0;

// Gives back the array of the index held whole without writing anything.
void dropWhole() {
  if (whole.pages != nullptr) ::munmap(whole.pages, whole.mapBytes);
  whole = WholeFile{};
}

// Writes back every page of the index held whole in one transfer and gives
// its array back: its pages are the cache's to hold from then on. -1 when
// the write failed (the file then failed, lio.cpp).
int16_t leaveWhole() {
  if (whole.slot < 0) return 0;
  int16_t r = 0;
  if (whole.held > 0 && lioWriteSlots(whole.slot, 1, whole.held, whole.pages) != whole.held) r = -1;
  dropWhole();
  return r;
}

// Page `page` of the index held whole, zeroed when put (load false); null
// when the array cannot hold it.
inline uint8_t* wholePage(int32_t page, bool load) {
  const auto at = uint32_t(page - 1);
  if (at < uint32_t(whole.held)) {
    uint8_t* image = whole.pages + size_t(at) * size_t(whole.pageLen);
    if (!load) std::memset(image, 0, size_t(whole.pageLen));
    return image;
  }
  if (load || at != uint32_t(whole.held) || whole.held >= whole.room) return nullptr;
  // Never written since the array was mapped: zeros already.
  return whole.pages + size_t(whole.held++) * size_t(whole.pageLen);
}

// Entry numbers are never negative: as unsigned, the chunk and the place in
// it are a shift and a mask.
uint8_t* imageOf(int32_t i) {
  const auto at = uint32_t(i);
  return chunks[at / kChunkEntries] + size_t(at % kChunkEntries) * size_t(imageLen);
}

[[noreturn]] void outOfMemory(size_t bytes) {
  std::fprintf(stderr, "page cache: can't allocate %zu bytes\n", bytes);
  std::exit(255);
}

// The bookkeeping, taken at the first use; the end of the process when it
// cannot be had.
void takeTables() {
  if (tables != nullptr) return;
  tables = static_cast<Tables*>(std::calloc(1, sizeof(Tables)));
  if (tables == nullptr) outOfMemory(sizeof(Tables));
  entries = tables->entries;
  buckets = tables->buckets;
  flushOrder = tables->flushOrder;
  gathered = tables->gathered;
}

// The images of entry i's chunk, taken when it is first used; false when
// the memory cannot be had.
bool takeImages(int32_t i) {
  uint8_t*& chunk = chunks[i / kChunkEntries];
  if (chunk == nullptr)
    chunk = new (std::nothrow) uint8_t[size_t(kChunkEntries) * size_t(imageLen)];
  return chunk != nullptr;
}

int capacity = kMaxEntries;
int taken = 0;        // entries 0..taken-1 have been used since the cache was emptied
int32_t freed = -1;   // entries emptied by a failed read, linked by `older`
int32_t newest = -1;  // head of the use list
int32_t oldest = -1;  // tail of the use list: the next victim

// The pages of a file take consecutive buckets from a place of their own,
// so that the buckets of a tree's pages lie together and a file has no two
// pages in one bucket below kBucketMask + 1 pages; files start far apart.
uint32_t bucketOf(int16_t slot, int32_t page) {
  return (uint32_t(page) + uint32_t(uint16_t(slot)) * 0x9E3779B1u) & kBucketMask;
}

void unlinkUse(int32_t i) {
  CacheEntry& e = entries[i];
  if (e.newer >= 0) entries[e.newer].older = e.older;
  else newest = e.older;
  if (e.older >= 0) entries[e.older].newer = e.newer;
  else oldest = e.newer;
  e.newer = -1;
  e.older = -1;
}

void linkNewest(int32_t i) {
  CacheEntry& e = entries[i];
  e.older = newest;
  e.newer = -1;
  if (newest >= 0) entries[newest].newer = i;
  newest = i;
  if (oldest < 0) oldest = i;
}

void unlinkHash(int32_t i) {
  const CacheEntry& e = entries[i];
  int32_t* at = &buckets[bucketOf(e.slot, e.page)];
  while (*at != 0 && *at - 1 != i) at = &entries[*at - 1].hashNext;
  if (*at != 0) *at = e.hashNext;
}

void linkHash(int32_t i) {
  CacheEntry& e = entries[i];
  int32_t& head = buckets[bucketOf(e.slot, e.page)];
  e.hashNext = head;
  head = i + 1;
}

// Asks for the lines of an image from memory, one prefetch for each 64 bytes
// of imageLen, unrolled: a page is at most six lines.
static_assert(kMaxPageLen <= 6 * 64);
inline void prefetchImage(const uint8_t* image) {
  switch ((imageLen + 63) / 64) {
    case 6:
      __builtin_prefetch(image + 5 * 64);
      [[fallthrough]];
    case 5:
      __builtin_prefetch(image + 4 * 64);
      [[fallthrough]];
    case 4:
      __builtin_prefetch(image + 3 * 64);
      [[fallthrough]];
    case 3:
      __builtin_prefetch(image + 2 * 64);
      [[fallthrough]];
    case 2:
      __builtin_prefetch(image + 64);
      [[fallthrough]];
    case 1:
      __builtin_prefetch(image);
      break;
    default:
      break;
  }
}

int32_t lookup(int16_t slot, int32_t page) {
  const int32_t head = buckets[bucketOf(slot, page)] - 1;
  // Most buckets hold one entry, most likely the page asked for: its image
  // is asked for from memory while its entry is checked. A search of the
  // page then goes from line to line of the image, each step waiting for
  // the one before; the lines are on their way already.
  if (head >= 0) prefetchImage(imageOf(head));
  for (int32_t i = head; i >= 0; i = entries[i].hashNext - 1) {
    if (entries[i].page == page && entries[i].slot == slot) return i;
  }
  return -1;
}

// Takes entry i out of the hash and the use list; it holds no page then.
void unlinkEntry(int32_t i) {
  CacheEntry& e = entries[i];
  unlinkUse(i);
  unlinkHash(i);
  e.page = 0;
  e.dirty = false;
}

// An entry for a page that is not cached: a never used or emptied one while
// there is room, else the least recently used one, written back first when
// dirty. A write-back that fails fails the victim's file, which keeps its
// mark from then on (lio.cpp), and the image is dropped: the page asked for
// belongs to another operation, perhaps of another file, that must not fail
// with it.
int32_t takeEntry() {
  if (freed >= 0) {
    const int32_t i = freed;
    freed = entries[i].older;
    return i;
  }
  if (taken < capacity) {
    if (takeImages(taken)) return taken++;
    // No memory for more images: the cache holds what it has.
    if (taken == 0) outOfMemory(size_t(kChunkEntries) * size_t(imageLen));
    capacity = taken;
  }
  const int32_t i = oldest;
  CacheEntry& e = entries[i];
  if (e.dirty) lioWrite(e.slot, e.page, imageOf(i));
  unlinkEntry(i);
  return i;
}

int16_t writeBack(int16_t only);

// Gives the memory of every image back; the cache must hold no page.
void releaseImages() {
  for (uint8_t*& chunk : chunks) {
    delete[] chunk;
    chunk = nullptr;
  }
}

// Makes room for a page of len bytes, longer than the images: the first
// page after cacheFitImages sets their length; a longer one later writes
// back every cached page (a file that cannot be written fails, lio.cpp),
// empties the cache and takes images that hold any page from then on.
void fitImages(int len) {
  if (imageLen != 0) {
    writeBack(-1);
    len = kMaxPageLen;
  }
  cacheReset();
  releaseImages();
  imageLen = len;
}

// A page that is not cached: an entry is taken for it and the page read into
// it (load) or its image zeroed. Kept apart from the lookup, so that a page
// found costs only the lookup.
[[gnu::noinline]] uint8_t* cacheMiss(int16_t slot, int32_t page, int pageLen, bool load) {
  if (pageLen > imageLen) fitImages(pageLen);
  int32_t i = takeEntry();
  if (i < 0) return nullptr;
  CacheEntry& e = entries[i];
  if (load) {
    if (lioRead(slot, page, imageOf(i)) != pageLen) {
      // The image holds part of a failed read and must never be written
      // back as anything: the entry stays empty.
      e.page = 0;
      e.dirty = false;
      e.older = freed;
      freed = i;
      return nullptr;
    }
    e.dirty = false;
  } else {
    std::memset(imageOf(i), 0, size_t(imageLen));
    e.dirty = true;
  }
  e.slot = slot;
  e.page = page;
  linkHash(i);
  linkNewest(i);
  return imageOf(i);
}

// The cache lookup shared by lioGetPage and lioPutPage, for a slot whose
// page geometry is right and a page from 1 on; in line in each of them, so
// that a page found costs no further call.
[[gnu::always_inline]] inline uint8_t* cacheEntryFor(int16_t slot, int32_t page, int pageLen, bool load) {
  if (slot == whole.slot) {
    if (uint8_t* image = wholePage(page, load)) return image;
    leaveWhole();
  }
  takeTables();
  // A page is often asked for again right after its last use (searched,
  // then changed): the newest entry is tried before the hash.
  const int32_t i = newest >= 0 && entries[newest].page == page && entries[newest].slot == slot
                        ? newest
                        : lookup(slot, page);
  if (i < 0) return cacheMiss(slot, page, pageLen, load);
  CacheEntry& e = entries[i];
  uint8_t* image = imageOf(i);
  if (!load) {
    e.dirty = true;
    std::memset(image, 0, size_t(imageLen));
  }
  if (newest != i) {
    unlinkUse(i);
    linkNewest(i);
  }
  return image;
}

// The page length of an index slot, 0 when its geometry is wrong or the
// page number is below 1.
int checkedPageLen(int16_t slot, int32_t page) {
  int keyLen = 0;
  int pageLen = 0;
  if (page < 1 || !nodPageGeometry(slot, keyLen, pageLen)) return 0;
  return pageLen;
}

}  // namespace

uint8_t* cacheGetPage(int16_t slot, int32_t page, int pageLen) {
  return cacheEntryFor(slot, page, pageLen, true);
}
uint8_t* cachePutPage(int16_t slot, int32_t page, int pageLen) { return cacheEntryFor(slot, page, pageLen, false); }

void cacheSetDirty(const uint8_t* image) {
  // The pages of the index held whole are all written back anyway.
  if (image >= whole.pages && image < whole.pages + size_t(whole.held) * size_t(whole.pageLen)) return;
  // Most often the image is the newest entry's; else its chunk is looked for.
  if (newest >= 0 && image == imageOf(newest)) {
    entries[newest].dirty = true;
    return;
  }
  const size_t chunkBytes = size_t(kChunkEntries) * size_t(imageLen);
  const uintptr_t at = reinterpret_cast<uintptr_t>(image);
  for (int k = 0; k < kChunks && chunks[k] != nullptr; ++k) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(chunks[k]);
    if (at < base || at - base >= chunkBytes) continue;
    entries[k * kChunkEntries + int32_t((at - base) / size_t(imageLen))].dirty = true;
    return;
  }
}

uint8_t* lioGetPage(int16_t slot, int32_t page) {
  const int pageLen = checkedPageLen(slot, page);
  return pageLen == 0 ? nullptr : cacheEntryFor(slot, page, pageLen, true);
}
uint8_t* lioPutPage(int16_t slot, int32_t page) {
  const int pageLen = checkedPageLen(slot, page);
  return pageLen == 0 ? nullptr : cacheEntryFor(slot, page, pageLen, false);
}

namespace {

// Writes back the dirty images of file `only` (of every file when it is
// negative) in file and page order, each run of adjacent pages of one file
// in one transfer, and marks them clean. A run that cannot be written fails
// its file (lio.cpp), whose later runs are refused at once; the other files
// are written all the same. -1 when any run was not written.
int16_t writeBack(int16_t only) {
  int16_t result = 0;
  if (whole.slot >= 0 && (only < 0 || only == whole.slot) && leaveWhole() != 0) result = -1;
  int32_t n = 0;
  for (int32_t i = 0; i < taken; ++i)
    if (entries[i].page != 0 && entries[i].dirty && (only < 0 || entries[i].slot == only)) flushOrder[n++] = i;
  std::sort(flushOrder, flushOrder + n, [](int32_t a, int32_t b) {
    const CacheEntry& x = entries[a];
    const CacheEntry& y = entries[b];
    return x.slot != y.slot ? x.slot < y.slot : x.page < y.page;
  });
  for (int32_t at = 0; at < n;) {
    const CacheEntry& first = entries[flushOrder[at]];
    int keyLen = 0;
    int pageLen = 0;
    int32_t run = 1;
    if (nodPageGeometry(first.slot, keyLen, pageLen)) {
      const int32_t most = int32_t(kGatherBytes / size_t(pageLen));
      while (at + run < n && run < most) {
        const CacheEntry& next = entries[flushOrder[at + run]];
        if (next.slot != first.slot || next.page != first.page + run) break;
        ++run;
      }
      for (int32_t k = 0; k < run; ++k)
        std::memcpy(gathered + size_t(k) * size_t(pageLen), imageOf(flushOrder[at + k]), size_t(pageLen));
      if (lioWriteSlots(first.slot, first.page, run, gathered) != run) result = -1;
    } else {
      lioSetFailed(first.slot);
      result = -1;
    }
    for (int32_t k = 0; k < run; ++k) entries[flushOrder[at + k]].dirty = false;
    at += run;
  }
  return result;
}

}  // namespace

int16_t lioFlushPages() {
  const int16_t r = writeBack(-1);
  cacheReset();
  return r;
}

int16_t cacheFlushFile(int16_t slot) {
  const int16_t r = writeBack(slot);
  cacheDropFile(slot);
  return r;
}

void cacheDropFile(int16_t slot) {
  if (slot == whole.slot) dropWhole();
  for (int32_t i = 0; i < taken; ++i) {
    if (entries[i].page == 0 || entries[i].slot != slot) continue;
    unlinkEntry(i);
    entries[i].older = freed;
    freed = i;
  }
}

void cacheReset() {
  dropWhole();
  // Only the entries used since the last reset are touched, so that an
  // emptied cache costs what it held, not its capacity.
  for (int32_t i = 0; i < taken; ++i) {
    CacheEntry& e = entries[i];
    if (e.page != 0) buckets[bucketOf(e.slot, e.page)] = 0;
    e.page = 0;
    e.dirty = false;
  }
  taken = 0;
  freed = -1;
  newest = -1;
  oldest = -1;
}

void cacheFitImages() {
  cacheReset();
  releaseImages();
  imageLen = 0;
}

int cacheImageLen() { return imageLen; }

int cacheCapacity() { return capacity; }
int cacheBudgetCapacity() { return kMaxEntries; }
int32_t cacheBucketCount() { return int32_t(kBucketMask + 1); }

int16_t cacheSetCapacity(int entryCount) {
  if (entryCount < 1 || entryCount > kMaxEntries) return -1;
  if (lioFlushPages() != 0) return -1;
  capacity = entryCount;
  wholeLimit = entryCount == kMaxEntries ? 0 : entryCount;
  return 0;
}

bool cacheHoldWhole(int16_t slot) {
  int keyLen = 0;
  int pageLen = 0;
  const FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr || !nodPageGeometry(slot, keyLen, pageLen) || h->inUse != 0 || h->chainHead != 0)
    return false;
  if (slot == whole.slot) return true;
  // One index at a time: another one held whole goes to the cache.
  leaveWhole();
  cacheDropFile(slot);
  const int32_t room = wholeLimit != 0 ? wholeLimit : int32_t(kWholeBudget / size_t(pageLen));
  const size_t bytes = size_t(room) * size_t(pageLen);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return false;
  whole = WholeFile{slot, pageLen, 0, room, static_cast<uint8_t*>(map), bytes};
  return true;
}

bool lioHoldWhole(int16_t slot) { return cacheHoldWhole(slot); }

bool cacheHoldsWhole(int16_t slot) { return slot >= 0 && slot == whole.slot; }

}  // namespace isam
