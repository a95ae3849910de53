// A damaged index whose descent path runs through full pages down to the
// deepest level the cursor path holds: an insertion there would split every
// page on the path and need more node buffers than the page stack has. It
// must fail with -1, not end the program.
#include <cstdlib>
#include <vector>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "test_support.h"

using namespace isam;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Pages 1..depth, each with 14 keys 10, 20, ..., 140 (record numbers 1..14);
// every child of page p is page p + 1, the last page is a leaf. Page 1 is
// the root.
int16_t chainOfFullPages(const char* name, int depth) {
  if (lioCreate(name, 4, 9, 0) != 0) return -1;
  int16_t s = lioOpen(name);
  if (s < 0) return -1;
  for (int32_t p = 1; p <= depth; ++p) {
    uint8_t keys[14 * 5] = {};
    NODE node;
    node.count = 14;
    const int32_t child = p < depth ? p + 1 : 0;
    node.leftmost = child;
    for (int i = 0; i < 14; ++i) {
      put32(keys + i * 5, uint32_t(10 * (i + 1)));
      node.ent[i] = NODEENT{keys + i * 5, i + 1, child};
    }
    if (nodWrite(s, p, node) != 0) return -1;
  }
  if (lioFlushPages() != 0) return -1;
  FILEHDR* h = lioHeaderOf(s);
  h->root = 1;
  h->inUse = depth;
  h->keyCount = 14 * depth;
  return s;
}

}  // namespace

TEST(DeepReviewDeathTest, InsertionThroughTenFullPagesFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes of the child: 3 the insertion failed cleanly and changed
  // nothing, 4 it answered something else, 5 the file changed, 6 setup.
  EXPECT_EXIT(
      {
        ScratchDir dir;
        const int16_t s = chainOfFullPages("deep.nx0", 10);
        if (s < 0) std::_Exit(6);
        const std::vector<uint8_t> before = readFile("deep.nx0");
        uint8_t key[4];
        put32(key, 5);
        const int32_t r = lioInsert(s, key, 99);
        if (lioFlushPages() != 0) std::_Exit(6);
        if (readFile("deep.nx0") != before) std::_Exit(5);
        if (lioHeaderOf(s)->keyCount != 140 || lioHeaderOf(s)->inUse != 10) std::_Exit(5);
        std::_Exit(r == -1 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(DeepReview, NineFullPagesStillSplitToTheRoot) {
  ScratchDir dir;
  const int16_t s = chainOfFullPages("nine.nx0", 9);
  ASSERT_GE(s, 0);
  uint8_t key[4];
  put32(key, 5);
  // Every page on the path splits and a new root comes on top: 9 new pages.
  EXPECT_EQ(lioInsert(s, key, 99), 99);
  EXPECT_EQ(lioHeaderOf(s)->inUse, 19);
  EXPECT_EQ(lioHeaderOf(s)->root, 19);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, 127);
  ASSERT_EQ(lioFlushPages(), 0);
  ASSERT_EQ(lioClose(s), 0);
}
