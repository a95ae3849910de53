// Slot count from the file size and the deletion chain rebuilt from the
// markers, on data files made byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "isam/lio.h"
#include "repair/repair.h"

namespace {

using namespace repair_test;

// Opens a hand-made data file with lioBadOpen, as dbmend does.
class OpenDataFile {
 public:
  OpenDataFile(const std::string& name, const DataFile& file) : name_(name) {
    writeFile(name, file.bytes());
    slot_ = isam::lioBadOpen(name.c_str());
  }
  ~OpenDataFile() {
    if (slot_ >= 0) isam::lioClose(slot_);
  }
  int16_t slot() const { return slot_; }
  isam::FILEHDR* header() const { return isam::lioHeaderOf(slot_); }

 private:
  std::string name_;
  int16_t slot_;
};

TEST(CountRecords, WholeSlotsOnly) {
  const struct {
    int16_t recLen;
    int slots;
    int tail;  // bytes of a partial record at the end
    int32_t count;
  } cases[] = {
      {32, 3, 0, 3}, {32, 3, 31, 3}, {32, 0, 0, 0}, {32, 0, 31, 0}, {10, 5, 9, 5}, {1825, 2, 1, 2},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    DataFile f;
    f.recLen = c.recLen;
    f.records.assign(size_t(c.slots), record(c.recLen, "x"));
    f.tail = std::string(size_t(c.tail), 'T');
    f.inUse = 1;  // the header's counter does not matter
    OpenDataFile open("T.dt", f);
    ASSERT_GE(open.slot(), 0);
    EXPECT_EQ(repair::countRecords(open.slot()), c.count)
        << c.recLen << " x " << c.slots << " + " << c.tail;
  }
}

TEST(CountRecords, SlotLengthZeroIsRefused) {
  ScratchDir dir;
  DataFile f;
  f.records.assign(2, record(32));
  std::string bytes = f.bytes();
  set16(bytes, kOffSlotLen, 0);
  writeFile("T.dt", bytes);
  const int16_t slot = isam::lioBadOpen("T.dt");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(repair::countRecords(slot), -1);
  EXPECT_EQ(repair::rebuildDeletionList(slot), -1);
  isam::lioClose(slot);
}

TEST(RebuildDeletionList, RelinksHighestFirstAndTouchesOnlyLinks) {
  ScratchDir dir;
  DataFile f;
  f.records.push_back(catalog(32, 1, {{0, 8, 1}}));
  for (int n = 2; n <= 10; ++n) f.records.push_back(record(32, "rec" + std::to_string(n)));
  // Free slots 3, 7, 9 with stale links and stale bytes behind them; the old
  // head points at a record in use.
  f.records[3 - 1] = freeSlot(32, 99);
  f.records[7 - 1] = freeSlot(32, 4);
  f.records[7 - 1][20] = 'Z';
  f.records[9 - 1] = freeSlot(32, 1);
  f.chainHead = 5;
  const std::string before = f.bytes();
  OpenDataFile open("T.dt", f);
  ASSERT_GE(open.slot(), 0);
  open.header()->inUse = 10;

  testing::internal::CaptureStdout();
  const int32_t freeCount = repair::rebuildDeletionList(open.slot());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rebuilding deletion list\n");
  EXPECT_EQ(freeCount, 3);
  EXPECT_EQ(open.header()->chainHead, 9);
  EXPECT_EQ(open.header()->inUse, 10);  // the caller corrects it

  // Expected records: only bytes 5..8 of slots 9, 7, 3 change, to 7, 3, 0.
  std::string expected = before.substr(kHdrSize);
  auto link = [&](int slot, uint32_t v) { set32(expected, size_t((slot - 1) * 32 + 5), v); };
  link(9, 7);
  link(7, 3);
  link(3, 0);
  const std::string after = readFile("T.dt");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(kHdrSize), expected);
  EXPECT_EQ(after[(7 - 1) * 32 + 20 + kHdrSize], 'Z');
}

TEST(RebuildDeletionList, NoMarkerWritesNothing) {
  ScratchDir dir;
  DataFile f;
  f.records.push_back(catalog(32, 1, {{0, 8, 1}}));
  f.records.push_back(record(32, "a"));
  f.records.push_back(record(32, "b"));
  f.chainHead = 2;  // stale
  const std::string before = f.bytes();
  OpenDataFile open("T.dt", f);
  ASSERT_GE(open.slot(), 0);
  open.header()->inUse = 3;
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::rebuildDeletionList(open.slot()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(open.header()->chainHead, 0);
  // Nothing was written: the file, modified mark included, is unchanged.
  EXPECT_EQ(readFile("T.dt"), before);
}

// A chain that is right already: nothing is written, so the file keeps
// every byte, the clean header included.
TEST(RebuildDeletionList, ChainThatIsRightWritesNothing) {
  ScratchDir dir;
  DataFile f;
  f.records.push_back(catalog(32, 1, {{0, 8, 1}}));
  for (int n = 2; n <= 6; ++n) f.records.push_back(record(32, "rec" + std::to_string(n)));
  f.records[2 - 1] = freeSlot(32, 0);
  f.records[5 - 1] = freeSlot(32, 2);
  f.chainHead = 5;
  const std::string before = f.bytes();
  OpenDataFile open("T.dt", f);
  ASSERT_GE(open.slot(), 0);
  open.header()->inUse = 6;
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::rebuildDeletionList(open.slot()), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(open.header()->chainHead, 5);
  EXPECT_EQ(readFile("T.dt"), before);
}

// Records of 1825 bytes, 143 to a block of reading: free slots at both
// sides of the block ends (143, 144, 286, 287) and in the last, short block.
TEST(RebuildDeletionList, FreeSlotsAcrossTheBlocksOfReading) {
  ScratchDir dir;
  DataFile f;
  f.recLen = 1825;
  f.records.push_back(catalog(1825, 1, {{0, 8, 1}}));
  for (int n = 2; n <= 300; ++n) f.records.push_back(record(1825, "r" + std::to_string(n)));
  const int freed[] = {143, 144, 286, 287, 299};
  for (int n : freed) f.records[size_t(n - 1)] = freeSlot(1825, 7);
  const std::string before = f.bytes();
  OpenDataFile open("T.dt", f);
  ASSERT_GE(open.slot(), 0);
  open.header()->inUse = 300;
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::rebuildDeletionList(open.slot()), 5);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(open.header()->chainHead, 299);
  std::string expected = before.substr(kHdrSize);
  uint32_t previous = 0;
  for (int n : freed) {
    set32(expected, size_t(n - 1) * 1825 + 5, previous);
    previous = uint32_t(n);
  }
  EXPECT_TRUE(readFile("T.dt").substr(kHdrSize) == expected);
}

TEST(RebuildDeletionList, OnlyTheFullMarkerMeansFree) {
  const struct {
    std::string start;
    bool isFree;
  } cases[] = {
      {std::string("\x1b" "del" "\x1b", 5), true},
      {std::string("\x1b" "del" "X", 5), false},
      {std::string("\x1b" "del" "\0", 5), false},
      {std::string("\x1b" "Del" "\x1b", 5), false},
      {std::string("del" "\x1b\x1b", 5), false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    DataFile f;
    f.records.push_back(catalog(32, 1, {{0, 8, 1}}));
    f.records.push_back(record(32, c.start));
    OpenDataFile open("T.dt", f);
    ASSERT_GE(open.slot(), 0);
    open.header()->inUse = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(repair::rebuildDeletionList(open.slot()), c.isFree ? 1 : 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(open.header()->chainHead, c.isFree ? 2 : 0);
  }
}

TEST(RebuildDeletionList, RecordsShorterThanMarkerAndLink) {
  // A 6-byte record holds the marker and only the low byte of the link.
  ScratchDir dir;
  DataFile f;
  f.recLen = 6;
  f.records = {record(6, "cat"), freeSlot(9, 0).substr(0, 6), record(6, "a"),
               freeSlot(9, 0).substr(0, 6)};
  f.records[1][5] = '\x55';
  f.records[3][5] = '\x66';
  OpenDataFile open("T.dt", f);
  ASSERT_GE(open.slot(), 0);
  open.header()->inUse = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::rebuildDeletionList(open.slot()), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(open.header()->chainHead, 4);
  const std::string after = readFile("T.dt");
  ASSERT_EQ(after.size(), size_t(kHdrSize + 4 * 6));
  EXPECT_EQ(after[kHdrSize + 1 * 6 + 5], '\0');  // slot 2 links to 0
  EXPECT_EQ(after[kHdrSize + 3 * 6 + 5], '\x02');  // slot 4 links to 2
}

TEST(RebuildDeletionList, UnreadableSlotFailsWithoutNewHead) {
  ScratchDir dir;
  DataFile f;
  f.records = {catalog(32, 1, {{0, 8, 1}}), freeSlot(32, 0), record(32, "a")};
  f.chainHead = 3;
  OpenDataFile open("T.dt", f);
  ASSERT_GE(open.slot(), 0);
  open.header()->inUse = 5;  // two slots more than the file holds
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::rebuildDeletionList(open.slot()), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(open.header()->chainHead, 3);
}

}  // namespace
