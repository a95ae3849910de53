// Randomized model test of one index: tens of thousands of insertions and
// removals checked against an ordered map of (caller's key, sequence number)
// to record number. After each batch the walks in both directions equal the
// model, the structural check passes and the header's counters agree.
//
// The seed comes from BTREE_MODEL_SEED when set, else a fixed one; every
// failure message carries it, so that a failure can be replayed with
//   BTREE_MODEL_SEED=<seed> isam_tests --gtest_filter='BtreeModel*'
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "isam/lio.h"
#include "tests/isam/btree_support.h"

using namespace isam;
using namespace btreetest;

namespace {

struct Config {
  const char* name;
  int16_t keyLen;  // the caller's key length
  int16_t type;
  int16_t dups;
  int domain;      // how many distinct keys the generator draws from
  int levels;      // depth the tree must reach at its largest
};
void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

// The model's order of caller keys, written independently of the index:
// numbers as 4 big-endian bytes, text upper-cased, both compared byte-wise.
using Norm = std::string;
struct Entry {
  Key key;  // the caller's key as inserted (stored-key buffer, suffix zero)
  int32_t recno;
};
using Model = std::map<std::pair<Norm, uint32_t>, Entry>;

class BtreeModel : public IndexFixture, public ::testing::WithParamInterface<Config> {
 protected:
  void SetUp() override {
    const char* env = std::getenv("BTREE_MODEL_SEED");
    seed_ = env != nullptr ? uint32_t(std::strtoul(env, nullptr, 10)) : 19890616u;
    uint32_t salt = 0;  // a different stream per index
    for (const char* p = GetParam().name; *p != 0; ++p) salt = salt * 31 + uint8_t(*p);
    rng_.seed(seed_ ^ salt);
  }

  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

  // A key from the generator's domain. Text: 1 to 4 letters of a, b, c in
  // either case, so that many keys are equal without regard to case. Type 9
  // spreads its numbers over all four bytes.
  Key randomKey() {
    const Config& c = GetParam();
    if ((c.type & 15) == 1) {
      static const char letters[] = "abcABC";
      char s[8] = {};
      const int len = 1 + int(pick(4));
      for (int i = 0; i < len; ++i) s[i] = letters[pick(6)];
      return textKey(s);
    }
    uint32_t v = pick(uint32_t(c.domain));
    if ((c.type & 15) == 9) v <<= 8 * pick(4);
    return numKey(v);
  }

  Norm norm(const Key& k) const {
    const Config& c = GetParam();
    if ((c.type & 15) == 1) {
      std::string s;
      for (int i = 0; i < c.keyLen && k.b[i] != 0; ++i) {
        char ch = char(k.b[i]);
        s += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
      }
      return s;
    }
    const uint32_t v = numOf(k.b);
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  }

  // The first model entry of a caller key's group, or end.
  Model::iterator groupStart(const Norm& n) {
    auto it = model_.lower_bound({n, 0});
    return it != model_.end() && it->first.first == n ? it : model_.end();
  }

  Model::iterator randomEntry() {
    auto it = model_.begin();
    std::advance(it, pick(uint32_t(model_.size())));
    return it;
  }

  void insertOne() {
    Key k = randomKey();
    const Norm n = norm(k);
    const int32_t recno = nextRecno_++;
    auto group = groupStart(n);
    int32_t want = recno;
    if (!GetParam().dups) {
      if (group != model_.end()) want = group->second.recno;  // refused: already there
      else model_[{n, 0}] = {k, recno};
    } else if (group == model_.end()) {
      model_[{n, 0}] = {k, recno};
    } else {
      seq_ += 1;
      model_[{n, seq_ & 0xFFFFFF}] = {k, recno};
    }
    ASSERT_EQ(lioInsert(slot_, k.data(), recno), want) << "insert " << n;
  }

  // Places the cursor on one entry with lioFindRec and removes it with the
  // null form; on the way checks the moves to its neighbours.
  void removeUnderCursor() {
    auto it = randomEntry();
    const Entry e = it->second;
    ASSERT_EQ(lioFindRec(slot_, e.key.data(), e.recno), e.recno);
    if (pick(4) == 0) {
      uint8_t out[21] = {};
      // At the last entry lioNext stays, and lioPrev then goes one back.
      auto next = std::next(it);
      int32_t wantNext = e.recno, wantPrev = e.recno;
      if (next != model_.end()) wantNext = next->second.recno;
      else if (it != model_.begin()) wantPrev = std::prev(it)->second.recno;
      ASSERT_EQ(lioNext(slot_, out), wantNext);
      ASSERT_EQ(lioPrev(slot_, out), wantPrev);
      ASSERT_EQ(lioFindRec(slot_, e.key.data(), e.recno), e.recno);
    }
    ASSERT_EQ(lioDelete(slot_, nullptr), e.recno);
    model_.erase(it);
  }

  // The keyed form: in an index with duplicates it takes only a group's
  // entry with sequence number 0 and otherwise removes nothing.
  void removeByKey() {
    Key k = pick(2) == 0 && !model_.empty() ? randomEntry()->second.key : randomKey();
    auto group = groupStart(norm(k));
    int32_t want = 0;
    if (group != model_.end() && group->first.second == 0) {
      want = group->second.recno;
      model_.erase(group);
    }
    ASSERT_EQ(lioDelete(slot_, k.data()), want) << "keyed delete " << norm(k);
  }

  void probe() {
    Key k = randomKey();
    const Norm n = norm(k);
    auto group = groupStart(n);
    ASSERT_EQ(lioFind(slot_, k.data()), group == model_.end() ? 0 : group->second.recno) << "find " << n;
    ASSERT_EQ(lioFindRec(slot_, k.data(), 0x7FFFFF), 0) << "find record " << n;
    if (model_.empty()) return;
    uint8_t out[21] = {};
    auto at = model_.lower_bound({n, 0});
    if (at == model_.end()) at = std::prev(model_.end());
    ASSERT_EQ(lioSeek(slot_, k.data(), out), at->second.recno) << "seek " << n;
    ASSERT_EQ(std::memcmp(out, at->second.key.data(), size_t(GetParam().keyLen)), 0) << "seek " << n;
  }

  // Both walks against the model, the structural check and the counters.
  void verify() {
    const size_t n = model_.size();
    std::vector<int32_t> fwd, bwd;
    for (const auto& [k, e] : model_) fwd.push_back(e.recno);
    bwd.assign(fwd.rbegin(), fwd.rend());
    if (n > 0) {
      fwd.push_back(fwd.back());
      bwd.push_back(bwd.back());
    } else {
      fwd.push_back(0);
      bwd.push_back(0);
    }
    ASSERT_EQ(walkForward(slot_, n + 2), fwd);
    ASSERT_EQ(walkBackward(slot_, n + 2), bwd);

    IndexStats st;
    ASSERT_EQ(problems(slot_, &st), "");
    ASSERT_EQ(st.keys, int32_t(n));
    if (st.levels > maxLevels_) maxLevels_ = st.levels;
    ASSERT_EQ(hdr(slot_).keyCount, int32_t(n));
    ASSERT_EQ(lioEmpty(slot_), n == 0 ? -1 : 0);
    ASSERT_EQ(hdr(slot_).inUse, st.pages);
    if (GetParam().dups) {
      ASSERT_EQ(uint32_t(hdr(slot_).sequence), seq_);
    }
    if (n == 0) {
      ASSERT_EQ(hdr(slot_).root, 0);
    }
  }

  uint32_t seed_ = 0;
  std::mt19937 rng_;
  int16_t slot_ = -1;
  Model model_;
  uint32_t seq_ = 0;
  int32_t nextRecno_ = 2;
  int maxLevels_ = 0;
};

TEST_P(BtreeModel, RandomInsertionsAndRemovalsMatchTheModel) {
  const Config& c = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed_) + ", index " + c.name);
  slot_ = makeIndex("model.nx0", c.keyLen, c.type, c.dups);
  ASSERT_GE(slot_, 0);

  // Growth, then a mix that shrinks, each batch of 400 operations; then
  // everything is removed.
  const int batches = 40;
  for (int b = 0; b < batches; ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    const uint32_t insertPercent = b < batches / 2 ? 70 : 38;
    for (int i = 0; i < 400; ++i) {
      const uint32_t r = pick(100);
      if (r < insertPercent || model_.empty()) insertOne();
      else if (r < insertPercent + 15) removeByKey();
      else if (r < 92) removeUnderCursor();
      else probe();
      if (HasFatalFailure()) return;
    }
    verify();
    if (HasFatalFailure()) return;
    if (b % 8 == 7) {  // everything through the disk
      slot_ = reopen(slot_);
      ASSERT_GE(slot_, 0);
      verify();
      if (HasFatalFailure()) return;
    }
  }
  SCOPED_TRACE("removing everything");
  while (!model_.empty()) {
    removeUnderCursor();
    if (HasFatalFailure()) return;
    if (model_.size() % 97 == 0) verify();
    if (HasFatalFailure()) return;
  }
  verify();
  EXPECT_EQ(hdr(slot_).inUse, 0);
  EXPECT_EQ(hdr(slot_).root, 0);
  EXPECT_GE(maxLevels_, c.levels);  // the run reached trees of that depth
}

INSTANTIATE_TEST_SUITE_P(Indexes, BtreeModel,
                         ::testing::Values(Config{"text_dups", 6, 1, 1, 0, 3},
                                           Config{"u32_dups", 4, 4, 1, 300, 3},
                                           Config{"u32_bytes_dups", 4, 9, 1, 400, 3},
                                           Config{"u32_unique", 4, 9, 0, 3000, 3},
                                           Config{"text_unique", 6, 1, 0, 0, 2}),
                         [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

}  // namespace
