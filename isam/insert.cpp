// insert.cpp — key order, the common descent and B-tree insertion.
//
// Key types (low 4 bits of the index's type word):
//   1      text, case-insensitive (a-z as A-Z), ends at a common terminator
//   3      16-bit integer, by the sign of the 16-bit difference
//   4, 9   unsigned 32-bit integer
//   8      unsigned 16-bit integer
//   other  text, byte by byte, case-sensitive
// In an index with duplicates the stored key is the caller's key followed by
// a 3-byte sequence number (most significant first): the first of a group of
// equal keys gets 0, every later one the header's counter increased by 1, so
// equal keys stay in insertion order and stored keys are distinct.
#include <cstring>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

inline uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c; }

int32_t suffixOf(const uint8_t* key, int callerLen) { return int32_t(get24be(key + callerLen)); }

}  // namespace

int16_t lioKeyCmp(int16_t len, const void* a, const void* b, int16_t type) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // A number is read only from a key as long as the number: a damaged
  // catalog may give a numeric type to a shorter key, which is then
  // compared byte by byte and never read past its end.
  const int width = (type & 15) == 3 || (type & 15) == 8 ? 2 : ((type & 15) == 4 || (type & 15) == 9 ? 4 : 0);
  switch (len >= width ? (type & 15) : 0) {
    case 3:
      return int16_t(uint16_t(get16(x) - get16(y)));
    case 4:
    case 9: {
      uint32_t u = get32(x), v = get32(y);
      return u > v ? 1 : (u < v ? -1 : 0);
    }
    case 8: {
      uint16_t u = get16(x), v = get16(y);
      return u > v ? 1 : (u < v ? -1 : 0);
    }
    default: {
      // Texts end at their terminator or after len bytes; nothing past either
      // is read, and past a terminator a text reads as zeros.
      bool fold = (type & 15) == 1;
      bool endX = false, endY = false;
      for (int i = 0; i < len; ++i) {
        uint8_t cx = endX ? 0 : x[i];
        uint8_t cy = endY ? 0 : y[i];
        if (cx == 0) endX = true;
        if (cy == 0) endY = true;
        if (fold) {
          cx = upper(cx);
          cy = upper(cy);
        }
        if (cx != cy) return cx > cy ? 1 : -1;
        if (cx == 0 && fold) return 0;
      }
      return 0;
    }
  }
}

int16_t nodCompare(int16_t slot, uint8_t* k1, const uint8_t* k2) {
  FILEHDR* h = lioHeaderOf(slot);
  int16_t callerLen = lioKeyLen(slot);
  int16_t r = lioKeyCmp(callerLen, k1, k2, h->type);
  if (h->dups == 0 || r != 0) return r;
  if (nodWork.insertMode != 0 && suffixOf(k1, callerLen) == 0) {
    // The counter's low 24 bits are the suffix; 0 belongs to a group's first
    // key, so the wrap skips it. Counted modulo 2^32, so that the counter of
    // a damaged header stays defined.
    uint32_t next = uint32_t(h->sequence) + 1;
    if ((next & 0xFFFFFFu) == 0) next += 1;
    h->sequence = int32_t(next);
    put24be(k1 + callerLen, next & 0xFFFFFFu);
    return 1;
  }
  int32_t s1 = suffixOf(k1, callerLen), s2 = suffixOf(k2, callerLen);
  return s1 > s2 ? 1 : (s1 < s2 ? -1 : 0);
}

int16_t nodHalve(int16_t slot, NODE& node, int& mid, int& hi) {
  int lo = 0;
  hi = node.count - 1;
  mid = 0;
  int16_t c = 0;
  do {
    mid = (lo + hi) / 2;
    c = nodCompare(slot, nodWork.searchKey, node.ent[mid].key);
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  } while (hi >= lo);
  return c;
}

int16_t nodDescend(int16_t slot, NODE& node, NODEENT& up, int32_t page) {
  FILEHDR* h = lioHeaderOf(slot);
  const int k = h->size;
  if (page == 0) {
    nodWork.pending = 1;
    std::memcpy(h->curKey, nodWork.searchKey, size_t(k));
    std::memcpy(up.key, nodWork.searchKey, size_t(k));
    up.child = 0;
    up.recno = nodWork.insertRecno;
    if (nodWork.insertMode != 0) {
      h->keyCount = int32_t(uint32_t(h->keyCount) + 1);  // modulo 2^32 in a damaged header
      nodWork.found = nodWork.insertRecno;
    }
    return 0;
  }
  int mid = 0, hi = 0;
  const int16_t c = nodHalve(slot, node, mid, hi);
  if (c == 0) {
    nodWork.found = node.ent[mid].recno;
    std::memcpy(h->curKey, nodWork.searchKey, size_t(k));
    nodWork.pending = 0;
    return 0;
  }
  int32_t child = hi == -1 ? node.leftmost : node.ent[hi].child;
  NODE local;
  uint8_t localKey[kMaxStoredKey + 1] = {};
  NODEENT entry{localKey, 0, 0};
  if (child != 0) {
    // An insertion may split every page on its path and add a new root:
    // 2 * depth + 1 node buffers of the page stack. Only a damaged tree has a
    // path longer than that allows (a sound one of 16,777,215 keys has at
    // most 8 levels); it fails here instead of exhausting the page stack.
    const int maxDepth = nodWork.insertMode != 0 ? (kPageStackSlots - 1) / 2 : kMaxDepth;
    if (h->depth >= maxDepth || !nodPageValid(slot, child)) return -1;
    h->path[h->depth] = child;
    h->depth += 1;
    if (nodRead(slot, child, local) != 0) return -1;
  }
  if (nodDescend(slot, local, entry, child) != 0) return -1;
  if (nodWork.pending != 0 && nodWork.insertMode != 0) {
    if (nodInsertAt(slot, node, entry, hi, up) != 0) return -1;
    if (nodWrite(slot, page, node) != 0) return -1;
  }
  if (nodWork.insertMode == 0) nodWork.pending = 0;
  return 0;
}

int16_t nodInsertAt(int16_t slot, NODE& node, const NODEENT& e, int p, NODEENT& up) {
  const int n = node.count;
  if (n < kNodeEntries) {
    node.count = int16_t(n + 1);
    nodWork.pending = 0;
    for (int i = n - 1; i >= p + 1; --i) nodCopy(slot, node.ent[i + 1], node.ent[i]);
    nodCopy(slot, node.ent[p + 1], e);
    return 0;
  }
  // Split: of the 15 entries in order the 8th goes up, 7 stay, 7 move to a
  // new right sibling.
  NODE right;
  int32_t rightPage = nodNew(slot, right);
  if (rightPage < 0) return -1;
  if (p < 6) {
    nodCopy(slot, up, node.ent[6]);
    for (int i = 5; i >= p + 1; --i) nodCopy(slot, node.ent[i + 1], node.ent[i]);
    nodCopy(slot, node.ent[p + 1], e);
    for (int i = 0; i < 7; ++i) nodCopy(slot, right.ent[i], node.ent[7 + i]);
  } else if (p == 6) {
    nodCopy(slot, up, e);
    for (int i = 0; i < 7; ++i) nodCopy(slot, right.ent[i], node.ent[7 + i]);
  } else {
    nodCopy(slot, up, node.ent[7]);
    for (int i = 0; i <= p - 8; ++i) nodCopy(slot, right.ent[i], node.ent[8 + i]);
    nodCopy(slot, right.ent[p - 7], e);
    for (int i = p - 6; i <= 6; ++i) nodCopy(slot, right.ent[i], node.ent[i + 7]);
  }
  node.count = 7;
  right.count = 7;
  right.leftmost = up.child;
  up.child = rightPage;
  return nodWrite(slot, rightPage, right);
}

int32_t lioSearch(int16_t slot, const void* key, int32_t recno) {
  FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr || h->type == kDataType || h->size < 1 || h->size > kMaxStoredKey) return -1;
  if (h->dups != 0 && h->size < 4) return -1;  // no room for a caller's key and its suffix
  const int k = h->size;
  nodWork.found = 0;
  nodWork.pending = 0;
  std::memcpy(nodWork.searchKey, key, size_t(k));
  if (h->dups != 0) std::memset(nodWork.searchKey + k - 3, 0, 3);
  nodWork.insertRecno = recno;
  std::memset(h->path, 0, sizeof h->path);
  std::memset(h->curKey, 0, sizeof h->curKey);
  h->path[0] = h->root;
  h->depth = 1;
  const bool hadPages = h->inUse != 0;
  if (hadPages) {
    if (nodRead(slot, h->root, nodWork.root) != 0) {
      nodFreeAll();
      return -1;
    }
  } else if (h->root != 0) {
    return -1;  // a root page in an index without pages: damaged header
  }
  if (nodDescend(slot, nodWork.root, nodWork.promoted, h->root) != 0) {
    nodFreeAll();
    return -1;
  }
  if (nodWork.pending != 0 && nodWork.insertMode != 0) {
    int32_t oldRoot = h->root;
    if (hadPages && nodWrite(slot, oldRoot, nodWork.root) != 0) {
      nodFreeAll();
      return -1;
    }
    int32_t newRoot = nodNew(slot, nodWork.root);
    if (newRoot < 0) {
      nodFreeAll();
      return -1;
    }
    h->root = newRoot;
    nodWork.root.count = 1;
    nodWork.root.leftmost = oldRoot;
    nodCopy(slot, nodWork.root.ent[0], nodWork.promoted);
    if (nodWrite(slot, newRoot, nodWork.root) != 0) {
      nodFreeAll();
      return -1;
    }
  }
  nodWork.pending = 0;
  nodFreeAll();
  return nodWork.found;
}

int32_t lioInsert(int16_t slot, const void* key, int32_t recno) {
  // Pages hold record numbers in 3 bytes: a larger one would come back wrapped.
  if (recno < 1 || recno > kMaxSlotNumber) return -1;
  nodWork.insertMode = 1;
  lioPageAllocated = 0;
  int32_t r = lioSearch(slot, key, recno);
  nodWork.insertMode = 0;
  if (r == -1) return -1;
  if (lioPageAllocated != 0 && lioSearch(slot, key, 0) == -1) return -1;
  return r;
}

}  // namespace isam
