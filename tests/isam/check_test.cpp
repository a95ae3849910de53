// Tests of the structural check of an index open in the file table.
#include <cstdint>
#include <string>
#include <vector>

#include "isam/check.h"
#include "isam/lio.h"
#include "test_support.h"

using namespace isam;
using testsupport::ScratchDir;

namespace {

// An index of 4-byte unsigned keys holding `count` keys over many pages.
int16_t filledIndex(const char* name, uint32_t count) {
  if (lioCreate(name, 4, 4, 0) != 0) return -1;
  const int16_t slot = lioOpen(name);
  if (slot < 0) return -1;
  for (uint32_t i = 1; i <= count; ++i) {
    uint8_t key[kMaxStoredKey] = {uint8_t(i), uint8_t(i >> 8)};  // the room lioInsert asks for
    if (lioInsert(slot, key, int32_t(i)) != int32_t(i)) return -1;
  }
  return slot;
}

}  // namespace

// The page length of an index follows from its stored key length k as
// 14 * (k + 6) + 5: 145 bytes for k = 4. The check reads pages whole into
// buffers of that length, so a header giving any other length is refused
// before a page is read (a length of 2000 overran them).
TEST(CheckIndexFile, RefusesAPageLengthThatDoesNotFitTheKeyLength) {
  ScratchDir dir;
  const int16_t slot = filledIndex("T.nx0", 300);
  ASSERT_GE(slot, 0);
  FILEHDR* h = lioHeaderOf(slot);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->slotLen, 145);
  std::vector<std::string> problems;
  IndexStats stats;
  EXPECT_TRUE(checkIndexFile(slot, problems, &stats));
  EXPECT_EQ(stats.keys, 300);
  for (const int16_t bad : {2000, 369, 146, 144, 0, -145}) {
    h->slotLen = bad;
    problems.clear();
    EXPECT_FALSE(checkIndexFile(slot, problems, &stats)) << bad;
    ASSERT_EQ(problems.size(), 1u) << bad;
    EXPECT_EQ(problems[0], "page length " + std::to_string(bad) + " does not fit stored key length 4 (145 expected)");
    EXPECT_EQ(stats.problemCount, 1) << bad;
  }
  h->slotLen = 145;
  problems.clear();
  EXPECT_TRUE(checkIndexFile(slot, problems));
  EXPECT_EQ(lioClose(slot), 0);
}
