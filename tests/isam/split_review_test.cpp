// The split of a full root page, for a 15th key in every region of the 14
// held: the 8th smallest of the 15 goes up into a new root, the 7 smaller
// stay on page 1, the 7 larger go to page 2. Page bytes read from the file.
#include <string>
#include <vector>

#include "isam/codec.h"
#include "isam/lio.h"
#include "test_support.h"

using namespace isam;
using testsupport::le32;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

constexpr int kKey = 4;                          // type 9, no duplicates
constexpr int kEntry = kKey + 6;                 // key, child, record number
constexpr int kPage = 14 * kEntry + 5;           // 145
static_assert(kPage == 145);

struct PageBytes {
  int count;
  uint32_t leftmost;
  std::vector<uint32_t> keys, children, recnos;
};

PageBytes page(const std::vector<uint8_t>& f, int n) {
  const uint8_t* p = f.data() + 198 + (n - 1) * kPage;
  PageBytes b{p[0], get24be(p + 1), {}, {}, {}};
  for (int i = 0; i < b.count && i < 14; ++i) {
    const uint8_t* e = p + 4 + i * kEntry;
    b.keys.push_back(get32(e));
    b.children.push_back(get24be(e + kKey));
    b.recnos.push_back(get24be(e + kKey + 3));
  }
  return b;
}

std::vector<uint32_t> plus(const std::vector<uint32_t>& v, uint32_t d) {
  std::vector<uint32_t> r;
  for (uint32_t x : v) r.push_back(x + d);
  return r;
}

}  // namespace

TEST(SplitReview, FifteenthKeyInEveryRegionOfTheFullRoot) {
  // Keys 10, 20, ..., 140 first (record number = key + 1000), then the 15th.
  const struct {
    uint32_t key;
    std::vector<uint32_t> left;
    uint32_t up;
    std::vector<uint32_t> right;
  } cases[] = {
      {5, {5, 10, 20, 30, 40, 50, 60}, 70, {80, 90, 100, 110, 120, 130, 140}},    // in front
      {65, {10, 20, 30, 40, 50, 60, 65}, 70, {80, 90, 100, 110, 120, 130, 140}},  // after entry 5
      {75, {10, 20, 30, 40, 50, 60, 70}, 75, {80, 90, 100, 110, 120, 130, 140}},  // after entry 6: goes up
      {85, {10, 20, 30, 40, 50, 60, 70}, 80, {85, 90, 100, 110, 120, 130, 140}},  // after entry 7
      {135, {10, 20, 30, 40, 50, 60, 70}, 80, {90, 100, 110, 120, 130, 135, 140}},
      {145, {10, 20, 30, 40, 50, 60, 70}, 80, {90, 100, 110, 120, 130, 140, 145}},  // at the end
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(lioCreate("s.nx0", kKey, 9, 0), 0);
    int16_t s = lioOpen("s.nx0");
    ASSERT_GE(s, 0);
    uint8_t key[kKey];
    for (uint32_t v = 10; v <= 140; v += 10) {
      put32(key, v);
      ASSERT_EQ(lioInsert(s, key, int32_t(v + 1000)), int32_t(v + 1000));
    }
    put32(key, c.key);
    ASSERT_EQ(lioInsert(s, key, int32_t(c.key + 1000)), int32_t(c.key + 1000)) << c.key;
    ASSERT_EQ(lioClose(s), 0);

    std::vector<uint8_t> f = readFile("s.nx0");
    ASSERT_EQ(f.size(), size_t(198 + 3 * kPage)) << c.key;
    EXPECT_EQ(le32(f, 12), 3u) << c.key;   // pages in use
    EXPECT_EQ(le32(f, 16), 15u) << c.key;  // keys
    EXPECT_EQ(le32(f, 24), 3u) << c.key;   // root
    const PageBytes left = page(f, 1), right = page(f, 2), root = page(f, 3);
    EXPECT_EQ(left.keys, c.left) << c.key;
    EXPECT_EQ(left.recnos, plus(c.left, 1000)) << c.key;
    EXPECT_EQ(left.children, std::vector<uint32_t>(7, 0)) << c.key;
    EXPECT_EQ(left.leftmost, 0u) << c.key;
    EXPECT_EQ(right.keys, c.right) << c.key;
    EXPECT_EQ(right.recnos, plus(c.right, 1000)) << c.key;
    EXPECT_EQ(right.children, std::vector<uint32_t>(7, 0)) << c.key;
    EXPECT_EQ(right.leftmost, 0u) << c.key;
    EXPECT_EQ(root.keys, std::vector<uint32_t>{c.up}) << c.key;
    EXPECT_EQ(root.recnos, std::vector<uint32_t>{c.up + 1000}) << c.key;
    EXPECT_EQ(root.leftmost, 1u) << c.key;
    EXPECT_EQ(root.children, std::vector<uint32_t>{2}) << c.key;
  }
}

TEST(SplitReview, LeafSplitUnderARootPutsItsMiddleKeyIntoTheRoot) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("l.nx0", kKey, 9, 0), 0);
  int16_t s = lioOpen("l.nx0");
  ASSERT_GE(s, 0);
  uint8_t key[kKey];
  // 10 .. 230 ascending: the 15th key (150) splits the root leaf (80 goes
  // up); page 2 then fills to 14 keys (90 .. 220) and the 23rd key (230)
  // splits it: its 8th of 15, 160, joins 80 in the root, and a new page 4
  // takes the 7 largest.
  for (uint32_t v = 10; v <= 230; v += 10) {
    put32(key, v);
    ASSERT_EQ(lioInsert(s, key, int32_t(v)), int32_t(v));
  }
  ASSERT_EQ(lioClose(s), 0);
  std::vector<uint8_t> f = readFile("l.nx0");
  ASSERT_EQ(f.size(), size_t(198 + 4 * kPage));
  EXPECT_EQ(le32(f, 12), 4u);
  EXPECT_EQ(le32(f, 16), 23u);
  EXPECT_EQ(le32(f, 24), 3u);
  const PageBytes root = page(f, 3);
  EXPECT_EQ(root.keys, (std::vector<uint32_t>{80, 160}));
  EXPECT_EQ(root.recnos, (std::vector<uint32_t>{80, 160}));
  EXPECT_EQ(root.leftmost, 1u);
  EXPECT_EQ(root.children, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(page(f, 1).keys, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60, 70}));
  EXPECT_EQ(page(f, 2).keys, (std::vector<uint32_t>{90, 100, 110, 120, 130, 140, 150}));
  EXPECT_EQ(page(f, 4).keys, (std::vector<uint32_t>{170, 180, 190, 200, 210, 220, 230}));
  for (int n : {1, 2, 4}) {
    EXPECT_EQ(page(f, n).leftmost, 0u) << n;
    EXPECT_EQ(page(f, n).children, std::vector<uint32_t>(7, 0)) << n;
  }
}
