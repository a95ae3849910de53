// search.cpp — placing and moving the cursor of an index.
//
// Every index carries one cursor in its header:
//   offset  width   field
//   28      16      depth: pages on the path, 1..10 once positioned
//   30      10x32   path: page numbers from the root (path[0]) down
//   70      21      current key: the stored key under the cursor, sequence
//                   suffix included in an index with duplicates
// The last page of the path is the node that holds the current key or, after
// a search that did not find its key, the leaf where that key would go. The
// cursor is written with the header, so it is still there after a close and
// reopen; a process positions it (find, seek, first, last) before it moves it.
//
// Every operation returns the record number filed under the entry where the
// cursor ends, 0 for an empty index (cursor untouched) and -1 when a page
// cannot be had or the tree is damaged: a page number out of the file, a node
// without entries, or a walk deeper than the 10 pages of the path. Failed
// operations release the page stack too.
#include <cstring>

#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// An index header whose stored key length the cursor's key field and the
// page buffers can hold.
bool keyShapeValid(int16_t slot) { return nodKeyLenValid(*lioHeaderOf(slot)); }

// A page of the tree read in place, in its cached image: valid until the
// next page of the cache is taken, which is why a walk holds one at a time.
struct PageView {
  const uint8_t* img = nullptr;
  int k = 0;  // stored key length
  int count() const { return img[kPageCount]; }
  int32_t leftmost() const { return int32_t(lioGet3(img + kPageLeftmost)); }
  const uint8_t* key(int i) const { return nodEntryAt(img, k, i); }
  int32_t child(int i) const { return int32_t(lioGet3(key(i) + nodChildAt(k))); }
  int32_t recno(int i) const { return int32_t(lioGet3(key(i) + nodRecnoAt(k))); }
};

// Views the page at the end of the cursor path after checking that the
// path and its last page can be followed.
int16_t pathEndView(int16_t slot, const FILEHDR& h, PageView& node) {
  if (h.depth < 1 || h.depth > kMaxDepth) return -1;
  const int32_t page = h.path[h.depth - 1];
  if (!nodPageValid(slot, page)) return -1;
  node.img = nodPageImage(slot, page, node.k);
  return node.img == nullptr ? int16_t(-1) : int16_t(0);
}

// Appends `page` to the cursor path and views it; -1 when the path is full,
// the page is out of the file or holds no entry.
int16_t pushAndView(int16_t slot, FILEHDR& h, int32_t page, PageView& node) {
  if (h.depth < 0 || h.depth >= kMaxDepth) return -1;
  if (!nodPageValid(slot, page)) return -1;
  node.img = nodPageImage(slot, page, node.k);
  if (node.img == nullptr) return -1;
  h.path[h.depth++] = page;
  return 0;
}

// Makes entry i of a page current: the current key takes its stored key and
// `out` its caller's part. Releases the page stack and answers its record
// number.
int32_t takeViewEntry(int16_t slot, FILEHDR& h, const PageView& node, int i, void* out) {
  std::memcpy(h.curKey, node.key(i), size_t(h.size));
  std::memcpy(out, node.key(i), size_t(lioKeyLen(slot)));
  const int32_t recno = node.recno(i);
  nodFreeAll();
  return recno;
}

// Descends from `page` along the leftmost children to a leaf and makes its
// first entry current (found, current key, out). Page 0 is an empty subtree.
int16_t nodLeftmost(int16_t slot, int32_t page, void* out) {
  FILEHDR& h = *lioHeaderOf(slot);
  PageView node;
  while (page != 0) {
    if (pushAndView(slot, h, page, node) < 0) return -1;
    if (node.leftmost() == 0) {
      nodWork.found = takeViewEntry(slot, h, node, 0, out);
      return 0;
    }
    page = node.leftmost();
  }
  return 0;
}

// The mirror image: along the children of the last entries to a leaf, whose
// last entry becomes current.
int16_t nodRightmost(int16_t slot, int32_t page, void* out) {
  FILEHDR& h = *lioHeaderOf(slot);
  PageView node;
  while (page != 0) {
    if (pushAndView(slot, h, page, node) < 0) return -1;
    const int last = node.count() - 1;
    if (node.child(last) == 0) {
      nodWork.found = takeViewEntry(slot, h, node, last, out);
      return 0;
    }
    page = node.child(last);
  }
  return 0;
}

// Clears the cursor for a walk to one end of the tree.
void clearCursor(FILEHDR& h) {
  std::memset(h.path, 0, sizeof h.path);
  std::memset(h.curKey, 0, size_t(h.size));
  h.depth = 0;
  nodWork.found = 0;
}

// The entry at one end of the tree, reached by `descend` (nodLeftmost or
// nodRightmost) from the root, with the cursor on it.
int32_t endEntry(int16_t slot, void* out, int16_t (*descend)(int16_t, int32_t, void*)) {
  if (lioEmpty(slot)) return 0;
  if (!keyShapeValid(slot)) return nodFailed();
  FILEHDR& h = *lioHeaderOf(slot);
  if (!nodPageValid(slot, h.root)) return nodFailed();  // keys but no root page: damaged
  clearCursor(h);
  if (descend(slot, h.root, out) < 0) return nodFailed();
  nodFreeAll();
  return nodWork.found;
}

}  // namespace

int32_t lioFirst(int16_t slot, void* out) { return endEntry(slot, out, nodLeftmost); }

int32_t lioLast(int16_t slot, void* out) { return endEntry(slot, out, nodRightmost); }

namespace {

// From the end of a node on the cursor path (its last entry going forward,
// its first going back), climbs until an ancestor holds an entry beyond the
// current key: the first greater one forward, the last smaller one back.
// When none does, the current key was the tree's last (first) and the
// cursor stays on that entry.
int32_t climb(int16_t slot, FILEHDR& h, PageView& node, HeldCompare compare, bool forward, void* out) {
  for (;;) {
    --h.depth;
    if (h.depth <= 0) {
      const int32_t r = forward ? lioLast(slot, out) : lioFirst(slot, out);
      return r < 0 ? -1 : r;
    }
    if (pathEndView(slot, h, node) < 0) return nodFailed();
    const int n = node.count();
    for (int k = 0; k < n; ++k) {
      const int i = forward ? k : n - 1 - k;
      const int16_t c = compare(h, node.key(i), h.curKey);
      if (forward ? c > 0 : c < 0) return takeViewEntry(slot, h, node, i, out);
    }
  }
}

// The node at the end of the cursor path, for a step from the cursor, in
// `node`: 1; 0 for an empty index; -1 when the index is damaged or the page
// cannot be read.
int32_t cursorNode(int16_t slot, PageView& node) {
  if (lioEmpty(slot)) return 0;
  if (!keyShapeValid(slot)) return nodFailed();
  if (pathEndView(slot, *lioHeaderOf(slot), node) < 0) return nodFailed();
  return 1;
}

}  // namespace

int32_t lioNext(int16_t slot, void* out) {
  PageView node;
  if (const int32_t r = cursorNode(slot, node); r <= 0) return r;
  FILEHDR& h = *lioHeaderOf(slot);
  const HeldCompare compare = nodHeldCompareFor(h);

  // s: the last entry not greater than the current key, -1 if none; found
  // from the end, which a page in any order answers alike.
  int s = node.count() - 1;
  while (s >= 0 && compare(h, node.key(s), h.curKey) > 0) --s;

  if (s >= 0 && node.child(s) != 0) {
    // The current key sits in an inner node: the next key is the leftmost
    // one of the subtree after it.
    int32_t page = node.child(s);
    for (;;) {
      if (pushAndView(slot, h, page, node) < 0) return nodFailed();
      if (node.leftmost() == 0) break;
      page = node.leftmost();
    }
    return takeViewEntry(slot, h, node, 0, out);
  }
  if (s < node.count() - 1) return takeViewEntry(slot, h, node, s + 1, out);

  // The end of this node: climb until an ancestor holds a greater key.
  return climb(slot, h, node, compare, true, out);
}

int32_t lioPrev(int16_t slot, void* out) {
  PageView node;
  if (const int32_t r = cursorNode(slot, node); r <= 0) return r;
  FILEHDR& h = *lioHeaderOf(slot);
  const HeldCompare compare = nodHeldCompareFor(h);

  // s: the first entry not less than the current key, count if none.
  int s = node.count();
  for (int i = 0; i < node.count(); ++i) {
    if (compare(h, node.key(i), h.curKey) >= 0) {
      s = i;
      break;
    }
  }

  if (s < node.count() && node.child(s) != 0) {
    // An inner node: the previous key is the rightmost one of the subtree
    // before entry s.
    int32_t page = s == 0 ? node.leftmost() : node.child(s - 1);
    for (;;) {
      if (pushAndView(slot, h, page, node) < 0) return nodFailed();
      const int32_t child = node.child(node.count() - 1);
      if (child == 0) break;
      page = child;
    }
    return takeViewEntry(slot, h, node, node.count() - 1, out);
  }
  if (s > 0) return takeViewEntry(slot, h, node, s - 1, out);

  // The start of this node: climb until an ancestor holds a smaller key.
  return climb(slot, h, node, compare, false, out);
}

int32_t lioFind(int16_t slot, const void* key) {
  if (lioEmpty(slot)) return 0;
  if (!keyShapeValid(slot)) return nodFailed();
  nodWork.insertMode = 0;
  const int32_t r = lioSearch(slot, key, 0);
  if (r < 0) return nodFailed();
  if (r > 0) return r;  // with duplicates: the group's entry with sequence number 0
  if (!lioDups(slot)) return 0;

  // With duplicates the group may start above sequence number 0 (its first
  // entries were deleted); the cursor then stands just before it.
  uint8_t work[kMaxStoredKey + 1] = {};
  const int32_t next = lioNext(slot, work);
  if (next < 0) return nodFailed();
  const FILEHDR& h = *lioHeaderOf(slot);
  if (lioKeyCmp(lioKeyLen(slot), key, work, h.type) == 0) return next;
  return 0;
}

int32_t lioSeek(int16_t slot, const void* key, void* out) {
  if (lioEmpty(slot)) return 0;
  if (!keyShapeValid(slot)) return nodFailed();
  nodWork.insertMode = 0;
  if (lioSearch(slot, key, 0) < 0) return nodFailed();

  FILEHDR& h = *lioHeaderOf(slot);
  const int16_t len = lioKeyLen(slot);
  PageView node;
  // From the node where the search ended up through its ancestors: the first
  // entry whose caller's part is not less than the key.
  while (h.depth > 0) {
    if (pathEndView(slot, h, node) < 0) return nodFailed();
    for (int i = 0; i < node.count(); ++i) {
      if (lioKeyCmp(len, key, node.key(i), h.type) <= 0) return takeViewEntry(slot, h, node, i, out);
    }
    --h.depth;
  }
  // Every key is less than the search key.
  const int32_t r = lioLast(slot, out);
  return r < 0 ? -1 : r;
}

int32_t lioFindRec(int16_t slot, const void* key, int32_t recno) {
  int32_t r = lioFind(slot, key);
  if (r <= 0) return 0;
  if (!lioDups(slot)) return r == recno ? recno : 0;

  // Walk the group of equal keys in insertion order. A sound walk ends at the
  // group's end; the key count bounds it in a damaged tree.
  const FILEHDR& h = *lioHeaderOf(slot);
  const int16_t len = lioKeyLen(slot);
  uint8_t work[kMaxStoredKey + 1] = {};
  for (int32_t steps = 0; r != recno; ++steps) {
    if (steps > h.keyCount) return 0;
    const int32_t prev = r;
    r = lioNext(slot, work);
    if (r < 0) return 0;
    if (lioKeyCmp(len, key, work, h.type) != 0) return 0;
    if (r == prev) return 0;  // stayed on the last entry
  }
  return recno;
}

}  // namespace isam
