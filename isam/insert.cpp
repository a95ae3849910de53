// insert.cpp — the common descent and B-tree insertion.
//
// The descent compares in insert mode, in which the key order gives a key
// equal to one already held the next sequence number (key_order.cpp).
#include <cstring>

#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// The descent from `page`. Its NODE is either at hand (`decoded`) or taken
// from the page image: the search reads the image, and the page is decoded
// only when an entry must go into it, which most insertions need only at
// the leaf.
int16_t descend(int16_t slot, NODE& node, bool decoded, NODEENT& up, int32_t page) {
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
  int16_t c = 0;
  int32_t child = 0;
  int32_t recno = 0;
  if (decoded) {
    c = nodHalve(slot, node, mid, hi);
    recno = node.ent[mid].recno;
    child = hi == -1 ? node.leftmost : node.ent[hi].child;
  } else {
    int keyLen = 0;
    const uint8_t* img = nodPageImage(slot, page, keyLen);
    if (img == nullptr) return -1;
    c = nodHalvePage(slot, img, keyLen, mid, hi);
    const auto entry = [&](int i) { return img + 4 + i * (keyLen + 6); };
    recno = int32_t(lioGet3(entry(mid) + keyLen + 3));
    child = int32_t(hi == -1 ? lioGet3(img + 1) : lioGet3(entry(hi) + keyLen));
  }
  if (c == 0) {
    nodWork.found = recno;
    std::memcpy(h->curKey, nodWork.searchKey, size_t(k));
    nodWork.pending = 0;
    return 0;
  }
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
  }
  if (descend(slot, local, false, entry, child) != 0) return -1;
  if (nodWork.pending != 0 && nodWork.insertMode != 0) {
    // The image read for the search may have left the cache below: the
    // page is read again, from the cache or the file, which still hold
    // what the search saw.
    if (!decoded && nodRead(slot, page, node) != 0) return -1;
    if (nodInsertAt(slot, node, entry, hi, up) != 0) return -1;
    if (nodWrite(slot, page, node) != 0) return -1;
  }
  if (nodWork.insertMode == 0) nodWork.pending = 0;
  return 0;
}

}  // namespace

int16_t nodDescend(int16_t slot, NODE& node, NODEENT& up, int32_t page) {
  return descend(slot, node, true, up, page);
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
  if (h == nullptr || !nodKeyLenValid(*h)) return -1;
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
