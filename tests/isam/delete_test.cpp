// Tests of key removal: leaves, inner nodes, borrowing and merging on both
// sides, the root losing a level, and the last key freeing the root.
//
// Trees are built from numeric keys (record number = key * 10) inserted in
// ascending order into an index without duplicates. The 15th key splits the
// first page: page 1 keeps the 7 smallest keys, page 2 gets the 7 largest and
// page 3 becomes the root with the 8th. Later splits of the rightmost leaf
// put their upper half on the next page number.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "tests/isam/btree_support.h"
#include "tests/test_support.h"

using namespace isam;
using namespace btreetest;

namespace {

class DeleteTest : public IndexFixture {
 protected:
  int16_t numIndex(const std::vector<uint32_t>& keys, const char* name = "del.nx0") {
    int16_t s = makeIndex(name, 4, 4, 0);
    if (s >= 0) insertNums(s, keys);
    return s;
  }
  int32_t removeKey(int16_t s, uint32_t v) {
    Key k = numKey(v);
    return lioDelete(s, k.data());
  }
  // The link of a freed page: the 4 little-endian bytes after the marker.
  uint32_t freedLink(int16_t s, int32_t page) {
    const uint8_t* img = lioGetPage(s, page);
    return img == nullptr ? 0xFFFFFFFFu : numOf(img + 5);
  }
};

std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(DeleteTest, LeafKeepingSevenChangesOnlyItself) {
  int16_t s = numIndex(cat(range(1, 15), {16}));  // page 2 holds 9..16
  ASSERT_GE(s, 0);
  Page left = pageAt(s, 1), root = pageAt(s, 3);
  EXPECT_EQ(removeKey(s, 12), 120);
  EXPECT_EQ(numsOf(pageAt(s, 2)), cat(range(9, 11), range(13, 16)));
  EXPECT_EQ(numsOf(pageAt(s, 1)), numsOf(left));
  EXPECT_EQ(numsOf(pageAt(s, 3)), numsOf(root));
  EXPECT_EQ(pageAt(s, 3).ent[0].child, 2);
  EXPECT_EQ(hdr(s).keyCount, 15);
  EXPECT_EQ(hdr(s).inUse, 3);
  EXPECT_EQ(hdr(s).chainHead, 0);
  EXPECT_EQ(hdr(s).depth, 0);  // the path is left empty
  EXPECT_EQ(numOf(hdr(s).curKey), 12u);
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, InnerKeyIsReplacedByItsPredecessor) {
  int16_t s = numIndex(cat(range(10, 150, 10), {75}));  // page 1: 10..70, 75
  ASSERT_GE(s, 0);
  EXPECT_EQ(removeKey(s, 80), 800);  // the removed key's record number
  Page root = pageAt(s, 3);
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(numOf(root.ent[0].key.data()), 75u);
  EXPECT_EQ(root.ent[0].recno, 750);
  EXPECT_EQ(root.ent[0].child, 2);  // the child pointer stays
  EXPECT_EQ(root.leftmost, 1);
  EXPECT_EQ(numsOf(pageAt(s, 1)), range(10, 70, 10));
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, MergeWithRightSiblingOfSeven) {
  // 1..23: pages 1 (1..7), 2 (9..15), 4 (17..23); root 3 holds 8 and 16.
  int16_t s = numIndex(range(1, 23));
  ASSERT_GE(s, 0);
  ASSERT_EQ(numsOf(pageAt(s, 3)), (std::vector<uint32_t>{8, 16}));
  EXPECT_EQ(removeKey(s, 1), 10);
  EXPECT_EQ(numsOf(pageAt(s, 1)), range(2, 15));  // 6, the separator, 7
  EXPECT_TRUE(pageAt(s, 2).freed);
  EXPECT_EQ(freedLink(s, 2), 0u);
  Page root = pageAt(s, 3);
  EXPECT_EQ(numsOf(root), std::vector<uint32_t>{16});
  EXPECT_EQ(root.leftmost, 1);
  EXPECT_EQ(root.ent[0].child, 4);
  EXPECT_EQ(hdr(s).chainHead, 2);
  EXPECT_EQ(hdr(s).inUse, 3);
  EXPECT_EQ(hdr(s).keyCount, 22);
  EXPECT_EQ(problems(s), "");

  // The freed page is the next one a split takes.
  insertNums(s, range(24, 31));  // page 4 splits: 17..23 stay, 24 goes up, 25..31
  EXPECT_EQ(numsOf(pageAt(s, 2)), range(25, 31));
  EXPECT_EQ(numsOf(pageAt(s, 3)), (std::vector<uint32_t>{16, 24}));
  EXPECT_EQ(hdr(s).chainHead, 0);
  EXPECT_EQ(hdr(s).inUse, 4);
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, BorrowFromRightSiblingOfTen) {
  int16_t s = numIndex(range(1, 18));  // page 1: 1..7, root: 8, page 2: 9..18
  ASSERT_GE(s, 0);
  EXPECT_EQ(removeKey(s, 1), 10);
  // The separator 8 comes down, 9 follows, the sibling's second entry (10)
  // goes up; both end with 8 entries.
  EXPECT_EQ(numsOf(pageAt(s, 1)), range(2, 9));
  EXPECT_EQ(numsOf(pageAt(s, 3)), std::vector<uint32_t>{10});
  EXPECT_EQ(pageAt(s, 3).ent[0].child, 2);
  EXPECT_EQ(numsOf(pageAt(s, 2)), range(11, 18));
  EXPECT_EQ(hdr(s).inUse, 3);
  EXPECT_EQ(hdr(s).chainHead, 0);
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, BorrowFromLeftSiblingOfTen) {
  // 10..24 then 1, 2, 3: page 1 holds 1, 2, 3, 10..16, root 17, page 2 18..24.
  int16_t s = numIndex(cat(range(10, 24), {1, 2, 3}));
  ASSERT_GE(s, 0);
  ASSERT_EQ(pageAt(s, 1).count, 10);
  EXPECT_EQ(removeKey(s, 24), 240);
  // The last page has no right sibling: the separator 17 and the left
  // sibling's last entry 16 come over, 15 goes up.
  EXPECT_EQ(numsOf(pageAt(s, 2)), range(16, 23));
  EXPECT_EQ(numsOf(pageAt(s, 3)), std::vector<uint32_t>{15});
  EXPECT_EQ(pageAt(s, 3).ent[0].child, 2);
  EXPECT_EQ(numsOf(pageAt(s, 1)), cat({1, 2, 3}, range(10, 14)));
  EXPECT_EQ(problems(s), "");
}

// A freed page on disk: the marker, the link, and zeros to the end of the
// page; nothing of the entries it held before.
TEST_F(DeleteTest, FreedPageHoldsZerosBehindItsLink) {
  int16_t s = numIndex(range(1, 23));  // page 2 holds 9..15
  ASSERT_GE(s, 0);
  const int P = hdr(s).slotLen;
  ASSERT_EQ(P, 145);
  EXPECT_EQ(removeKey(s, 1), 10);  // merges page 2 into page 1
  ASSERT_EQ(lioFlushPages(), 0);
  const std::vector<uint8_t> f = testsupport::readFile("del.nx0");
  ASSERT_GE(f.size(), size_t(198 + 2 * P));
  const uint8_t* page = f.data() + 198 + P;
  const uint8_t head[9] = {0x1B, 'd', 'e', 'l', 0x1B, 0, 0, 0, 0};  // link 0: the chain was empty
  EXPECT_EQ(std::memcmp(page, head, sizeof head), 0);
  for (int i = int(sizeof head); i < P; ++i) ASSERT_EQ(page[i], 0) << "byte " << i;
}

TEST_F(DeleteTest, MergeIntoLeftSiblingInAWiderTree) {
  // 1..23 as in the right merge; removing 23 leaves the last leaf with 6 and
  // its left sibling (page 2) with 7.
  int16_t s = numIndex(range(1, 23));
  ASSERT_GE(s, 0);
  EXPECT_EQ(removeKey(s, 23), 230);
  EXPECT_EQ(numsOf(pageAt(s, 2)), range(9, 22));
  EXPECT_TRUE(pageAt(s, 4).freed);
  EXPECT_EQ(numsOf(pageAt(s, 3)), std::vector<uint32_t>{8});
  EXPECT_EQ(pageAt(s, 3).ent[0].child, 2);
  EXPECT_EQ(hdr(s).chainHead, 4);
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, RootLosesALevel) {
  // Both sides: a merge with the right sibling and one into the left one.
  const struct {
    uint32_t remove;
    std::vector<uint32_t> rest;
  } cases[] = {{1, range(2, 15)}, {15, range(1, 14)}, {8, cat(range(1, 7), range(9, 15))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    std::string name = "root" + std::to_string(c.remove) + ".nx0";
    int16_t s = numIndex(range(1, 15), name.c_str());
    ASSERT_GE(s, 0);
    EXPECT_EQ(removeKey(s, c.remove), int32_t(c.remove * 10));
    EXPECT_EQ(hdr(s).root, 1);  // the merged page
    EXPECT_EQ(numsOf(pageAt(s, 1)), c.rest);
    EXPECT_EQ(pageAt(s, 1).leftmost, 0);
    EXPECT_TRUE(pageAt(s, 2).freed);
    EXPECT_TRUE(pageAt(s, 3).freed);
    // The sibling was freed first, then the old root.
    EXPECT_EQ(hdr(s).chainHead, 3);
    EXPECT_EQ(freedLink(s, 3), 2u);
    EXPECT_EQ(freedLink(s, 2), 0u);
    EXPECT_EQ(hdr(s).inUse, 1);
    EXPECT_EQ(hdr(s).keyCount, 14);
    EXPECT_EQ(problems(s), "");
    ASSERT_EQ(lioClose(s), 0);
  }
}

TEST_F(DeleteTest, LastKeyFreesTheRoot) {
  int16_t s = numIndex({42});
  ASSERT_GE(s, 0);
  EXPECT_EQ(removeKey(s, 42), 420);
  EXPECT_EQ(hdr(s).root, 0);
  EXPECT_EQ(hdr(s).keyCount, 0);
  EXPECT_EQ(hdr(s).inUse, 0);
  EXPECT_EQ(hdr(s).chainHead, 1);
  EXPECT_TRUE(pageAt(s, 1).freed);
  EXPECT_EQ(lioEmpty(s), -1);
  EXPECT_EQ(problems(s), "");
  // The next insertion makes its root on the freed page.
  insertNums(s, {7});
  EXPECT_EQ(hdr(s).root, 1);
  EXPECT_EQ(hdr(s).chainHead, 0);
  EXPECT_EQ(hdr(s).inUse, 1);
  EXPECT_EQ(numsOf(pageAt(s, 1)), std::vector<uint32_t>{7});
}

TEST_F(DeleteTest, ShrinksToEmptyAndGrowsOnFreedPages) {
  // A three-level tree emptied key by key from both ends towards the middle.
  int16_t s = numIndex(range(1, 400));
  ASSERT_GE(s, 0);
  IndexStats st;
  ASSERT_EQ(problems(s, &st), "");
  ASSERT_EQ(st.levels, 3);
  const int32_t pages = hdr(s).inUse;
  for (uint32_t i = 0; i < 200; ++i) {
    for (uint32_t v : {1 + i, 400 - i}) {
      ASSERT_EQ(removeKey(s, v), int32_t(v * 10)) << v;
      ASSERT_EQ(hdr(s).keyCount, int32_t(399 - 2 * i - (v == 1 + i ? 0 : 1))) << v;
    }
    if (i % 25 == 0) {
      ASSERT_EQ(problems(s), "") << "after " << i;
    }
  }
  EXPECT_EQ(hdr(s).root, 0);
  EXPECT_EQ(hdr(s).inUse, 0);
  EXPECT_EQ(lioEmpty(s), -1);
  EXPECT_EQ(problems(s, &st), "");
  EXPECT_EQ(st.freePages, pages);

  // Growing again takes every freed page before the file gets longer.
  insertNums(s, range(1, 400));
  EXPECT_EQ(hdr(s).chainHead, 0);
  EXPECT_EQ(problems(s, &st), "");
  EXPECT_EQ(st.freePages, 0);
  EXPECT_EQ(hdr(s).inUse, pages);
}

TEST_F(DeleteTest, NullKeyRemovesTheEntryUnderTheCursor) {
  int16_t s = numIndex(range(10, 150, 10));
  ASSERT_GE(s, 0);
  Key k40 = numKey(40);
  ASSERT_EQ(lioFind(s, k40.data()), 400);
  EXPECT_EQ(lioDelete(s, nullptr), 400);
  EXPECT_EQ(hdr(s).depth, 0);
  EXPECT_EQ(numOf(hdr(s).curKey), 40u);
  EXPECT_EQ(lioFind(s, k40.data()), 0);

  // After a search that missed, the current key is in no entry.
  Key k75 = numKey(75);
  ASSERT_EQ(lioSearch(s, k75.data(), 0), 0);
  EXPECT_EQ(lioDelete(s, nullptr), 0);
  EXPECT_EQ(hdr(s).keyCount, 14);
  // Removing 40 had merged the two leaves into the root page 1.
  EXPECT_EQ(hdr(s).root, 1);
  EXPECT_EQ(numsOf(pageAt(s, 1)), cat({10, 20, 30}, range(50, 150, 10)));
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, NullKeyRemovesExactlyOneOfEqualKeys) {
  int16_t s = makeIndex("dups.nx0", 4, 4, 1);
  ASSERT_GE(s, 0);
  Key k = numKey(5);
  for (int32_t r = 1; r <= 30; ++r) ASSERT_EQ(lioInsert(s, k.data(), r), r);
  for (int32_t r : {17, 1, 30}) {
    ASSERT_EQ(lioFindRec(s, k.data(), r), r);
    EXPECT_EQ(lioDelete(s, nullptr), r);
  }
  std::vector<int32_t> want;
  for (int32_t r = 2; r <= 29; ++r)
    if (r != 17) want.push_back(r);
  want.push_back(29);
  EXPECT_EQ(walkForward(s, 100), want);
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, KeyedFormWithoutDuplicates) {
  int16_t s = numIndex(range(10, 150, 10));
  ASSERT_GE(s, 0);
  EXPECT_EQ(removeKey(s, 75), 0);  // absent: nothing changes
  EXPECT_EQ(hdr(s).keyCount, 15);
  EXPECT_EQ(numsOf(pageAt(s, 1)), range(10, 70, 10));
  EXPECT_EQ(removeKey(s, 150), 1500);
  EXPECT_EQ(removeKey(s, 150), 0);
  EXPECT_EQ(hdr(s).keyCount, 14);
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, KeyedFormWithDuplicatesTakesOnlySequenceZero) {
  int16_t s = makeIndex("kdup.nx0", 4, 4, 1);
  ASSERT_GE(s, 0);
  Key k = numKey(5), other = numKey(6);
  for (int32_t r : {51, 52, 53}) ASSERT_EQ(lioInsert(s, k.data(), r), r);
  ASSERT_EQ(lioInsert(s, other.data(), 60), 60);
  // The group's first entry has sequence number 0: the keyed form takes it.
  EXPECT_EQ(lioDelete(s, k.data()), 51);
  // Now the group starts at sequence number 1: nothing is removed.
  EXPECT_EQ(lioDelete(s, k.data()), 0);
  EXPECT_EQ(hdr(s).keyCount, 3);
  EXPECT_EQ(walkForward(s, 10), (std::vector<int32_t>{52, 53, 60, 60}));
  EXPECT_EQ(problems(s), "");
}

TEST_F(DeleteTest, DamagedTreesFail) {
  // Each case patches one byte range of the file of keys 1..15 (page length
  // 145, page n at 198 + (n - 1) * 145) and removes one key. A sibling that
  // cannot be had fails the call after the leaf was written without the key.
  const int L = 14 * (4 + 6) + 5;
  auto pageByte = [&](int page, int off) { return size_t(198 + (page - 1) * L + off); };
  const int entry0Child = 4 + 4;  // after the key of entry 0
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    uint32_t remove;
    int32_t again;  // a second and third try: -1, or 0 when the leaf had lost the key
  } cases[] = {
      {"right sibling beyond the file", pageByte(3, entry0Child), {0, 0x10, 0}, 1, 0},
      {"left sibling beyond the file", pageByte(3, 1), {0, 0x10, 0}, 15, 0},
      {"right sibling holds no entry", pageByte(2, 0), {0}, 1, 0},
      {"root's leftmost child is the root", pageByte(3, 1), {0, 0, 3}, 1, -1},
      {"root page beyond the file", 24, {0x99, 0, 0, 0}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::string("dmg") + std::to_string(&c - cases) + ".nx0";
    int16_t s = numIndex(range(1, 15), name.c_str());
    ASSERT_GE(s, 0);
    ASSERT_EQ(lioClose(s), 0);
    {
      std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(c.at));
      f.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    }
    s = openIndex(name.c_str());
    ASSERT_GE(s, 0);
    // The null form, with the cursor placed by hand on the key.
    Key k = numKey(c.remove);
    std::memcpy(lioHeaderOf(s)->curKey, k.data(), 21);
    EXPECT_EQ(lioDelete(s, nullptr), -1);
    // Failed calls leave the page stack free for the next ones.
    for (int round = 1; round < 3; ++round) EXPECT_EQ(lioDelete(s, nullptr), c.again) << round;
  }
}
