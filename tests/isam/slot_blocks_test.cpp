// Tests of the block reader: which slots a block holds, the one transfer
// per block, and how each kind of file answers a read cut short or failed.
#include "isam/slot_blocks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "isam/sysio.h"
#include "test_support.h"

using namespace isam;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

constexpr int kLen = 10;
constexpr size_t kBlock = 35;  // three slots of 10 bytes
constexpr int32_t kSlots = 7;

// The reads of the test, through the storage layer's seam.
struct Reads {
  int calls = 0;
  size_t cut = 0;   // when set, the next read returns at most this many bytes
  bool fail = false;
} reads;

ssize_t countedRead(int fd, void* buf, size_t n, off_t off) {
  ++reads.calls;
  if (reads.fail) {
    errno = EIO;
    return -1;
  }
  if (reads.cut != 0) {
    n = std::min(n, reads.cut);
    reads.cut = 0;
  }
  return ::pread(fd, buf, n, off);
}

// The bytes slot n holds in the fixture.
std::string slotText(int32_t n) { return std::string(size_t(kLen), char('a' + n)); }

std::string textOf(const uint8_t* slot) {
  return slot == nullptr ? "-" : std::string(reinterpret_cast<const char*>(slot), size_t(kLen));
}

// A data file of seven slots of 10 bytes and a partial slot of 4 bytes.
class SlotBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lioInit();
    ASSERT_EQ(lioCreate("s.dt", kLen, kDataType, 0), 0);
    std::vector<uint8_t> bytes = readFile("s.dt");
    for (int32_t n = 1; n <= kSlots; ++n) {
      const std::string s = slotText(n);
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    bytes.insert(bytes.end(), 4, 'z');
    writeFile("s.dt", bytes);
    reads = Reads{};
  }
  void TearDown() override {
    sysio::readHook = nullptr;
    lioInit();
  }
  ScratchDir dir;
};

TEST_F(SlotBlocksTest, BlockLengthStopsAtTheLastSlot) {
  const SlotBlocks b = slotBlocks(kLen, kBlock);
  EXPECT_EQ(b.perBlock, 3);
  const struct { int32_t first, last, length; } cases[] = {
      {1, kSlots, 3}, {5, kSlots, 3}, {6, kSlots, 2}, {7, kSlots, 1}, {8, kSlots, 0},
      {0, kSlots, 0}, {6, INT32_MAX, 3}, {INT32_MAX, INT32_MAX, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(blockLength(b, c.first, c.last), c.length) << c.first << " " << c.last;
  // A slot longer than the block asked for still gets a block of its own.
  EXPECT_EQ(slotBlocks(100, kBlock).perBlock, 1);
}

TEST_F(SlotBlocksTest, ReadOnlyFileIsReadAllOrNothing) {
  RoFile f;
  int err = 0;
  ASSERT_EQ(openReadOnly("s.dt", f, err), Opened::ok);
  sysio::readHook = countedRead;
  SlotBlocks b = slotBlocks(kLen, kBlock);
  const struct {
    int32_t first, last;
    size_t cut;  // the first read of the block returns at most this
    int32_t held;
    int calls;
    const char* firstSlot;  // what slot `first` holds afterwards
  } cases[] = {
      {1, kSlots, 0, 3, 1, "bbbbbbbbbb"},
      {6, kSlots, 0, 2, 1, "gggggggggg"},
      {4, kSlots, 15, 3, 2, "eeeeeeeeee"},  // a short read is followed by the rest
      {6, 9, 0, 0, 2, "-"},                 // the file ends before the block: nothing held
      {8, kSlots, 0, 0, 0, "-"},            // past the last slot: no read
  };
  for (const auto& c : cases) {
    reads.calls = 0;
    reads.cut = c.cut;
    EXPECT_EQ(readBlock(b, f, c.first, c.last), c.held) << c.first;
    EXPECT_EQ(reads.calls, c.calls) << c.first;
    EXPECT_EQ(textOf(heldSlot(b, c.first)), c.firstSlot) << c.first;
    if (c.held > 0) {
      EXPECT_EQ(textOf(heldSlot(b, c.first + c.held - 1)), slotText(c.first + c.held - 1)) << c.first;
    }
    EXPECT_EQ(heldSlot(b, c.first + c.held), nullptr) << c.first;
  }
  reads.fail = true;
  EXPECT_EQ(readBlock(b, f, 1, kSlots), 0);
  EXPECT_EQ(heldSlot(b, 1), nullptr);
}

TEST_F(SlotBlocksTest, FileTableFileIsReadInOneTransferOfWholeSlots) {
  const int16_t s = lioBadOpen("s.dt");
  ASSERT_GE(s, 0);
  sysio::readHook = countedRead;
  SlotBlocks b = slotBlocks(kLen, kBlock);
  const struct {
    int32_t first, last;
    size_t cut;
    int32_t held;
  } cases[] = {
      {1, kSlots, 0, 3},
      {6, INT32_MAX, 0, 2},  // the file's end: its partial slot is no slot
      {1, kSlots, 25, 2},    // a short read keeps the whole slots it brought
      {8, INT32_MAX, 0, 0},  // only the partial slot is left
  };
  for (const auto& c : cases) {
    reads.calls = 0;
    reads.cut = c.cut;
    EXPECT_EQ(readBlock(b, s, c.first, c.last), c.held) << c.first;
    EXPECT_EQ(reads.calls, 1) << c.first;
    for (int32_t n = c.first; n < c.first + c.held; ++n) EXPECT_EQ(textOf(heldSlot(b, n)), slotText(n)) << n;
    EXPECT_EQ(heldSlot(b, c.first + c.held), nullptr) << c.first;
  }
  reads.fail = true;
  EXPECT_EQ(readBlock(b, s, 1, kSlots), 0);
  EXPECT_EQ(heldSlot(b, 1), nullptr);
  lioClose(s);
}

TEST_F(SlotBlocksTest, WalkReadsEachBlockOnce) {
  const int16_t s = lioBadOpen("s.dt");
  ASSERT_GE(s, 0);
  sysio::readHook = countedRead;
  SlotBlocks b = slotBlocks(kLen, kBlock);
  std::string seen;
  for (int32_t n = 1; n <= kSlots; ++n) seen += textOf(slotAt(b, s, n)).substr(0, 1);
  EXPECT_EQ(seen, "bcdefgh");
  EXPECT_EQ(reads.calls, 3);  // blocks from slots 1, 4 and 7
  // Going back to a slot before the block reads the block from there.
  EXPECT_EQ(textOf(slotAt(b, s, 2)), slotText(2));
  EXPECT_EQ(reads.calls, 4);
  EXPECT_EQ(slotAt(b, s, kSlots + 1), nullptr);
  EXPECT_EQ(slotAt(b, s, 0), nullptr);
  lioClose(s);
}

}  // namespace
