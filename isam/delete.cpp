// delete.cpp — removing one entry from an index while keeping the B-tree's
// shape.
//
// Every node but the root holds 7 to 14 entries. An entry removed from an
// inner node is replaced by its in-order predecessor (the greatest key of its
// left subtree). A node that drops to 6 entries takes entries from a sibling
// (the right one whenever there is one) or, when that sibling holds only 7,
// is merged with it into one node of 14 and the emptied page goes onto the
// index's deletion chain. When the root loses its last entry its only child
// becomes the root and the tree is one level lower; when the last key goes,
// the root page is freed and the header's root becomes 0.
//
// Within this file the work area's pending flag means: the node just changed
// now holds fewer than 7 entries.
//
// The page stack holds one node per level on the way down (to the entry and
// on to its predecessor) and one sibling per rebalanced level; a node that
// drops below 7 is passed up to its parent's rebalancing as it is, not read a
// second time. Damage ends the operation with -1: a page number outside the
// file, a node without entries, or a path longer than the cursor's 10 pages.
#include <cstring>

#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// Copies the entries from..to-1 of a node one place down.
void shiftDown(int16_t slot, NODE& n, int from, int to) {
  for (int i = from; i < to; ++i) nodCopy(slot, n.ent[i - 1], n.ent[i]);
}

// Reads a page that the tree points to, refusing page numbers outside the
// file and nodes without entries.
int16_t readChild(int16_t slot, int32_t page, NODE& node) {
  if (!nodPageValid(slot, page)) return -1;
  if (nodRead(slot, page, node) < 0) return -1;
  return node.count < 1 ? int16_t(-1) : int16_t(0);
}

// The child of P at position c (c = -1: the leftmost child, otherwise entry
// c's child) lives at page b and, as node A, has just dropped below 7 entries
// (6 in a sound tree). Borrow from the right sibling when there is one, else
// from the left one; merge when the sibling has no entry to spare. The counts
// below are those of the nodes as read, so a damaged count cannot make a
// node overflow.
int16_t nodRebalance(int16_t slot, NODE& P, int32_t b, int c, NODE& A) {
  const int a = A.count;
  NODE B;
  if (c + 1 < P.count) {
    // Right sibling: separator P.ent[k], sibling page R.
    const int k = c + 1;
    const int32_t R = P.ent[k].child;
    if (readChild(slot, R, B) < 0) return -1;
    const int m = B.count;
    const int d = (m - a) / 2;
    nodCopy(slot, A.ent[a], P.ent[k]);
    A.ent[a].child = B.leftmost;
    if (d > 0) {
      // Borrow: the separator and d - 1 entries of B come down into A, B's
      // entry d - 1 goes up as the new separator.
      for (int i = 0; i < d - 1; ++i) nodCopy(slot, A.ent[a + 1 + i], B.ent[i]);
      nodCopy(slot, P.ent[k], B.ent[d - 1]);
      P.ent[k].child = R;
      B.leftmost = B.ent[d - 1].child;
      for (int i = d; i < m; ++i) nodCopy(slot, B.ent[i - d], B.ent[i]);
      B.count = int16_t(m - d);
      A.count = int16_t(a + d);
      nodWork.pending = 0;
      if (nodWrite(slot, R, B) < 0) return -1;
      return nodWrite(slot, b, A) < 0 ? int16_t(-1) : int16_t(0);
    }
    // Merge: A, the separator and B become one node at page b.
    for (int i = 0; i < m; ++i) nodCopy(slot, A.ent[a + 1 + i], B.ent[i]);
    shiftDown(slot, P, k + 1, P.count);
    P.count = int16_t(P.count - 1);
    A.count = int16_t(a + 1 + m);
    if (lioFree(slot, R) < 0) return -1;
    nodWork.pending = P.count < kNodeMin;
    return nodWrite(slot, b, A) < 0 ? int16_t(-1) : int16_t(0);
  }

  // A is P's last child: separator P.ent[c], left sibling page L.
  if (c < 0) return -1;
  const int32_t L = c == 0 ? P.leftmost : P.ent[c - 1].child;
  if (readChild(slot, L, B) < 0) return -1;
  const int m = B.count;
  const int d = (m - a) / 2;
  if (d > 0) {
    // Borrow: A's entries move up by d places; the separator and the last
    // d - 1 entries of B come in front, B's entry m - d goes up.
    for (int i = a - 1; i >= 0; --i) nodCopy(slot, A.ent[i + d], A.ent[i]);
    nodCopy(slot, A.ent[d - 1], P.ent[c]);
    A.ent[d - 1].child = A.leftmost;
    for (int i = 0; i < d - 1; ++i) nodCopy(slot, A.ent[i], B.ent[m - d + 1 + i]);
    A.leftmost = B.ent[m - d].child;
    nodCopy(slot, P.ent[c], B.ent[m - d]);
    P.ent[c].child = b;
    B.count = int16_t(m - d);
    A.count = int16_t(a + d);
    nodWork.pending = 0;
    if (nodWrite(slot, b, A) < 0) return -1;
    return nodWrite(slot, L, B) < 0 ? int16_t(-1) : int16_t(0);
  }
  // Merge into the left sibling: B, the separator and A at page L.
  nodCopy(slot, B.ent[m], P.ent[c]);
  B.ent[m].child = A.leftmost;
  for (int i = 0; i < a; ++i) nodCopy(slot, B.ent[m + 1 + i], A.ent[i]);
  B.count = int16_t(m + 1 + a);
  P.count = int16_t(P.count - 1);  // the separator was P's last entry
  if (lioFree(slot, b) < 0) return -1;
  nodWork.pending = P.count < kNodeMin;
  return nodWrite(slot, L, B) < 0 ? int16_t(-1) : int16_t(0);
}

// Replaces P's entry k with the greatest key of the subtree at page q, which
// is read into N (the caller rebalances with it when it drops below 7).
// depth: the level of page q, the root being level 1.
int16_t nodTakePred(int16_t slot, int32_t q, NODE& P, int k, NODE& N, int depth) {
  if (depth > kMaxDepth) return -1;
  if (readChild(slot, q, N) < 0) return -1;
  const int32_t child = N.ent[N.count - 1].child;
  if (child != 0) {
    NODE sub;
    if (nodTakePred(slot, child, P, k, sub, depth + 1) < 0) return -1;
    if (!nodWork.pending) return 0;
    if (nodRebalance(slot, N, child, N.count - 1, sub) < 0) return -1;
    return nodWrite(slot, q, N) < 0 ? int16_t(-1) : int16_t(0);
  }
  // N is the leaf holding the predecessor: its last entry takes P's place,
  // keeping P's child.
  N.count = int16_t(N.count - 1);
  N.ent[N.count].child = P.ent[k].child;
  nodCopy(slot, P.ent[k], N.ent[N.count]);
  nodWork.pending = N.count < kNodeMin;
  return nodWrite(slot, q, N) < 0 ? int16_t(-1) : int16_t(0);
}

// Removes the entry equal to the search key from the subtree of node (at
// page, level depth). Sets found and lowers the key count when it is there.
int16_t nodRemove(int16_t slot, NODE& node, int32_t page, int depth) {
  if (page == 0) {
    nodWork.pending = 0;
    return 0;
  }
  if (node.count < 1) return -1;

  // Halving search as in the insertion's descent: hi ends on the last entry
  // less than the search key (-1 when there is none).
  int mid = 0, hi = 0;
  const int16_t c = nodHalve(slot, node, mid, hi);
  const int32_t child = hi == -1 ? node.leftmost : node.ent[hi].child;

  if (c != 0) {
    if (child == 0) {  // below a leaf: the key is not in the tree
      nodWork.pending = 0;
      return 0;
    }
    if (depth >= kMaxDepth) return -1;
    NODE sub;
    if (readChild(slot, child, sub) < 0) return -1;
    if (nodRemove(slot, sub, child, depth + 1) < 0) return -1;
    if (!nodWork.pending) return 0;
    if (nodRebalance(slot, node, child, hi, sub) < 0) return -1;
    return nodWrite(slot, page, node) < 0 ? int16_t(-1) : int16_t(0);
  }

  // The key is entry mid; child is its left subtree.
  FILEHDR& h = *lioHeaderOf(slot);
  nodWork.found = node.ent[mid].recno;
  h.keyCount = int32_t(uint32_t(h.keyCount) - 1);  // modulo 2^32 in a damaged header
  if (child == 0) {
    node.count = int16_t(node.count - 1);
    nodWork.pending = node.count < kNodeMin;
    shiftDown(slot, node, mid + 1, node.count + 1);
    return nodWrite(slot, page, node) < 0 ? int16_t(-1) : int16_t(0);
  }
  NODE sub;
  if (nodTakePred(slot, child, node, mid, sub, depth + 1) < 0) return -1;
  if (nodWork.pending && nodRebalance(slot, node, child, hi, sub) < 0) return -1;
  return nodWrite(slot, page, node) < 0 ? int16_t(-1) : int16_t(0);
}

}  // namespace

// Key null removes the entry under the cursor (the current key, sequence
// suffix included). A key given is looked up with lioFind, whose search uses
// sequence number 0; the entry removed is the one equal to that search key.
// So in an index with duplicates whose group of equal keys has no entry with
// sequence number 0 left, nothing is removed and the answer is 0.
int32_t lioDelete(int16_t slot, const void* key) {
  if (lioEmpty(slot)) return 0;
  nodWork.found = 0;
  nodWork.insertMode = 0;
  FILEHDR& h = *lioHeaderOf(slot);
  const int k = h.size;
  // A stored key length the key buffers cannot hold: a damaged header.
  if (!nodKeyLenValid(h)) return nodFailed();

  if (key != nullptr) {
    const int32_t r = lioFind(slot, key);
    if (r <= 0) return r;
    std::memcpy(nodWork.searchKey, key, size_t(k));
    if (lioDups(slot)) std::memset(nodWork.searchKey + k - kKeySuffixLen, 0, kKeySuffixLen);
  } else {
    std::memcpy(nodWork.searchKey, h.curKey, size_t(k));
  }

  std::memset(h.path, 0, sizeof h.path);
  h.depth = 0;

  const int32_t rootPage = h.root;
  if (!nodPageValid(slot, rootPage)) return nodFailed();
  if (nodRead(slot, rootPage, nodWork.root) < 0) return nodFailed();
  nodWork.found = 0;
  nodWork.pending = 0;
  // Once the key count has gone down, pages have changed: a failure from
  // there on leaves a tree that no undo can restore, and fails the file.
  const int32_t keysBefore = h.keyCount;
  const auto broken = [&]() {
    if (h.keyCount != keysBefore) lioSetFailed(slot);
    return nodFailed();
  };
  if (nodRemove(slot, nodWork.root, rootPage, 1) < 0) return broken();

  if (nodWork.pending) {
    if (nodWork.root.count == 0) {
      // The root emptied: its only child (0 for a leaf) is the new root.
      h.root = nodWork.root.leftmost;
      if (lioFree(slot, rootPage) < 0) return broken();
    } else if (nodWrite(slot, rootPage, nodWork.root) < 0) {
      return broken();
    }
  }
  nodFreeAll();
  return nodWork.found;
}

}  // namespace isam
