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

// A node of the fill: the first two order words and the key number of
// each entry, the children (page numbers, 0 in a leaf). The count and the
// first words come first: a search reads them, the rest only on the way
// out.
struct FillNode {
  int32_t count;
  int32_t leftmost;
  uint64_t first[kNodeEntries];
  uint64_t second[kNodeEntries];
  int32_t child[kNodeEntries];
  int32_t key[kNodeEntries];
};

// Ties past the second word are settled by the third, the last.
static_assert(kMaxOrderWords == 3);

// An entry on its way into a node.
struct FillEntry {
  uint64_t first;
  uint64_t second;
  int32_t key;
  int32_t child;
};

// Memory the fill may take for its nodes, suffixes and third words; past
// it, keys are inserted one at a time.
constexpr size_t kFillBudget = size_t(32) << 20;

// The pages written in one transfer.
constexpr size_t kWriteBytes = size_t(256) << 10;

class Fill {
 public:
  Fill(const OrderWords& order, const uint8_t* keys, size_t width, int32_t count)
      : order_(order), keys_(keys), width_(width), count_(count) {}

  // Room for the nodes of count keys, their suffixes and third words; false
  // when it cannot be had or would pass the budget.
  bool take() {
    const size_t thirds = order_.count > 2 ? size_t(count_) : 0;
    // Every page but the root holds at least 7 keys, and every key is in one page.
    const size_t nodes = size_t(count_) / kNodeMin + 2;
    if (thirds * sizeof(uint64_t) + nodes * sizeof(FillNode) + size_t(count_) * sizeof(uint32_t) > kFillBudget)
      return false;
    try {
      third_.resize(thirds);
      nodes_.reserve(nodes + 1);
      suffix_.resize(size_t(count_));
    } catch (const std::bad_alloc&) {
      return false;
    }
    nodes_.emplace_back();  // page numbers from 1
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
        if ((counter & 0xFFFFFFu) == 0) counter += 1;
        suffix_[size_t(i)] = counter & 0xFFFFFFu;
      } else {
        suffix_[size_t(i)] = 0;
      }
    }
    sequence_ = int32_t(counter);
    return true;
  }

  // Writes every page of the nodes to index `slot` (stored keys k bytes
  // long), each the image of its node: the caller's part, the suffix, the
  // child and the record number of each entry, zeros behind them. Pages go
  // in runs of kWriteBytes, each in one transfer. False when one cannot be
  // written (the file then failed).
  bool writePages(int16_t slot, int k, const int32_t* recnos) const {
    const int pageLen = lioPageLen(k);
    const int32_t run = int32_t(std::max<size_t>(1, kWriteBytes / size_t(pageLen)));
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(size_t(std::min(run, pages())) * size_t(pageLen));
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int32_t first = 1; first <= pages(); first += run) {
      const int32_t n = std::min(run, pages() - first + 1);
      for (int32_t p = 0; p < n; ++p) writeImage(first + p, k, recnos, bytes.data() + size_t(p) * size_t(pageLen));
      if (lioWriteSlots(slot, first, n, bytes.data()) != n) return false;
    }
    return true;
  }

  int32_t pages() const { return int32_t(nodes_.size()) - 1; }
  int32_t root() const { return root_; }
  int32_t sequence() const { return sequence_; }

 private:
  const uint8_t* keyAt(int32_t i) const { return keys_ + size_t(i) * width_; }

  void writeImage(int32_t p, int k, const int32_t* recnos, uint8_t* img) const {
    const FillNode& node = nodes_[size_t(p)];
    std::memset(img, 0, size_t(lioPageLen(k)));
    img[0] = uint8_t(node.count);
    put24be(img + 1, uint32_t(node.leftmost));
    const int callerLen = k - 3;
    for (int i = 0; i < node.count; ++i) {
      uint8_t* at = nodEntryAt(img, k, i);
      const int32_t key = node.key[i];
      std::memcpy(at, keyAt(key), size_t(callerLen));
      put24be(at + callerLen, suffix_[size_t(key)]);
      put24be(at + k, uint32_t(node.child[i]));
      put24be(at + k + 3, uint32_t(recnos[key]));
    }
  }

  // The entries of `node` not greater than the key of words w: its place
  // there. `equal` is set when one of them is equal to it.
  int placeIn(const FillNode& node, const uint64_t* w, bool& equal) const {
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
      if (node.second[e] > w[1]) break;
      if (node.second[e] == w[1]) {
        if (order_.count > 2) {
          const uint64_t third = third_[size_t(node.key[e])];
          if (third > w[2]) break;
          equal = equal || third == w[2];
        } else {
          equal = true;
        }
      }
      place = e + 1;
    }
    return place;
  }

  static FillEntry entryOf(const FillNode& node, int at) {
    return FillEntry{node.first[at], node.second[at], node.key[at], node.child[at]};
  }

  static void setEntry(FillNode& node, int at, const FillEntry& e) {
    node.first[at] = e.first;
    node.second[at] = e.second;
    node.key[at] = e.key;
    node.child[at] = e.child;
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
      for (int i = n; i > at; --i) setEntry(*node, i, entryOf(*node, i - 1));
      setEntry(*node, at, e);
      node->count = n + 1;
      return true;
    }
    FillEntry all[kNodeEntries + 1];
    for (int i = 0, j = 0; i <= kNodeEntries; ++i) all[i] = i == at ? e : entryOf(*node, j++);
    const int32_t right = newNode();
    node = &nodes_[size_t(page)];  // in case the nodes moved
    FillNode& r = nodes_[size_t(right)];
    r.leftmost = all[kNodeMin].child;
    r.count = kNodeMin;
    for (int i = 0; i < kNodeMin; ++i) setEntry(r, i, all[kNodeMin + 1 + i]);
    node->count = kNodeMin;
    for (int i = 0; i < kNodeMin; ++i) setEntry(*node, i, all[i]);
    e = all[kNodeMin];
    e.child = right;
    return false;
  }

  // One insertion, as lioSearch in insert mode makes it.
  bool insert(int32_t i, bool& metEqual) {
    uint64_t w[kMaxOrderWords] = {};
    order_.take(keyAt(i), order_.callerLen, w);
    if (order_.count > 2) third_[size_t(i)] = w[2];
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
      // Each line of the node on its way at once: the search reads the
      // first words, then a child, the insertion all of them.
      const char* lines = reinterpret_cast<const char*>(&node);
      for (size_t at = 64; at < sizeof(FillNode); at += 64) __builtin_prefetch(lines + at);
      const int at = placeIn(node, w, metEqual);
      steps[levels++] = Step{page, at};
      const int32_t child = at == 0 ? node.leftmost : node.child[at - 1];
      if (child == 0) break;
      if (levels >= kMaxInsertDepth) return false;
      page = child;
    }
    FillEntry e{w[0], w[1], i, 0};
    for (int l = levels - 1; l >= 0; --l)
      if (putInto(steps[l].page, steps[l].at, e)) return true;
    const int32_t top = newNode();
    FillNode& node = nodes_[size_t(top)];
    node.leftmost = root_;
    node.count = 1;
    setEntry(node, 0, e);
    root_ = top;
    return true;
  }

  OrderWords order_;
  const uint8_t* keys_;
  size_t width_;
  int32_t count_;
  std::vector<uint64_t> third_;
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
  if (h->sequence < 0 || int64_t(h->sequence) + count >= 0xFFFFFF) return -1;
  for (int32_t i = 0; i < count; ++i)
    if (recnos[i] < 1 || recnos[i] > kMaxSlotNumber) return -1;
  Fill fill(order, keys, width, count);
  if (!fill.take() || !fill.insertAll(count - 1, h->sequence)) return -1;
  // Nothing has changed so far. The pages as the insertions leave them,
  // written as they are made: the page cache holds none of them.
  if (!fill.writePages(slot, h->size, recnos)) {
    lioSetFailed(slot);
    return -1;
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
