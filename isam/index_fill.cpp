// index_fill.cpp — an empty index filled with keys given in order, page for
// page as lioInsertKey fills it one key after another, without searching
// the page images.
//
// The pages a run of insertions leaves depend only on how each key orders
// against the keys before it. In an empty index whose sequence counter
// cannot wrap during the run, a key goes behind every key already held that
// the order holds equal to it (it takes the next sequence number when its
// search meets the first of them, and the counter only grows), so its place
// in a node is the number of the node's keys not greater than it, by the
// caller's part alone. The fill runs the insertions on small nodes of
// order words (nod.h): per entry the first order word of its key and the
// key's number in the run, and the children; a node is searched by counting,
// and a node of 14 entries splits as a page does (the 8th entry goes up, 7
// stay, 7 move to a new right sibling, numbered as lioAlloc numbers it).
// When every key but the last is in, each node becomes its page image (the
// keys, their sequence suffixes, children and record numbers), the header
// takes the counts, and the last key goes through lioInsert, which leaves
// the cursor as a run of insertions does.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// A node of the fill: the first order word and the key number of each
// entry, the children (page numbers, 0 in a leaf).
struct FillNode {
  uint64_t first[kNodeEntries];
  int32_t key[kNodeEntries];
  int32_t child[kNodeEntries];
  int32_t leftmost;
  int32_t count;
};

// An entry on its way into a node.
struct FillEntry {
  int32_t key;
  int32_t child;
};

// Memory the fill may take for its nodes and order words; past it, keys
// are inserted one at a time.
constexpr size_t kFillBudget = size_t(32) << 20;

class Fill {
 public:
  Fill(const OrderWords& order, const uint8_t* keys, size_t width, int32_t count)
      : order_(order), keys_(keys), width_(width), count_(count) {}

  // Room for the nodes and words of count keys; false when it cannot be had
  // or would pass the budget.
  bool take() {
    const size_t words = size_t(count_) * size_t(order_.count);
    // Every page but the root holds at least 7 keys, and every key is in one page.
    const size_t nodes = size_t(count_) / kNodeMin + 2;
    if (words * sizeof(uint64_t) + nodes * sizeof(FillNode) + size_t(count_) * sizeof(uint32_t) > kFillBudget)
      return false;
    try {
      words_.resize(words);
      nodes_.reserve(nodes + 1);
      suffix_.resize(size_t(count_));
    } catch (const std::bad_alloc&) {
      return false;
    }
    nodes_.emplace_back();  // page numbers from 1
    for (int32_t i = 0; i < count_; ++i) order_.take(keyAt(i), order_.callerLen, wordsOf(i));
    return true;
  }

  // Inserts the keys 0..n-1 in order, with the sequence counter from `sequence`
  // on; false when the tree would pass the depth of a search.
  bool insertAll(int32_t n, int32_t sequence) {
    uint32_t counter = uint32_t(sequence);
    for (int32_t i = 0; i < n; ++i) {
      bool metEqual = false;
      if (!insert(i, metEqual)) return false;
      if (metEqual) {
        counter += 1;
        if ((counter & kMaxSequence) == 0) counter += 1;
        suffix_[size_t(i)] = counter & kMaxSequence;
      } else {
        suffix_[size_t(i)] = 0;
      }
    }
    sequence_ = int32_t(counter);
    return true;
  }

  // Page p's image from node p, for an index of stored keys k bytes long:
  // the caller's part, the suffix, the child and the record number of each
  // entry, zeros behind them.
  void writeImage(int32_t p, int k, const int32_t* recnos, uint8_t* img) const {
    const FillNode& node = nodes_[size_t(p)];
    std::memset(img, 0, size_t(lioPageLen(k)));
    img[kPageCount] = uint8_t(node.count);
    put24be(img + kPageLeftmost, uint32_t(node.leftmost));
    const int callerLen = k - kKeySuffixLen;
    for (int i = 0; i < node.count; ++i) {
      uint8_t* at = nodEntryAt(img, k, i);
      const int32_t key = node.key[i];
      std::memcpy(at, keyAt(key), size_t(callerLen));
      put24be(at + callerLen, suffix_[size_t(key)]);
      put24be(at + nodChildAt(k), uint32_t(node.child[i]));
      put24be(at + nodRecnoAt(k), uint32_t(recnos[key]));
    }
  }

  int32_t pages() const { return int32_t(nodes_.size()) - 1; }
  int32_t root() const { return root_; }
  int32_t sequence() const { return sequence_; }

 private:
  const uint8_t* keyAt(int32_t i) const { return keys_ + size_t(i) * width_; }
  uint64_t* wordsOf(int32_t i) { return words_.data() + size_t(i) * size_t(order_.count); }
  const uint64_t* wordsOf(int32_t i) const { return words_.data() + size_t(i) * size_t(order_.count); }

  // The entries of `node` not greater than key i: its place there. `equal`
  // is set when one of them is equal to it.
  int placeIn(const FillNode& node, int32_t i, bool& equal) const {
    const uint64_t* w = wordsOf(i);
    // The entries whose first word is less, in four steps without a branch
    // on the comparisons.
    const int count = node.count;
    int less = 0;
    for (int step = 8; step > 0; step >>= 1) {
      const int to = less + step;
      less = to <= count && node.first[to - 1] < w[0] ? to : less;
    }
    if (less == count || node.first[less] != w[0]) return less;
    // Entries from `less` on agree in the first word: the others decide.
    int place = less;
    for (int e = less; e < count && node.first[e] == w[0]; ++e) {
      const uint64_t* x = wordsOf(node.key[e]);
      int j = 1;
      while (j < order_.count && x[j] == w[j]) ++j;
      if (j < order_.count && x[j] > w[j]) break;
      if (j == order_.count) equal = true;
      place = e + 1;
    }
    return place;
  }

  int32_t newNode() {
    nodes_.emplace_back();
    return int32_t(nodes_.size()) - 1;
  }

  // Puts e into node `page` at place `at`: true when it fit; otherwise the
  // node split and e is the entry that goes up, its child the new sibling.
  bool putInto(int32_t page, int at, FillEntry& e) {
    FillNode* node = &nodes_[size_t(page)];
    const int n = node->count;
    if (n < kNodeEntries) {
      for (int i = n; i > at; --i) {
        node->first[i] = node->first[i - 1];
        node->key[i] = node->key[i - 1];
        node->child[i] = node->child[i - 1];
      }
      node->first[at] = wordsOf(e.key)[0];
      node->key[at] = e.key;
      node->child[at] = e.child;
      node->count = n + 1;
      return true;
    }
    FillEntry all[kNodeEntries + 1];
    for (int i = 0, j = 0; i <= kNodeEntries; ++i)
      all[i] = i == at ? e : FillEntry{node->key[j], node->child[j++]};
    const int32_t right = newNode();
    node = &nodes_[size_t(page)];  // the vector never grows past its reserve, but stay safe
    FillNode& r = nodes_[size_t(right)];
    r.leftmost = all[kNodeMin].child;
    r.count = kNodeMin;
    for (int i = 0; i < kNodeMin; ++i) {
      const FillEntry& from = all[kNodeMin + 1 + i];
      r.first[i] = wordsOf(from.key)[0];
      r.key[i] = from.key;
      r.child[i] = from.child;
    }
    node->count = kNodeMin;
    for (int i = 0; i < kNodeMin; ++i) {
      node->first[i] = wordsOf(all[i].key)[0];
      node->key[i] = all[i].key;
      node->child[i] = all[i].child;
    }
    e = FillEntry{all[kNodeMin].key, right};
    return false;
  }

  // One insertion, as lioSearch in insert mode makes it.
  bool insert(int32_t i, bool& metEqual) {
    struct Step {
      int32_t page;
      int at;
    };
    Step steps[kMaxDepth];
    int levels = 0;
    // The depth an insertion allows (lioSearch).
    constexpr int kMaxInsertDepth = (kPageStackSlots - 1) / 2;
    int32_t page = root_;
    while (page != 0) {
      const FillNode& node = nodes_[size_t(page)];
      const int at = placeIn(node, i, metEqual);
      steps[levels++] = Step{page, at};
      const int32_t child = at == 0 ? node.leftmost : node.child[at - 1];
      if (child == 0) break;
      if (levels >= kMaxInsertDepth) return false;
      page = child;
    }
    FillEntry e{i, 0};
    for (int l = levels - 1; l >= 0; --l)
      if (putInto(steps[l].page, steps[l].at, e)) return true;
    const int32_t top = newNode();
    FillNode& node = nodes_[size_t(top)];
    node.leftmost = root_;
    node.count = 1;
    node.first[0] = wordsOf(e.key)[0];
    node.key[0] = e.key;
    node.child[0] = e.child;
    root_ = top;
    return true;
  }

  OrderWords order_;
  const uint8_t* keys_;
  size_t width_;
  int32_t count_;
  std::vector<uint64_t> words_;
  std::vector<FillNode> nodes_;
  std::vector<uint32_t> suffix_;
  int32_t root_ = 0;
  int32_t sequence_ = 0;
};

}  // namespace

int32_t lioFillIndex(int16_t slot, const uint8_t* keys, size_t width, const int32_t* recnos, int32_t count) {
  FILEHDR* h = lioHeaderOf(slot);
  OrderWords order{};
  if (h == nullptr || count < 1 || h->dups == 0 || !nodOrderWordsFor(*h, order)) return -1;
  if (h->inUse != 0 || h->root != 0 || h->keyCount != 0 || h->chainHead != 0) return -1;
  if (width < size_t(order.callerLen) || h->slotLen != lioPageLen(h->size)) return -1;
  // The counter must not wrap: every later key of a group then sorts behind
  // those before it.
  if (h->sequence < 0 || int64_t(h->sequence) + count >= kMaxSequence) return -1;
  for (int32_t i = 0; i < count; ++i)
    if (recnos[i] < 1 || recnos[i] > kMaxSlotNumber) return -1;
  Fill fill(order, keys, width, count);
  if (!fill.take() || !fill.insertAll(count - 1, h->sequence)) return -1;
  // Nothing has changed so far. The pages as the insertions leave them.
  for (int32_t p = 1; p <= fill.pages(); ++p) {
    uint8_t* img = lioPutPage(slot, p);
    if (img == nullptr) {
      lioSetFailed(slot);
      return -1;
    }
    fill.writeImage(p, h->size, recnos, img);
  }
  h->inUse = fill.pages();
  h->root = fill.root();
  h->keyCount = count - 1;
  h->sequence = fill.sequence();
  uint8_t last[kMaxStoredKey + 1] = {};
  std::memcpy(last, keys + size_t(count - 1) * width, size_t(order.callerLen));
  if (lioInsert(slot, last, recnos[count - 1]) == -1) {
    lioSetFailed(slot);
    return -1;
  }
  return count;
}

}  // namespace isam
