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
// caller's part alone. So the keys are ranked first: each key's order words
// (nod.h) taken once, a stable radix sort of them from the keys' order in
// the run, which gives every key a distinct rank that orders as its
// placement does (keys held equal by their number in the run), and per
// key the lowest rank of its equal keys. The insertions then run on small
// nodes: the ranks of a node in one cache line, its children in another,
// which a leaf's search never reads. A node is searched by counting the
// ranks below the key's, the key meets an equal one where the entry before
// its place is of its group, and a node of 14 entries splits as a page does
// (the 8th entry goes up, 7 stay, 7 move to a new right sibling, numbered as
// lioAlloc numbers it).
// When every key but the last is in, each node becomes its page image (the
// keys, their sequence suffixes, children and record numbers), the header
// takes the counts, and the last key goes through lioInsert, which leaves
// the cursor as a run of insertions does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// Ranks are key numbers' places in the order of the run: by the key order,
// and among keys the order holds equal by their number in the run (a later
// one goes behind them). An unused place of a node holds kNoRank, above
// every rank.
constexpr int32_t kNoRank = INT32_MAX;

// The places of a node's ranks: its entries and the unused lanes after
// them, so that a search counts over all of them without a bound.
constexpr int kRankLanes = 16;
static_assert(kRankLanes > kNodeEntries);

// Four ranks side by side, for compares of four at once (a true lane of a
// vector compare is -1).
using Lanes = int32_t __attribute__((vector_size(16)));
constexpr int kPerVector = int(sizeof(Lanes) / sizeof(int32_t));
static_assert(kRankLanes % kPerVector == 0 && kPerVector == 4);

// A node of the fill: the ranks of its entries in one cache line, its count
// the lanes below kNoRank. A search of a leaf reads nothing else.
struct alignas(64) FillNode {
  int32_t rank[kRankLanes];
};
static_assert(sizeof(FillNode) == 64);

// The children of a node (page numbers, 0 in a leaf): child[0] the
// leftmost, child[1 + e] the one of entry e. Apart from the ranks, so that
// the leaves' lines of children stay out of the cache.
struct alignas(64) FillKids {
  int32_t child[kNodeEntries + 1];
};
static_assert(sizeof(FillKids) == 64);

// Memory the fill may take at once for its words, ranks, nodes and suffixes;
// past it, keys are inserted one at a time.
constexpr size_t kFillBudget = size_t(32) << 20;

// The pages written in one transfer.
constexpr size_t kWriteBytes = size_t(256) << 10;

// A key's rank, and the lowest rank of the keys the order holds equal to it.
struct Ranked {
  int32_t rank;
  int32_t group;
};

class Fill {
 public:
  Fill(const OrderWords& order, const uint8_t* keys, size_t width, int32_t count)
      : order_(order), keys_(keys), width_(width), count_(count) {}

  // Room for ranking count keys; false when it cannot be had or when the
  // ranking, the nodes and the suffixes together would pass the budget.
  bool take() {
    const size_t n = size_t(count_);
    // Every page but the root holds at least 7 keys, and every key is in one page.
    const size_t nodes = n / kNodeMin + 2;
    const size_t ranking = n * (size_t(order_.count) * sizeof(uint64_t) + sizeof(int32_t));
    const size_t filling = n * 4 * sizeof(int32_t) + nodes * (sizeof(FillNode) + sizeof(FillKids));
    if (ranking + filling > kFillBudget) return false;
    try {
      byRank_.resize(n);
      ranked_.resize(n);
    } catch (const std::bad_alloc&) {
      return false;
    }
    nodeRoom_ = nodes;
    return true;
  }

  // Ranks the keys 0..n-1: a stable sort by bytes of their order words, the
  // least significant first, from the order of their numbers. False when
  // the memory cannot be had.
  bool rank(int32_t n) {
    const int words = order_.count;
    if (n < 1) return true;
    std::vector<uint64_t> w;
    std::vector<int32_t> other;
    // The counts of every byte of every word, taken in one pass.
    std::vector<uint32_t> counts;
    try {
      w.resize(size_t(n) * size_t(words));
      other.resize(size_t(n));
      counts.assign(size_t(words) * 8 * 256, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int32_t i = 0; i < n; ++i) {
      uint64_t* out = &w[size_t(i) * size_t(words)];
      uint64_t all[kMaxOrderWords] = {};
      order_.take(keyAt(i), order_.callerLen, all);
      for (int j = 0; j < words; ++j) {
        out[j] = all[j];
        for (int b = 0; b < 8; ++b) ++counts[(size_t(j) * 8 + size_t(b)) * 256 + ((all[j] >> (8 * b)) & 0xFF)];
      }
    }
    int32_t* from = byRank_.data();
    int32_t* to = other.data();
    for (int32_t i = 0; i < n; ++i) from[i] = i;
    for (int j = words - 1; j >= 0; --j) {
      for (int b = 0; b < 8; ++b) {
        uint32_t* c = &counts[(size_t(j) * 8 + size_t(b)) * 256];
        // A byte every key has alike orders nothing.
        if (c[(w[size_t(j)] >> (8 * b)) & 0xFF] == uint32_t(n)) continue;
        uint32_t sum = 0;
        for (int v = 0; v < 256; ++v) {
          const uint32_t here = c[v];
          c[v] = sum;
          sum += here;
        }
        for (int32_t r = 0; r < n; ++r) {
          const int32_t i = from[r];
          to[c[(w[size_t(i) * size_t(words) + size_t(j)] >> (8 * b)) & 0xFF]++] = i;
        }
        std::swap(from, to);
      }
    }
    if (from != byRank_.data()) std::memcpy(byRank_.data(), from, size_t(n) * sizeof(int32_t));
    int32_t group = 0;
    for (int32_t r = 0; r < n; ++r) {
      const int32_t i = byRank_[size_t(r)];
      if (r > 0) {
        const uint64_t* a = &w[size_t(i) * size_t(words)];
        const uint64_t* b = &w[size_t(byRank_[size_t(r) - 1]) * size_t(words)];
        bool same = true;
        for (int j = 0; j < words; ++j) same = same && a[j] == b[j];
        if (!same) group = r;
      }
      ranked_[size_t(i)] = Ranked{r, group};
    }
    return true;
  }

  // Inserts the keys 0..n-1 (ranked) in order, with the sequence counter
  // from `sequence` on; false when the room for the nodes and suffixes
  // cannot be had or the tree would pass the depth of a search.
  bool insertAll(int32_t n, int32_t sequence) {
    // Taken after the ranking, in the room its words leave.
    try {
      suffix_.resize(size_t(count_));
      nodes_.reserve(nodeRoom_ + 1);
      kids_.reserve(nodeRoom_ + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    nodes_.emplace_back();  // page numbers from 1
    kids_.emplace_back();
    uint32_t counter = uint32_t(sequence);
    for (int32_t i = 0; i < n; ++i) {
      bool metEqual = false;
      if (!insert(ranked_[size_t(i)], metEqual)) return false;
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
    const FillKids& kids = kids_[size_t(p)];
    const int count = countOf(node);
    std::memset(img, 0, size_t(lioPageLen(k)));
    img[kPageCount] = uint8_t(count);
    put24be(img + kPageLeftmost, uint32_t(kids.child[0]));
    const int callerLen = k - kKeySuffixLen;
    for (int i = 0; i < count; ++i) {
      uint8_t* at = nodEntryAt(img, k, i);
      const int32_t key = byRank_[size_t(node.rank[i])];
      std::memcpy(at, keyAt(key), size_t(callerLen));
      put24be(at + callerLen, suffix_[size_t(key)]);
      put24be(at + nodChildAt(k), uint32_t(kids.child[i + 1]));
      put24be(at + nodRecnoAt(k), uint32_t(recnos[key]));
    }
  }

  static int countOf(const FillNode& node) { return below(node, kNoRank); }

  // The ranks of `node` below x, four lanes to a compare.
  static int below(const FillNode& node, int32_t x) {
    const Lanes bound = {x, x, x, x};
    Lanes sum = {0, 0, 0, 0};
    for (int j = 0; j < kRankLanes; j += kPerVector) {
      Lanes lanes;
      std::memcpy(&lanes, node.rank + j, sizeof lanes);
      sum += lanes < bound;
    }
    return -(sum[0] + sum[1] + sum[2] + sum[3]);
  }

  int32_t newNode() {
    FillNode& node = nodes_.emplace_back();
    std::fill(std::begin(node.rank), std::end(node.rank), kNoRank);
    kids_.emplace_back();
    return int32_t(nodes_.size()) - 1;
  }

  // Puts rank x with the child right of it into node `page` at place `at`:
  // true when it fit; otherwise the node split, and x and child are the
  // entry that goes up, its child the new sibling.
  bool putInto(int32_t page, int at, int32_t& x, int32_t& child) {
    FillNode* node = &nodes_[size_t(page)];
    FillKids* kids = &kids_[size_t(page)];
    const int n = countOf(*node);
    if (n < kNodeEntries) {
      // Four lanes at a time, without a branch on the place: the lanes
      // from `at` on move up by one (an unused lane brings kNoRank along).
      int32_t up[kRankLanes];
      up[0] = kNoRank;
      std::memcpy(up + 1, node->rank, sizeof node->rank - sizeof(int32_t));
      const Lanes place = {at, at, at, at};
      for (int j = 0; j < kRankLanes; j += kPerVector) {
        Lanes old;
        Lanes moved;
        std::memcpy(&old, node->rank + j, sizeof old);
        std::memcpy(&moved, up + j, sizeof moved);
        const Lanes lane = Lanes{0, 1, 2, 3} + j;
        const Lanes keep = lane < place;
        const Lanes merged = (old & keep) | (moved & ~keep);
        std::memcpy(node->rank + j, &merged, sizeof merged);
      }
      node->rank[at] = x;
      if (child != 0) {
        for (int i = n; i > at; --i) kids->child[i + 1] = kids->child[i];
        kids->child[at + 1] = child;
      }
      return true;
    }
    // The 15 entries in order (children: kids[0] the leftmost), the 8th goes
    // up, 7 stay and 7 move to a new right sibling.
    int32_t ranks[kNodeEntries + 1];
    int32_t all[kNodeEntries + 2];
    all[0] = kids->child[0];
    for (int i = 0, j = 0; i <= kNodeEntries; ++i) {
      if (i == at) {
        ranks[i] = x;
        all[i + 1] = child;
      } else {
        ranks[i] = node->rank[j];
        all[i + 1] = kids->child[j + 1];
        ++j;
      }
    }
    const int32_t right = newNode();
    node = &nodes_[size_t(page)];  // in case the nodes moved
    kids = &kids_[size_t(page)];
    FillNode& r = nodes_[size_t(right)];
    FillKids& rk = kids_[size_t(right)];
    rk.child[0] = all[kNodeMin + 1];
    for (int i = 0; i < kNodeMin; ++i) {
      r.rank[i] = ranks[kNodeMin + 1 + i];
      rk.child[i + 1] = all[kNodeMin + 2 + i];
    }
    for (int i = 0; i < kNodeMin; ++i) {
      node->rank[i] = ranks[i];
      kids->child[i + 1] = all[i + 1];
    }
    for (int i = kNodeMin; i < kRankLanes; ++i) node->rank[i] = kNoRank;
    for (int i = kNodeMin + 1; i <= kNodeEntries; ++i) kids->child[i] = 0;
    x = ranks[kNodeMin];
    child = right;
    return false;
  }

  // One insertion of the key of rank x, as lioSearch in insert mode makes
  // it: its place in a node is the number of entries of lower rank, and it
  // meets an equal key where the entry before its place is of its group.
  bool insert(Ranked key, bool& metEqual) {
    struct Step {
      int32_t page;
      int at;
    };
    Step steps[kMaxDepth];
    int levels = 0;
    // The depth an insertion allows (lioSearch).
    constexpr int kMaxInsertDepth = (kPageStackSlots - 1) / 2;
    int32_t x = key.rank;
    const int32_t group = key.group;
    int32_t page = root_;
    while (page != 0) {
      const FillNode& node = nodes_[size_t(page)];
      const int at = below(node, x);
      metEqual = metEqual || (at > 0 && node.rank[at - 1] >= group);
      steps[levels++] = Step{page, at};
      // Every leaf is at the bottom level: its children are not read.
      if (levels == height_) break;
      if (levels >= kMaxInsertDepth) return false;
      page = kids_[size_t(page)].child[at];
    }
    int32_t child = 0;
    for (int l = levels - 1; l >= 0; --l)
      if (putInto(steps[l].page, steps[l].at, x, child)) return true;
    const int32_t top = newNode();
    nodes_[size_t(top)].rank[0] = x;
    kids_[size_t(top)].child[0] = root_;
    kids_[size_t(top)].child[1] = child;
    root_ = top;
    height_ += 1;
    return true;
  }

  OrderWords order_;
  const uint8_t* keys_;
  size_t width_;
  int32_t count_;
  size_t nodeRoom_ = 0;  // the most nodes the keys can need
  std::vector<int32_t> byRank_;      // key number of each rank
  std::vector<Ranked> ranked_;       // per key number
  std::vector<FillNode> nodes_;
  std::vector<FillKids> kids_;
  std::vector<uint32_t> suffix_;
  int32_t root_ = 0;
  int height_ = 0;  // levels of the tree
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
  if (!fill.take() || !fill.rank(count - 1) || !fill.insertAll(count - 1, h->sequence)) return -1;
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
