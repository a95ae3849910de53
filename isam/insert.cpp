// insert.cpp — the search from the root and B-tree insertion.
//
// The search walks down from the root in the cached page images, one
// halving search per page, and notes the pages on its way. In insert mode
// the key order gives a key equal to one already held the next sequence
// number (key_order.cpp), and a key not found goes into its leaf: the
// entries behind its place move up by one within the page image. A full
// page splits: of the 15 entries in order the 8th goes up into the parent,
// 7 stay, 7 move to a new right sibling. When the root splits, or the tree
// is empty, a new root of one entry comes on top. No NODE is decoded on the
// way.
#include <cstring>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "isam/page_cache.h"

namespace isam {

namespace {

// A page on the search path and the last of its entries less than the
// search key (-1: none, the key belongs left of its first entry).
struct PathStep {
  int32_t page;
  int hi;
};

// An entry on its way into a page: the stored key, its child and record
// number.
struct NewEntry {
  uint8_t key[kMaxStoredKey];
  int32_t child;
  int32_t recno;
};


void putEntry(uint8_t* at, int k, const NewEntry& e) {
  std::memcpy(at, e.key, size_t(k));
  put24be(at + nodChildAt(k), uint32_t(e.child));
  put24be(at + nodRecnoAt(k), uint32_t(e.recno));
}

void takeEntry(const uint8_t* at, int k, NewEntry& e) {
  std::memcpy(e.key, at, size_t(k));
  e.child = int32_t(get24be(at + nodChildAt(k)));
  e.recno = int32_t(get24be(at + nodRecnoAt(k)));
}

// Page `page` as it will be written: `count` entries from `entries`, then
// zeros to the end of the page.
int16_t writePage(int16_t slot, int32_t page, int k, int32_t leftmost, const uint8_t* entries, int count) {
  uint8_t* img = cachePutPage(slot, page, lioPageLen(k));
  if (img == nullptr) return -1;
  img[kPageCount] = uint8_t(count);
  put24be(img + kPageLeftmost, uint32_t(leftmost));
  std::memcpy(nodEntryAt(img, k, 0), entries, size_t(count) * size_t(nodEntryLen(k)));
  return 0;
}

// Puts entry e into page `page` after its entry `hi` (-1: before the first).
// 0 when it fit; 1 when the page split, e then being the entry that goes up
// (its child the new right sibling); -1 when a page cannot be had, read or
// written.
int16_t insertIntoPage(int16_t slot, int32_t page, int hi, int k, int pageLen, NewEntry& e) {
  // The search's image may have left the cache since: the page is taken
  // again, from the cache or the file, which still hold what the search saw.
  uint8_t* img = nodTreePage(slot, page, pageLen);
  if (img == nullptr) return -1;
  const int n = img[kPageCount];
  const int at = hi + 1;
  const int len = nodEntryLen(k);
  if (n < kNodeEntries) {
    std::memmove(nodEntryAt(img, k, at + 1), nodEntryAt(img, k, at), size_t(n - at) * size_t(len));
    putEntry(nodEntryAt(img, k, at), k, e);
    img[kPageCount] = uint8_t(n + 1);
    // As a page is always written: nothing but zeros behind its last entry.
    const int used = kPageHead + (n + 1) * len;
    std::memset(img + used, 0, size_t(pageLen - used));
    cacheSetDirty(img);
    return 0;
  }
  // The 15 entries in order, before another page is taken.
  uint8_t all[(kNodeEntries + 1) * nodEntryLen(kMaxStoredKey)];
  std::memcpy(all, nodEntryAt(img, k, 0), size_t(at) * size_t(len));
  putEntry(all + at * len, k, e);
  std::memcpy(all + (at + 1) * len, nodEntryAt(img, k, at), size_t(n - at) * size_t(len));
  const int32_t leftmost = int32_t(get24be(img + kPageLeftmost));
  const int32_t rightPage = lioAlloc(slot);
  if (rightPage < 0) return -1;
  takeEntry(all + kNodeMin * len, k, e);
  if (writePage(slot, rightPage, k, e.child, all + (kNodeMin + 1) * len, kNodeMin) != 0) return -1;
  e.child = rightPage;
  if (writePage(slot, page, k, leftmost, all, kNodeMin) != 0) return -1;
  return 1;
}

}  // namespace

int32_t lioSearch(int16_t slot, const void* key, int32_t recno) {
  FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr || !nodKeyLenValid(*h)) return -1;
  const int k = h->size;
  // A page length that does not follow from the key length is damage that
  // fails at the first page read or write.
  const int pageLen = h->slotLen == lioPageLen(k) ? h->slotLen : 0;
  const bool inserting = nodWork.insertMode != 0;
  nodWork.found = 0;
  nodWork.pending = 0;
  std::memcpy(nodWork.searchKey, key, size_t(k));
  if (h->dups != 0) std::memset(nodWork.searchKey + k - kKeySuffixLen, 0, kKeySuffixLen);
  std::memset(h->path, 0, sizeof h->path);
  std::memset(h->curKey, 0, sizeof h->curKey);
  h->path[0] = h->root;
  h->depth = 1;
  if (h->inUse == 0 && h->root != 0) return -1;  // a root page in an index without pages: damaged header

  // An insertion may split every page on its path and add a new root. Only
  // a damaged tree has a path longer than the depth allowed here (a sound
  // one of 16,777,215 keys has at most 8 levels); it fails before anything
  // changes.
  const int maxDepth = inserting ? (kPageStackSlots - 1) / 2 : kMaxDepth;
  PathStep steps[kMaxDepth];
  int levels = 0;
  if (h->inUse != 0) {
    if (pageLen == 0) return nodFailed();
    const PageSearch search = nodPageSearchFor(*h);
    int32_t page = h->root;
    for (;;) {
      const uint8_t* img = nodTreePage(slot, page, pageLen);
      if (img == nullptr) return nodFailed();
      int mid = 0, hi = 0;
      const int16_t c = search(*h, img, mid, hi);
      if (c == 0) {
        nodWork.found = int32_t(get24be(nodEntryAt(img, k, mid) + nodRecnoAt(k)));
        std::memcpy(h->curKey, nodWork.searchKey, size_t(k));
        nodFreeAll();
        return nodWork.found;
      }
      steps[levels++] = PathStep{page, hi};
      const int32_t child = int32_t(get24be(hi == -1 ? img + kPageLeftmost : nodEntryAt(img, k, hi) + nodChildAt(k)));
      if (child == 0) break;
      // An index slot (its header was checked above) and a page number in
      // range: the test of nodPageValid.
      if (h->depth >= maxDepth || !nodPageInRange(child)) return nodFailed();
      h->path[h->depth] = child;
      h->depth += 1;
      page = child;
    }
  }
  // The key is not in the tree; the cursor stands where it would go.
  std::memcpy(h->curKey, nodWork.searchKey, size_t(k));
  if (!inserting) {
    nodFreeAll();
    return nodWork.found;
  }
  h->keyCount = int32_t(uint32_t(h->keyCount) + 1);  // modulo 2^32 in a damaged header
  nodWork.found = recno;
  NewEntry e{};
  std::memcpy(e.key, nodWork.searchKey, size_t(k));
  e.child = 0;
  e.recno = recno;
  for (int i = levels - 1; i >= 0; --i) {
    const int16_t r = insertIntoPage(slot, steps[i].page, steps[i].hi, k, pageLen, e);
    if (r < 0) return nodFailed();
    if (r == 0) {
      nodFreeAll();
      return nodWork.found;
    }
  }
  // The root split, or the tree was empty: a new root above it.
  if (pageLen == 0) return nodFailed();
  const int32_t oldRoot = h->root;
  const int32_t newRoot = lioAlloc(slot);
  if (newRoot < 0) return nodFailed();
  h->root = newRoot;
  uint8_t entry[nodEntryLen(kMaxStoredKey)];
  putEntry(entry, k, e);
  if (writePage(slot, newRoot, k, oldRoot, entry, 1) != 0) return nodFailed();
  nodFreeAll();
  return nodWork.found;
}

// Once the search has raised the key count, pages change: a failure from
// there on (a page that cannot be had, allocated or written, or the search
// that places the cursor again) leaves a tree that no undo can restore, and
// fails the file, which keeps its mark from then on. A failure before it
// changed nothing.
int32_t lioInsertKey(int16_t slot, const void* key, int32_t recno) {
  // Pages hold record numbers in 3 bytes: a larger one would come back wrapped.
  if (recno < 1 || recno > kMaxSlotNumber) return -1;
  const FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int32_t keysBefore = h->keyCount;
  nodWork.insertMode = 1;
  lioPageAllocated = 0;
  const int32_t r = lioSearch(slot, key, recno);
  nodWork.insertMode = 0;
  if (r == -1 && h->keyCount != keysBefore) lioSetFailed(slot);
  return r;
}

int32_t lioInsert(int16_t slot, const void* key, int32_t recno) {
  const int32_t r = lioInsertKey(slot, key, recno);
  if (r == -1) return -1;
  if (lioPageAllocated != 0 && lioSearch(slot, key, 0) == -1) {
    lioSetFailed(slot);
    return -1;
  }
  return r;
}

}  // namespace isam
