// check.cpp — structural check of one B-tree index.
#include "isam/check.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// Checks an index by walking its tree depth first from the root, then following the chain of free
// pages, and compares the totals with the header's figures. Both walks mark pages in one shared
// table, so a page the chain meets after the tree has used it shows up as a conflict. Problems are
// collected and the walk goes on with what it can still reach, so one damaged page may also cause
// mismatched totals. checkIndexFile builds the shape from an open file's header and size, then
// hands it to checkIndexTree.
constexpr size_t kProblemCap = 1000;  // the walk goes on, the list stops growing

struct Walker {
  const IndexShape& shape;
  const PageReader& read;
  std::vector<std::string>& problems;
  const EntryVisitor& visit;
  int pageLen;
  int callerLen;
  // Indexed by page number from 1, so it has one element more than the file has slots.
  std::vector<bool> seen;
  std::vector<uint8_t> levelBuf;  // one page per level of the descent
  // Carries the last key across page borders; a copy, since the page buffer it came from may be
  // overwritten.
  uint8_t prevKey[kMaxStoredKey + 1] = {};
  bool havePrev = false;
  // Stays -1 until the first leaf sets it; the root is depth 0, so an empty tree yields 0 levels.
  int leafDepth = -1;
  int32_t keys = 0;
  int32_t pages = 0;
  int32_t problemCount = 0;
  bool ok = true;

  // Counts before testing the cap, so problemCount stays exact when the list is full. The format
  // attribute's positions count the implicit this as 1.
  void problem(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    ok = false;
    problemCount += 1;
    if (problems.size() >= kProblemCap) return;
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    problems.emplace_back(text);
  }

  // The caller's part of the key decides first; with duplicates, the 3-byte sequence number after
  // it breaks ties. Two entries equal in both count as out of order.
  int compareStored(const uint8_t* a, const uint8_t* b) const {
    int r = lioKeyCmp(int16_t(callerLen), a, b, shape.type);
    if (r != 0 || shape.dups == 0) return r;
    uint32_t sa = get24be(a + callerLen), sb = get24be(b + callerLen);
    return sa > sb ? 1 : (sa < sb ? -1 : 0);
  }

  void entry(int32_t page, int i, const uint8_t* key, int32_t recno) {
    if (havePrev && compareStored(prevKey, key) >= 0)
      problem("page %d entry %d: key not above the key before it", int(page), i);
    // Taken over even after an order problem, so each key is measured against its direct
    // neighbour: 5, 9, 7, 8 reports only the 7.
    std::memcpy(prevKey, key, size_t(shape.storedKeyLen));
    havePrev = true;
    if (recno < 1 || (shape.maxRecno > 0 && recno > shape.maxRecno))
      problem("page %d entry %d: record number %d out of range", int(page), i, int(recno));
    keys += 1;
    if (visit) visit(key, recno);
  }

  // Walks the subtree at `page` in key order; a page that cannot be walked
  // is reported and its subtree left out.
  void walk(int32_t page, int depth, bool isRoot) {
    // Depth counts from 0 and levelBuf holds kMaxDepth pages, so this test must come before the
    // buffer address is formed.
    if (depth >= kMaxDepth) {
      problem("page %d: tree deeper than %d levels", int(page), kMaxDepth);
      return;
    }
    // Must precede the lookup in seen, which has no element for a page outside this range.
    if (page < 1 || page > shape.pageSlots) {
      problem("page %d: out of range (file has %d pages)", int(page), int(shape.pageSlots));
      return;
    }
    if (seen[size_t(page)]) {
      problem("page %d: reached twice", int(page));
      return;
    }
    seen[size_t(page)] = true;
    pages += 1;
    uint8_t* img = levelBuf.data() + size_t(depth) * size_t(pageLen);
    if (!read(page, img)) {
      problem("page %d: cannot be read", int(page));
      return;
    }
    int count = img[kPageCount];
    // Tested before any entry is addressed, since a larger count would lead past the end of the
    // page buffer.
    if (count < 1 || count > kNodeEntries) {
      problem("page %d: entry count %d out of range", int(page), count);
      return;
    }
    if (!isRoot && count < kNodeMin)
      problem("page %d: only %d entries off the root", int(page), count);
    // Position -1 is the leftmost child; position i is the child holding the keys above entry i.
    auto childOf = [&](int i) {
      const int k = shape.storedKeyLen;
      return int32_t(i < 0 ? get24be(img + kPageLeftmost) : get24be(nodEntryAt(img, k, i) + nodChildAt(k)));
    };
    int children = 0;
    // A leaf has no children and an inner page has one more than its entries: with 7 entries, 0 or
    // 8 are accepted and 1 to 7 are reported.
    for (int i = -1; i < count; ++i) children += childOf(i) != 0 ? 1 : 0;
    if (children == 0) {
      if (leafDepth < 0) leafDepth = depth;
      if (leafDepth != depth) problem("page %d: leaf at depth %d, others at %d", int(page), depth, leafDepth);
      for (int i = 0; i < count; ++i) {
        const uint8_t* p = nodEntryAt(img, shape.storedKeyLen, i);
        entry(page, i, p, int32_t(get24be(p + nodRecnoAt(shape.storedKeyLen))));
      }
      return;
    }
    if (children != count + 1) {
      problem("page %d: some children missing in an inner page", int(page));
      return;
    }
    // Leftmost subtree, then each entry followed by its child: this order is what makes the
    // comparison with prevKey valid.
    walk(childOf(-1), depth + 1, false);
    for (int i = 0; i < count; ++i) {
      // The child's walk reuses deeper level buffers only, so img stays valid.
      const uint8_t* p = nodEntryAt(img, shape.storedKeyLen, i);
      entry(page, i, p, int32_t(get24be(p + nodRecnoAt(shape.storedKeyLen))));
      walk(childOf(i), depth + 1, false);
    }
  }

  // Marking each page in seen also ends a looping chain. On a bad link or failed read the walk
  // stops, and the pages counted so far are returned.
  int32_t walkChain() {
    int32_t freePages = 0;
    int32_t n = shape.chainHead;
    std::vector<uint8_t> buf(static_cast<size_t>(pageLen));
    while (n != 0) {
      if (n < 1 || n > shape.pageSlots) {
        problem("free page %d: out of range", int(n));
        break;
      }
      if (seen[size_t(n)]) {
        problem("free page %d: on the chain twice or also in the tree", int(n));
        break;
      }
      seen[size_t(n)] = true;
      if (!read(n, buf.data())) {
        problem("free page %d: cannot be read", int(n));
        break;
      }
      if (!isDeletionMarker(buf.data())) problem("free page %d: no deletion marker", int(n));
      freePages += 1;
      // The link is followed even when the marker is missing; the range and seen tests stop a
      // stray one.
      n = getS32(buf.data() + kFreeLinkOffset);
    }
    return freePages;
  }
};

}  // namespace

bool checkIndexTree(const IndexShape& shape, const PageReader& read, std::vector<std::string>& problems,
                    IndexStats* stats, const EntryVisitor& visit) {
  // Comes first because this length sizes the page buffers and bounds the copy into prevKey.
  if (shape.storedKeyLen < 1 || shape.storedKeyLen > kMaxStoredKey) {
    problems.emplace_back("stored key length out of range");
    if (stats != nullptr) *stats = IndexStats{0, 0, 0, 0, 1};
    return false;
  }
  Walker w{shape, read, problems, visit, lioPageLen(shape.storedKeyLen),
           callerKeyLen(shape.storedKeyLen, shape.dups != 0), {}, {}};
  if (w.callerLen < 1) {
    problems.emplace_back("stored key length too short for duplicates");
    if (stats != nullptr) *stats = IndexStats{0, 0, 0, 0, 1};
    return false;
  }
  int32_t slots = shape.pageSlots < 0 ? 0 : shape.pageSlots;
  w.seen.assign(size_t(slots) + 1, false);
  w.levelBuf.assign(size_t(kMaxDepth) * size_t(w.pageLen), 0);
  // Root 0 means an empty tree: nothing is walked, and the header must then show 0 keys and 0
  // pages in use.
  if (shape.root != 0) w.walk(shape.root, 0, true);
  if (w.keys != shape.keyCount) w.problem("key count %d in the header, %d in the tree", int(shape.keyCount), int(w.keys));
  if (w.pages != shape.pagesInUse)
    w.problem("pages in use %d in the header, %d in the tree", int(shape.pagesInUse), int(w.pages));
  int32_t freePages = w.walkChain();
  // Finds pages that belong to neither: 7 in the tree and 2 free in a file of 10 leaves one
  // unaccounted for.
  if (w.pages + freePages != slots)
    w.problem("%d pages in the tree and %d free, but the file has %d", int(w.pages), int(freePages), int(slots));
  if (stats != nullptr) {
    stats->keys = w.keys;
    stats->pages = w.pages;
    stats->levels = w.leafDepth + 1;
    stats->freePages = freePages;
    stats->problemCount = w.problemCount;
  }
  return w.ok;
}

bool checkIndexFile(int16_t slot, std::vector<std::string>& problems, IndexStats* stats, const EntryVisitor& visit) {
  FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr || h->type == kDataType) {
    problems.emplace_back("not an open index file");
    return false;
  }
  // Pages are read whole into buffers of the length the stored key length
  // gives: any other page length would overrun them.
  if (h->size >= 1 && h->size <= kMaxStoredKey && h->slotLen != lioPageLen(h->size)) {
    char text[96];
    std::snprintf(text, sizeof text, "page length %d does not fit stored key length %d (%d expected)",
                  int(h->slotLen), int(h->size), lioPageLen(h->size));
    problems.emplace_back(text);
    if (stats != nullptr) *stats = IndexStats{0, 0, 0, 0, 1};
    return false;
  }
  // Pages written so far may still be in the cache: they go to disk first,
  // and the walk reads every page from the file with lioRead.
  if (lioFlushPages() != 0) {
    problems.emplace_back("cached pages cannot be written back");
    return false;
  }
  struct stat st {};
  if (::fstat(h->descriptor, &st) != 0 || h->slotLen <= 0) {
    problems.emplace_back("file size unknown");
    return false;
  }
  // The division drops a partial page at the end of the file. The final 0 turns the upper limit on
  // record numbers off.
  IndexShape shape{h->size, h->type, h->dups, h->root, h->keyCount, h->inUse, h->chainHead,
                   int32_t((st.st_size - kHeaderSize) / h->slotLen), 0};
  PageReader reader = [slot](int32_t page, uint8_t* buf) { return lioRead(slot, page, buf) > 0; };
  return checkIndexTree(shape, reader, problems, stats, visit);
}

}  // namespace isam
