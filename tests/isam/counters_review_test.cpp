// Header counters of a damaged file at the ends of their range: the
// operations that count up or down (insertion, deletion, allocation and
// freeing) must stay defined. A sanitizer build turns any signed overflow
// here into a failure.
#include <climits>
#include <cstring>
#include <vector>

#include "isam/bt.h"
#include "isam/bt_internal.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "test_support.h"

using namespace isam;
using testsupport::ScratchDir;

namespace {

// A text key of 4 bytes followed by room for the 3-byte suffix.
std::vector<uint8_t> key(char c) {
  std::vector<uint8_t> k(8, 0);
  k[0] = uint8_t(c);
  return k;
}

}  // namespace

TEST(CountersReview, SequenceCounterAtItsTopGivesTheNextSuffix) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("s.nx0", 4, 1, 1), 0);  // stored key 7
  int16_t s = lioOpen("s.nx0");
  ASSERT_GE(s, 0);
  ASSERT_EQ(lioInsert(s, key('A').data(), 2), 2);
  lioHeaderOf(s)->sequence = INT32_MAX;
  // 0x7FFFFFFF + 1 = 0x80000000, whose low 24 bits are 0, the suffix of a
  // group's first key: the counter goes on to 0x80000001, suffix 1.
  ASSERT_EQ(lioInsert(s, key('A').data(), 3), 3);
  EXPECT_EQ(uint32_t(lioHeaderOf(s)->sequence), 0x80000001u);
  uint8_t out[20] = {};
  ASSERT_EQ(lioFirst(s, out), 2);
  ASSERT_EQ(lioNext(s, out), 3);
  EXPECT_EQ(get24be(lioHeaderOf(s)->curKey + 4), 1u);
  ASSERT_EQ(lioClose(s), 0);
}

TEST(CountersReview, KeyCountAtTheEndsOfItsRange) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("k.nx0", 4, 1, 0), 0);
  int16_t s = lioOpen("k.nx0");
  ASSERT_GE(s, 0);
  ASSERT_EQ(lioInsert(s, key('A').data(), 2), 2);
  lioHeaderOf(s)->keyCount = INT32_MAX;
  EXPECT_EQ(lioInsert(s, key('B').data(), 3), 3);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, INT32_MIN);  // counted on, modulo 2^32
  lioHeaderOf(s)->keyCount = INT32_MIN;
  EXPECT_EQ(lioDelete(s, key('B').data()), 3);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, INT32_MAX);
  lioHeaderOf(s)->keyCount = 1;
  ASSERT_EQ(lioClose(s), 0);
}

TEST(CountersReview, SlotsInUseAtTheEndsOfItsRange) {
  ScratchDir dir;
  const int L = 16;
  ASSERT_EQ(lioCreate("d.dt", L, 6, 0), 0);
  int16_t s = lioOpen("d.dt");
  ASSERT_GE(s, 0);
  std::vector<uint8_t> rec(L, 0x41);
  for (int32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(lioAlloc(s), n);
    ASSERT_EQ(lioWrite(s, n, rec.data()), L);
  }
  FILEHDR* h = lioHeaderOf(s);
  h->inUse = INT32_MIN;
  ASSERT_EQ(lioFree(s, 2), 0);
  EXPECT_EQ(h->inUse, INT32_MAX);
  EXPECT_EQ(h->chainHead, 2);
  EXPECT_EQ(lioAlloc(s), 2);  // from the chain
  EXPECT_EQ(h->inUse, INT32_MIN);
  h->inUse = 3;
  ASSERT_EQ(lioClose(s), 0);
}

TEST(CountersReview, SizeCheckWithTheLargestKeyCount) {
  ScratchDir dir;
  const KeyDef keys[] = {{0, 4, 1}, {-1, 0, 0}};
  ASSERT_EQ(btCreate("C", 16, keys, 0), 1);
  const int16_t db = btOpen("C");
  ASSERT_EQ(db, 1);
  FILEHDR* index = lioHeaderOf(fsys[0].index[0]);
  FILEHDR* data = lioHeaderOf(fsys[0].data);
  ASSERT_EQ(btSize(db), 0);
  const struct {
    int32_t keys, records;
  } cases[] = {{INT32_MAX, 1}, {INT32_MAX, INT32_MIN}, {0, INT32_MIN}};
  for (const auto& c : cases) {
    index->keyCount = c.keys;
    data->inUse = c.records;
    EXPECT_EQ(btSize(db), -1) << c.keys << " " << c.records;
    EXPECT_STREQ(btErrorText(), "btSize: Data file out of sync") << c.keys << " " << c.records;
  }
  index->keyCount = 0;
  data->inUse = 1;
  EXPECT_EQ(btClose(db), 1);
}
