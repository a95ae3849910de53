// Tests of exact and partial finds, first/last and the cursor moves.
//
// The two-level tree used by several tests: the keys 10, 20, ..., 150 of a
// numeric index without duplicates (record number = key * 10) inserted in
// ascending order. The 15th key splits the only page, so page 1 holds
// 10..70, page 2 holds 90..150 and the new root, page 3, holds 80.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "tests/isam/btree_support.h"

using namespace isam;
using namespace btreetest;

namespace {

class SearchTest : public IndexFixture {
 protected:
  int16_t twoLevels(const char* name = "two.nx0") {
    int16_t s = makeIndex(name, 4, 4, 0);
    if (s < 0) return s;
    insertNums(s, range(10, 150, 10));
    return s;
  }
};

std::vector<int32_t> times10(const std::vector<uint32_t>& keys) {
  std::vector<int32_t> v;
  for (uint32_t k : keys) v.push_back(int32_t(k * 10));
  return v;
}

}  // namespace

TEST_F(SearchTest, TwoLevelTreeHasTheExpectedPages) {
  // Guards the shape the other tests rely on.
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  EXPECT_EQ(hdr(s).root, 3);
  EXPECT_EQ(numsOf(pageAt(s, 1)), range(10, 70, 10));
  EXPECT_EQ(numsOf(pageAt(s, 2)), range(90, 150, 10));
  EXPECT_EQ(numsOf(pageAt(s, 3)), std::vector<uint32_t>{80});
}

TEST_F(SearchTest, EmptyIndexAnswersZeroAndLeavesTheCursor) {
  int16_t s = makeIndex("empty.nx0", 7, 4, 1);
  ASSERT_GE(s, 0);
  // A cursor left over from earlier work must stay as it is.
  FILEHDR& h = *lioHeaderOf(s);
  h.depth = 3;
  h.path[0] = 7;
  h.path[1] = 8;
  h.path[2] = 9;
  std::memcpy(h.curKey, "ABCDEFG", 7);
  FILEHDR before = h;

  Key k = numKey(5);
  uint8_t out[21] = {};
  const struct {
    const char* op;
    int32_t (*call)(int16_t, Key&, uint8_t*);
  } ops[] = {
      {"lioFind", [](int16_t sl, Key& key, uint8_t*) { return lioFind(sl, key.data()); }},
      {"lioSeek", [](int16_t sl, Key& key, uint8_t* o) { return lioSeek(sl, key.data(), o); }},
      {"lioFirst", [](int16_t sl, Key&, uint8_t* o) { return lioFirst(sl, o); }},
      {"lioLast", [](int16_t sl, Key&, uint8_t* o) { return lioLast(sl, o); }},
      {"lioNext", [](int16_t sl, Key&, uint8_t* o) { return lioNext(sl, o); }},
      {"lioPrev", [](int16_t sl, Key&, uint8_t* o) { return lioPrev(sl, o); }},
      {"lioFindRec", [](int16_t sl, Key& key, uint8_t*) { return lioFindRec(sl, key.data(), 50); }},
      {"lioDelete(key)", [](int16_t sl, Key& key, uint8_t*) { return lioDelete(sl, key.data()); }},
      {"lioDelete(null)", [](int16_t sl, Key&, uint8_t*) { return lioDelete(sl, nullptr); }},
  };
  for (const auto& op : ops) {
    EXPECT_EQ(op.call(s, k, out), 0) << op.op;
    EXPECT_EQ(h.depth, 3) << op.op;
    EXPECT_EQ(std::memcmp(h.path, before.path, sizeof h.path), 0) << op.op;
    EXPECT_EQ(std::memcmp(h.curKey, before.curKey, sizeof h.curKey), 0) << op.op;
  }
}

TEST_F(SearchTest, FirstAndLastBuildThePathToTheirLeaf) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  EXPECT_EQ(lioFirst(s, out), 100);
  EXPECT_EQ(numOf(out), 10u);
  EXPECT_EQ(hdr(s).depth, 2);
  EXPECT_EQ(hdr(s).path[0], 3);
  EXPECT_EQ(hdr(s).path[1], 1);
  EXPECT_EQ(numOf(hdr(s).curKey), 10u);

  EXPECT_EQ(lioLast(s, out), 1500);
  EXPECT_EQ(numOf(out), 150u);
  EXPECT_EQ(hdr(s).depth, 2);
  EXPECT_EQ(hdr(s).path[0], 3);
  EXPECT_EQ(hdr(s).path[1], 2);
  EXPECT_EQ(numOf(hdr(s).curKey), 150u);
}

TEST_F(SearchTest, StepsThroughTheInnerNodeAndBack) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  Key k70 = numKey(70);
  ASSERT_EQ(lioFind(s, k70.data()), 700);
  // Each step: the move, the record number, the path it leaves.
  const struct {
    bool next;
    int32_t recno;
    std::vector<int32_t> path;
  } steps[] = {
      {true, 800, {3}},      // up into the root
      {true, 900, {3, 2}},   // down to the leftmost leaf of the right subtree
      {false, 800, {3}},     // back up
      {false, 700, {3, 1}},  // down to the rightmost entry of the left subtree
      {false, 600, {3, 1}},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(st.next ? lioNext(s, out) : lioPrev(s, out), st.recno);
    EXPECT_EQ(numOf(out), uint32_t(st.recno / 10));
    EXPECT_EQ(std::vector<int32_t>(hdr(s).path, hdr(s).path + hdr(s).depth), st.path) << st.recno;
  }
}

TEST_F(SearchTest, FullWalksVisitEveryEntryAndRepeatTheEnd) {
  // 300 keys in a scattered order: a tree of three levels.
  int16_t s = makeIndex("walk.nx0", 4, 9, 0);
  ASSERT_GE(s, 0);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < 300; ++i) order.push_back((i * 131) % 300 + 1);  // 131 is prime to 300
  insertNums(s, order);
  IndexStats st;
  ASSERT_EQ(problems(s, &st), "");
  ASSERT_EQ(st.levels, 3);

  std::vector<int32_t> fwd = times10(range(1, 300));
  fwd.push_back(3000);  // the last entry a second time
  EXPECT_EQ(walkForward(s, 400), fwd);
  std::vector<int32_t> bwd(fwd.rbegin() + 1, fwd.rend());
  bwd.push_back(10);  // the first entry a second time
  EXPECT_EQ(walkBackward(s, 400), bwd);
}

TEST_F(SearchTest, EqualKeysWalkInInsertionOrder) {
  // Type-1 text with duplicates: letter case does not count, and each group
  // keeps its insertion order.
  int16_t s = makeIndex("dup.nx0", 4, 0x81, 0);
  ASSERT_GE(s, 0);
  const char* keys[] = {"B", "A", "B", "a", "C", "b"};
  for (int i = 0; i < 6; ++i) {
    Key k = textKey(keys[i]);
    ASSERT_EQ(lioInsert(s, k.data(), i + 1), i + 1);
  }
  EXPECT_EQ(walkForward(s, 20), (std::vector<int32_t>{2, 4, 1, 3, 6, 5, 5}));
  EXPECT_EQ(walkBackward(s, 20), (std::vector<int32_t>{5, 6, 3, 1, 4, 2, 2}));
}

TEST_F(SearchTest, LongGroupOfEqualKeysSpansPages) {
  int16_t s = makeIndex("group.nx0", 4, 4, 1);
  ASSERT_GE(s, 0);
  Key lo = numKey(1), mid = numKey(2), hi = numKey(3);
  ASSERT_EQ(lioInsert(s, hi.data(), 9000), 9000);
  for (int32_t r = 1; r <= 100; ++r) ASSERT_EQ(lioInsert(s, mid.data(), r), r);
  ASSERT_EQ(lioInsert(s, lo.data(), 8000), 8000);
  ASSERT_EQ(problems(s), "");

  std::vector<int32_t> fwd{8000};
  for (int32_t r = 1; r <= 100; ++r) fwd.push_back(r);
  fwd.push_back(9000);
  fwd.push_back(9000);
  EXPECT_EQ(walkForward(s, 200), fwd);
  EXPECT_EQ(lioFind(s, mid.data()), 1);
  EXPECT_EQ(lioFindRec(s, mid.data(), 77), 77);
}

TEST_F(SearchTest, SeekFindsFirstKeyNotLess) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  const struct {
    uint32_t key;
    int32_t recno;
  } cases[] = {
      {5, 100},    // before every key
      {10, 100},   // exact, in a leaf
      {75, 800},   // past the left leaf: its parent's separator
      {80, 800},   // exact, in the root
      {85, 900},   // the right leaf's first entry
      {149, 1500},
      {151, 1500},  // past the end: the last entry
  };
  uint8_t out[21] = {};
  for (const auto& c : cases) {
    Key k = numKey(c.key);
    EXPECT_EQ(lioSeek(s, k.data(), out), c.recno) << c.key;
    EXPECT_EQ(numOf(out), uint32_t(c.recno / 10)) << c.key;
    EXPECT_EQ(numOf(hdr(s).curKey), uint32_t(c.recno / 10)) << c.key;
  }
}

TEST_F(SearchTest, SeekPastTheEndLeavesTheCursorOnTheLast) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  Key k = numKey(1000);
  EXPECT_EQ(lioSeek(s, k.data(), out), 1500);
  EXPECT_EQ(lioNext(s, out), 1500);  // already the last entry
  EXPECT_EQ(lioPrev(s, out), 1400);
}

TEST_F(SearchTest, PartialTextKeyFindsFirstEntryBeginningWithIt) {
  int16_t s = makeIndex("names.nx0", 16, 0x81, 0);
  ASSERT_GE(s, 0);
  // Enough names for a tree of several pages; record numbers 1, 2, ...
  std::vector<std::string> names = {"smith", "Adams", "SMALL", "Snow", "Baker", "Smyth"};
  for (int i = 0; i < 30; ++i) names.push_back("Miller" + std::to_string(10 + i));
  for (size_t i = 0; i < names.size(); ++i) {
    Key k = textKey(names[i].c_str());
    ASSERT_EQ(lioInsert(s, k.data(), int32_t(i + 1)), int32_t(i + 1));
  }
  ASSERT_EQ(problems(s), "");
  // Order without regard to case: ADAMS BAKER MILLER10..39 SMALL SMITH SMYTH SNOW.
  const struct {
    const char* key;
    int32_t recno;
    const char* out;
  } cases[] = {
      {"sm", 3, "SMALL"},    // two letters, any case
      {"SM", 3, "SMALL"},
      {"smi", 1, "smith"},
      {"smz", 4, "Snow"},    // nothing begins with it: the first entry after
      {"a", 2, "Adams"},
      {"", 2, "Adams"},      // the empty text is less than every key
      {"miller2", 17, "Miller20"},
      {"zz", 4, "Snow"},     // past the end: the last entry
  };
  for (const auto& c : cases) {
    Key k = textKey(c.key);
    uint8_t out[21] = {};
    EXPECT_EQ(lioSeek(s, k.data(), out), c.recno) << c.key;
    EXPECT_STREQ(reinterpret_cast<char*>(out), c.out) << c.key;
  }
}

TEST_F(SearchTest, FindAnswersGroupStartingAboveSequenceZero) {
  int16_t s = makeIndex("seq.nx0", 4, 4, 1);
  ASSERT_GE(s, 0);
  insertNums(s, range(10, 40, 10));
  insertNums(s, range(60, 90, 10));
  Key k50 = numKey(50);
  for (int32_t r = 501; r <= 504; ++r) ASSERT_EQ(lioInsert(s, k50.data(), r), r);  // suffixes 0, 1, 2, 3
  // Remove the entries with sequence numbers 0 to 2.
  for (int32_t r = 501; r <= 503; ++r) {
    ASSERT_EQ(lioFindRec(s, k50.data(), r), r);
    ASSERT_EQ(lioDelete(s, nullptr), r);
  }
  EXPECT_EQ(lioFind(s, k50.data()), 504);
  const uint8_t suffix3[3] = {0, 0, 3};
  EXPECT_EQ(std::memcmp(hdr(s).curKey + 4, suffix3, 3), 0);  // the cursor is on it
  uint8_t out[21] = {};
  EXPECT_EQ(lioNext(s, out), 600);

  const struct {
    uint32_t key;
    int32_t recno;
  } cases[] = {{10, 100}, {90, 900}, {45, 0}, {95, 0}, {5, 0}};
  for (const auto& c : cases) {
    Key k = numKey(c.key);
    EXPECT_EQ(lioFind(s, k.data()), c.recno) << c.key;
  }
}

TEST_F(SearchTest, FindWithoutDuplicates) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  const struct {
    uint32_t key;
    int32_t recno;
  } cases[] = {{10, 100}, {80, 800}, {150, 1500}, {75, 0}, {5, 0}, {155, 0}};
  for (const auto& c : cases) {
    Key k = numKey(c.key);
    EXPECT_EQ(lioFind(s, k.data()), c.recno) << c.key;
  }
}

TEST_F(SearchTest, FindRecStepsOverEqualKeys) {
  int16_t s = makeIndex("rec.nx0", 4, 4, 1);
  ASSERT_GE(s, 0);
  Key k6 = numKey(6), k7 = numKey(7), k8 = numKey(8);
  ASSERT_EQ(lioInsert(s, k6.data(), 60), 60);
  for (int32_t r : {71, 72, 73}) ASSERT_EQ(lioInsert(s, k7.data(), r), r);
  for (int32_t r : {81, 82}) ASSERT_EQ(lioInsert(s, k8.data(), r), r);
  const struct {
    uint32_t key;
    int32_t recno, want;
  } cases[] = {
      {7, 71, 71}, {7, 72, 72}, {7, 73, 73},  // the third steps over two equal keys
      {7, 60, 0},  // not in the group: fails once the group ends
      {7, 99, 0},
      {8, 82, 82},
      {8, 99, 0},  // a group at the end of the index
      {9, 90, 0},  // no such key
  };
  for (const auto& c : cases) {
    Key k = numKey(c.key);
    EXPECT_EQ(lioFindRec(s, k.data(), c.recno), c.want) << c.key << "/" << c.recno;
  }
  // The cursor is left on the entry found: the next entry is the first 8.
  ASSERT_EQ(lioFindRec(s, k7.data(), 73), 73);
  uint8_t out[21] = {};
  EXPECT_EQ(lioNext(s, out), 81);
}

TEST_F(SearchTest, FindRecWithoutDuplicates) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  Key k = numKey(40);
  EXPECT_EQ(lioFindRec(s, k.data(), 400), 400);
  EXPECT_EQ(lioFindRec(s, k.data(), 401), 0);
  Key absent = numKey(45);
  EXPECT_EQ(lioFindRec(s, absent.data(), 450), 0);
}

TEST_F(SearchTest, MovesAfterASearchThatMissed) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  const struct {
    uint32_t key;
    bool next;
    int32_t recno;
  } cases[] = {
      {75, false, 700},  // greater than every key of its leaf: the leaf's last
      {75, true, 800},
      {85, false, 800},  // less than every key of its leaf
      {85, true, 900},
      {155, true, 1500},
      {5, false, 100},
  };
  for (const auto& c : cases) {
    Key k = numKey(c.key);
    ASSERT_EQ(lioSearch(s, k.data(), 0), 0) << c.key;
    EXPECT_EQ(c.next ? lioNext(s, out) : lioPrev(s, out), c.recno) << c.key;
  }
}

TEST_F(SearchTest, CursorSurvivesCloseAndReopen) {
  int16_t s = twoLevels("keep.nx0");
  ASSERT_GE(s, 0);
  Key k = numKey(70);
  ASSERT_EQ(lioFind(s, k.data()), 700);
  ASSERT_EQ(lioClose(s), 0);

  // The cursor as the header bytes hold it: depth 2, path 3 then 1, key 70.
  std::vector<uint8_t> b = testsupport::readFile("keep.nx0");
  ASSERT_GE(b.size(), 198u);
  EXPECT_EQ(testsupport::le16(b, 28), 2);
  EXPECT_EQ(testsupport::le32(b, 30), 3u);
  EXPECT_EQ(testsupport::le32(b, 34), 1u);
  EXPECT_EQ(testsupport::le32(b, 70), 70u);

  s = openIndex("keep.nx0");
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  EXPECT_EQ(lioNext(s, out), 800);
  EXPECT_EQ(lioNext(s, out), 900);
  EXPECT_EQ(lioPrev(s, out), 800);
}

TEST_F(SearchTest, DamagedTreesFailWithoutLooping) {
  // Each case patches one file of the two-level tree (page length 145, page
  // n at 198 + (n - 1) * 145) and names the calls that must then fail.
  const int L = 14 * (4 + 6) + 5;
  auto pageByte = [&](int page, int off) { return size_t(198 + (page - 1) * L + off); };
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    bool first, last;
    uint32_t findKey;  // 0: finds still work
    bool seek;
  } cases[] = {
      {"root's leftmost child beyond the file", pageByte(3, 1), {0, 3, 0xE7}, true, false, 10, false},
      {"leftmost child 0x7FFFFF", pageByte(3, 1), {0x7F, 0xFF, 0xFF}, true, false, 10, false},
      {"left leaf points back at the root", pageByte(1, 1), {0, 0, 3}, true, false, 5, false},
      {"right leaf holds no entry", pageByte(2, 0), {0}, false, true, 0, true},
      {"right leaf claims 200 entries", pageByte(2, 0), {200}, false, true, 0, true},
      {"root page number 0", 24, {0, 0, 0, 0}, true, true, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::string("dmg") + std::to_string(&c - cases) + ".nx0";
    int16_t s = twoLevels(name.c_str());
    ASSERT_GE(s, 0);
    ASSERT_EQ(lioClose(s), 0);
    {
      std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(c.at));
      f.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    }
    s = openIndex(name.c_str());
    ASSERT_GE(s, 0);
    uint8_t out[21] = {};
    Key k151 = numKey(151);
    // Three rounds: failed calls must not use up the page stack.
    for (int round = 0; round < 3; ++round) {
      for (int again = 0; again < 3; ++again) {
        if (c.first) {
          EXPECT_EQ(lioFirst(s, out), -1);
        }
        if (c.last) {
          EXPECT_EQ(lioLast(s, out), -1);
        }
      }
      if (c.findKey != 0) {
        Key k = numKey(c.findKey);
        EXPECT_EQ(lioFind(s, k.data()), -1);
        EXPECT_EQ(lioFindRec(s, k.data(), int32_t(c.findKey * 10)), 0);
        EXPECT_EQ(lioDelete(s, k.data()), -1);
      }
      if (c.seek) {
        EXPECT_EQ(lioSeek(s, k151.data(), out), -1);
      }
    }
  }
}

// A leaf whose keys are out of order (damage that the moves do not look
// for) still gives what the moves' rule says: next takes the entry after the
// last one not greater than the current key, prev the one before the first
// not less. The left leaf of the two-level tree with the keys of entries 1
// and 4 swapped holds 10, 50, 30, 40, 20, 60, 70 (record numbers 100, 200,
// ..., 700 as inserted). A search for 30 misses in it (halving: 40, 50, 10)
// and leaves the cursor there with 30 as its key.
TEST_F(SearchTest, MovesOnALeafOutOfOrderFollowTheirRule) {
  // Page 1 at 198; entry i's key at 4 + i * (4 + 6) in it.
  const auto keyAt = [&](int entry) { return std::streamoff(198 + 4 + entry * (4 + 6)); };
  const struct {
    const char* what;
    bool next;
    uint32_t key;
    int32_t recno;
  } cases[] = {
      // Last entry not above 30: entry 4 (20); the next is entry 5.
      {"next", true, 60, 600},
      // First entry not below 30: entry 1 (50); the previous is entry 0.
      {"prev", false, 10, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("order_") + c.what + ".nx0";
    int16_t s = twoLevels(name.c_str());
    ASSERT_GE(s, 0);
    ASSERT_EQ(lioClose(s), 0);
    {
      std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
      const Key k20 = numKey(20), k50 = numKey(50);
      f.seekp(keyAt(1));
      f.write(reinterpret_cast<const char*>(k50.data()), 4);
      f.seekp(keyAt(4));
      f.write(reinterpret_cast<const char*>(k20.data()), 4);
    }
    s = openIndex(name.c_str());
    ASSERT_GE(s, 0);
    const Key k30 = numKey(30);
    ASSERT_EQ(lioFind(s, k30.data()), 0);
    uint8_t out[21] = {};
    EXPECT_EQ(c.next ? lioNext(s, out) : lioPrev(s, out), c.recno);
    EXPECT_EQ(numOf(out), c.key);
    EXPECT_EQ(numOf(lioHeaderOf(s)->curKey), c.key);
    ASSERT_EQ(lioClose(s), 0);
  }
}

TEST_F(SearchTest, MovesWithoutAUsableCursorFail) {
  int16_t s = twoLevels();
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  FILEHDR& h = *lioHeaderOf(s);
  const struct {
    const char* what;
    int16_t depth;
    int32_t last;
  } cases[] = {
      {"path emptied by a deletion", 0, 3},
      {"depth beyond the path", 11, 3},
      {"negative depth", -2, 3},
      {"last page beyond the file", 2, 4000},
      {"last page 0", 2, 0},
  };
  for (const auto& c : cases) {
    h.path[0] = 3;
    h.path[1] = c.last;
    h.depth = c.depth;
    EXPECT_EQ(lioNext(s, out), -1) << c.what;
    h.depth = c.depth;
    EXPECT_EQ(lioPrev(s, out), -1) << c.what;
  }
  // A positioning call makes the cursor usable again.
  EXPECT_EQ(lioFirst(s, out), 100);
  EXPECT_EQ(lioNext(s, out), 200);
}

TEST_F(SearchTest, HeaderWithImpossibleKeyLengthFails) {
  // The size field (offset 0) holds the stored key length; the cursor's key
  // field has room for 21 bytes and a key with a sequence suffix needs 4.
  const struct {
    const char* what;
    int16_t size, dups;
  } cases[] = {{"key length 200", 200, 0}, {"key length 0", 0, 0}, {"negative", -5, 0}, {"suffix without key", 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::string("hdr") + std::to_string(&c - cases) + ".nx0";
    int16_t s = twoLevels(name.c_str());
    ASSERT_GE(s, 0);
    Key k10 = numKey(10);
    ASSERT_EQ(lioFind(s, k10.data()), 100);  // a usable cursor before the damage
    FILEHDR& h = *lioHeaderOf(s);
    const FILEHDR good = h;
    h.size = c.size;
    h.dups = c.dups;
    uint8_t out[64] = {};
    EXPECT_EQ(lioFirst(s, out), -1);
    EXPECT_EQ(lioLast(s, out), -1);
    EXPECT_EQ(lioNext(s, out), -1);
    EXPECT_EQ(lioPrev(s, out), -1);
    EXPECT_EQ(lioFind(s, k10.data()), -1);
    EXPECT_EQ(lioSeek(s, k10.data(), out), -1);
    EXPECT_EQ(lioFindRec(s, k10.data(), 100), 0);
    EXPECT_EQ(lioDelete(s, nullptr), -1);
    EXPECT_EQ(lioDelete(s, k10.data()), -1);
    h.size = good.size;
    h.dups = good.dups;
    EXPECT_EQ(hdr(s).keyCount, 15);
  }
}

// After an insertion that splits a page, the second search puts the cursor
// on the new key (on the first of its equal keys, in an index with
// duplicates): next and prev, with no find in between, give its neighbours.
// Record number = key * 10; the second 70 gets 999.
TEST_F(SearchTest, CursorAfterAnInsertionThatSplitsAPage) {
  const struct {
    const char* what;
    int16_t dups;
    uint32_t added;
    int32_t recno;
    int32_t next, prev;  // record numbers
  } cases[] = {
      {"smallest key", 0, 5, 50, 100, 50},  // prev stays on the first
      {"key in the left half", 0, 25, 250, 300, 200},
      {"middle key, goes up into the new root", 0, 75, 750, 800, 700},
      {"largest key", 0, 145, 1450, 1450, 1400},  // next stays on the last
      {"with duplicates, a new key", 1, 75, 750, 800, 700},
      {"with duplicates, an equal key: on the first 70", 1, 70, 999, 999, 600},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (forward ? ", next" : ", prev"));
      const std::string name = "split" + std::to_string(n++) + ".nx0";
      const int16_t s = makeIndex(name.c_str(), 4, 4, c.dups);
      ASSERT_GE(s, 0);
      insertNums(s, range(10, 140, 10));  // a full root leaf
      ASSERT_EQ(hdr(s).inUse, 1);
      Key key = numKey(c.added);
      ASSERT_EQ(lioInsert(s, key.data(), c.recno), c.recno);
      ASSERT_EQ(hdr(s).inUse, 3);  // the split happened
      uint8_t out[21] = {};
      EXPECT_EQ(forward ? lioNext(s, out) : lioPrev(s, out), forward ? c.next : c.prev);
    }
  }
}

// A damaged tree deeper than the cursor path (here a leaf whose children
// lead back to the root, so that every descent goes on for ever) is refused
// when the path is full: no page number is written past its 10 places, onto
// the current key behind them, and nothing reaches the file.
TEST_F(SearchTest, TreeDeeperThanTheCursorPathIsRefusedWithoutWritingPastIt) {
  const int L = 14 * (4 + 6) + 5;
  int16_t s = twoLevels("deep.nx0");
  ASSERT_GE(s, 0);
  ASSERT_EQ(lioClose(s), 0);
  {
    // Page 1's leftmost child and page 2's last child: the root, page 3.
    std::fstream f("deep.nx0", std::ios::in | std::ios::out | std::ios::binary);
    const uint8_t root[3] = {0, 0, 3};
    f.seekp(std::streamoff(198 + 1));
    f.write(reinterpret_cast<const char*>(root), 3);
    f.seekp(std::streamoff(198 + L + 4 + 6 * (4 + 6) + 4));
    f.write(reinterpret_cast<const char*>(root), 3);
  }
  const std::vector<uint8_t> before = testsupport::readFile("deep.nx0");
  s = openIndex("deep.nx0");
  ASSERT_GE(s, 0);
  uint8_t out[21] = {};
  Key k5 = numKey(5);
  Key k155 = numKey(155);
  const struct {
    const char* what;
    int32_t (*op)(int16_t, Key&, uint8_t*);
  } cases[] = {
      {"find", [](int16_t x, Key& k, uint8_t*) { return lioFind(x, k.data()); }},
      {"seek", [](int16_t x, Key& k, uint8_t* o) { return lioSeek(x, k.data(), o); }},
      {"first", [](int16_t x, Key&, uint8_t* o) { return lioFirst(x, o); }},
      {"last", [](int16_t x, Key&, uint8_t* o) { return lioLast(x, o); }},
      {"insert", [](int16_t x, Key& k, uint8_t*) { return lioInsert(x, k.data(), 7); }},
      {"delete", [](int16_t x, Key& k, uint8_t*) { return lioDelete(x, k.data()); }},
  };
  for (const auto& c : cases) {
    for (Key* k : {&k5, &k155}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(numOf(k->data())));
      EXPECT_EQ(c.op(s, *k, out), -1);
      const FILEHDR& h = hdr(s);
      EXPECT_LE(h.depth, kMaxDepth);
      for (uint8_t b : h.curKey) EXPECT_EQ(b, 0);  // where path[10] would go
      EXPECT_EQ(h.keyCount, 15);
      EXPECT_FALSE(lioFailed(s));
    }
  }
  ASSERT_EQ(lioClose(s), 0);
  const std::vector<uint8_t> after = testsupport::readFile("deep.nx0");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(after.begin() + 198, after.end(), before.begin() + 198));  // no page written
}
