// seam_test.cpp — the order of the storage layer's writes, seen through its
// write hook: the modified mark reaches the disk before the first slot of a
// file does, a file that cannot take the mark is not written, and a failed
// commit around a clean header is a failure.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/lio.h"
#include "isam/sysio.h"
#include "tests/reliability/stages.h"

namespace reliability {
namespace {

struct Seen {
  off_t off;
  size_t n;
  int mark;  // of a header write, else -1
};

std::vector<Seen> seen;
int failFrom = 0;  // 1-based write number from which writes fail; 0 none

ssize_t recordingHook(int fd, const void* buf, size_t n, off_t off) {
  const auto* b = static_cast<const uint8_t*>(buf);
  seen.push_back({off, n, off == 0 && n == 198 ? (b[10] | b[11] << 8) : -1});
  if (failFrom != 0 && int(seen.size()) >= failFrom) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

int syncCalls = 0;
int failSyncAt = 0;  // 1-based fsync number that fails; 0 none
int countingSync(int fd) {
  if (++syncCalls == failSyncAt) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

class WriteOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = freshDir();
    name_ = dir_ + "/T.dt";
    ASSERT_EQ(isam::lioCreate(name_.c_str(), 16, 6, 0), 0);
    slot_ = isam::lioOpen(name_.c_str());
    ASSERT_GE(slot_, 0);
    seen.clear();
    failFrom = 0;
    isam::sysio::writeHook = recordingHook;
    syncCalls = 0;
    failSyncAt = 0;
    isam::sysio::syncHook = countingSync;
  }
  void TearDown() override {
    isam::sysio::writeHook = nullptr;
    isam::sysio::syncHook = nullptr;
    if (slot_ >= 0) isam::lioClose(slot_);
  }
  std::string dir_, name_;
  int16_t slot_ = -1;
};

TEST_F(WriteOrder, MarkIsOnDiskBeforeTheFirstSlot) {
  uint8_t rec[16] = {'a'};
  ASSERT_EQ(isam::lioWrite(slot_, 1, rec), 16);
  ASSERT_EQ(isam::lioWrite(slot_, 2, rec), 16);
  // Header with mark 1 at offset 0, then slot 1 at 198, slot 2 at 214;
  // the mark is written once.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].off, 0);
  EXPECT_EQ(seen[0].mark, 1);
  EXPECT_EQ(seen[1].off, 198);
  EXPECT_EQ(seen[2].off, 214);
  EXPECT_EQ(isam::lioClose(slot_), 0);
  slot_ = -1;
  // The clean close is the last write and clears the mark.
  EXPECT_EQ(seen.back().off, 0);
  EXPECT_EQ(seen.back().mark, 0);
}

// A file that cannot take the mark is not written, and has failed: it is
// written no more, also once the disk takes writes again, and its close
// fails after one more try to put the mark on disk.
TEST_F(WriteOrder, FileThatCannotTakeTheMarkIsNotWritten) {
  uint8_t rec[16] = {'a'};
  failFrom = 1;  // the header write fails
  EXPECT_EQ(isam::lioWrite(slot_, 1, rec), 0);
  ASSERT_EQ(seen.size(), 1u);  // the slot itself was never written
  EXPECT_EQ(seen[0].off, 0);
  failFrom = 0;
  seen.clear();
  EXPECT_EQ(isam::lioWrite(slot_, 1, rec), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(isam::lioClose(slot_), -1);
  slot_ = -1;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mark, 1);
}

// A flush commits the file before its clean header and again after it.
// When either commit fails, the file has failed: its header goes to the disk
// with the mark (over a clean one, when the second commit failed), and every
// later write, flush and close of it fails.
TEST_F(WriteOrder, FailedCommitsAroundTheCleanHeader) {
  const struct {
    int failSync;   // the commit of the flush that fails (after the mark's own)
    size_t writes;  // header writes of the flush
  } cases[] = {{1, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failSync);
    if (slot_ >= 0) isam::lioClose(slot_);
    const std::string name = dir_ + "/F" + std::to_string(c.failSync) + ".dt";
    ASSERT_EQ(isam::lioCreate(name.c_str(), 16, 6, 0), 0);
    slot_ = isam::lioOpen(name.c_str());
    ASSERT_GE(slot_, 0);
    uint8_t rec[16] = {'a'};
    ASSERT_EQ(isam::lioWrite(slot_, 1, rec), 16);
    seen.clear();
    syncCalls = 0;
    failSyncAt = c.failSync;
    EXPECT_EQ(isam::lioFlush(slot_), -1);
    ASSERT_EQ(seen.size(), c.writes);
    EXPECT_EQ(seen.back().off, 0);
    EXPECT_EQ(seen.back().mark, 1);
    failSyncAt = 0;
    seen.clear();
    EXPECT_EQ(isam::lioWrite(slot_, 2, rec), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(isam::lioFlush(slot_), -1);
    EXPECT_EQ(isam::lioClose(slot_), -1);
    slot_ = -1;
    for (const Seen& w : seen) EXPECT_EQ(w.mark, 1);
  }
}

// A file that was not written since it was opened clean has nothing to
// commit: its flush writes the header without an fsync. A written one
// commits its mark, then the file before and after its clean header.
TEST_F(WriteOrder, FlushOfAnUnwrittenFileCommitsNothing) {
  EXPECT_EQ(isam::lioFlush(slot_), 0);
  EXPECT_EQ(syncCalls, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mark, 0);
  uint8_t rec[16] = {'a'};
  ASSERT_EQ(isam::lioWrite(slot_, 1, rec), 16);
  EXPECT_EQ(syncCalls, 1);
  EXPECT_EQ(isam::lioFlush(slot_), 0);
  EXPECT_EQ(syncCalls, 3);
}

TEST_F(WriteOrder, IndexPagesAreMarkedLikeRecords) {
  std::string index = dir_ + "/T.nx0";
  ASSERT_EQ(isam::lioCreate(index.c_str(), 4, 9 | 0x80, 0), 0);
  int16_t ix = isam::lioOpen(index.c_str());
  ASSERT_GE(ix, 0);
  seen.clear();
  uint8_t key[20] = {1, 2, 3, 4};
  ASSERT_GE(isam::lioInsert(ix, key, 2), 0);
  ASSERT_EQ(isam::lioFlushPages(), 0);  // the page goes to the disk now
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].off, 0);
  EXPECT_EQ(seen[0].mark, 1);
  EXPECT_EQ(seen[1].off, 198);  // page 1
  EXPECT_EQ(isam::lioClose(ix), 0);
}

}  // namespace
}  // namespace reliability
