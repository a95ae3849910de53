// Tests of the read cache of data records behind lioRead: which reads reach
// the file, what they bring back after writes, failed reads and closes.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "isam/record_cache.h"
#include "isam/sysio.h"
#include "test_support.h"

using namespace isam;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Records of 100 bytes: 16384 / 100 = 163 slots to a block, so block 0 is
// slots 1 to 163, block 1 slots 164 to 326, and so on.
constexpr int kLen = 100;
constexpr int kPerBlock = 163;

// Every pread the storage layer makes, and the reads to fail.
struct ReadLog {
  int calls = 0;
  std::vector<size_t> sizes;
  bool failBlocks = false;  // reads of more than one record fail
  bool failAll = false;
};
ReadLog reads;
int writes = 0;
bool failWrites = false;
bool failRuns = false;  // writes of more than one record fail

ssize_t countedRead(int fd, void* buf, size_t n, off_t off) {
  ++reads.calls;
  reads.sizes.push_back(n);
  if (reads.failAll || (reads.failBlocks && n > size_t(kLen))) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, n, off);
}

ssize_t countedWrite(int fd, const void* buf, size_t n, off_t off) {
  ++writes;
  if ((failWrites && n == size_t(kLen)) || (failRuns && n > size_t(kLen))) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

// Slot n of the file as written: every byte n % 251, and byte 0 the tag.
std::vector<uint8_t> recordOf(int32_t n, uint8_t tag = 0) {
  std::vector<uint8_t> r(size_t(kLen), uint8_t(n % 251));
  r[0] = tag;
  return r;
}

// A data file of `slots` records written straight to disk, header included.
void makeFile(const char* name, int32_t slots) {
  ASSERT_EQ(lioCreate(name, kLen, kDataType, 0), 0);
  std::vector<uint8_t> bytes = readFile(name);
  for (int32_t n = 1; n <= slots; ++n) {
    const std::vector<uint8_t> r = recordOf(n);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  testsupport::writeFile(name, bytes);
}

// makeFile, then the file opened: its slot in the file table, -1 if not.
int16_t freshFile(const char* name, int32_t slots) {
  makeFile(name, slots);
  return ::testing::Test::HasFatalFailure() ? int16_t(-1) : lioOpen(name);
}

std::vector<uint8_t> onDisk(const char* name, int32_t n) {
  const std::vector<uint8_t> b = readFile(name);
  const size_t at = size_t(kHeaderSize) + size_t(n - 1) * kLen;
  if (b.size() < at + kLen) return {};
  return std::vector<uint8_t>(b.begin() + long(at), b.begin() + long(at + kLen));
}

std::vector<uint8_t> readSlot(int16_t s, int32_t n, int* answer = nullptr) {
  std::vector<uint8_t> buf(size_t(kLen), 0xEE);
  const int got = lioRead(s, n, buf.data());
  if (answer) *answer = got;
  return got == kLen ? buf : std::vector<uint8_t>{};
}

class RecordCache : public ::testing::Test {
 protected:
  void SetUp() override {
    lioInit();
    reads = ReadLog{};
    writes = 0;
    failWrites = false;
    failRuns = false;
    sysio::readHook = countedRead;
    sysio::writeHook = countedWrite;
  }
  void TearDown() override {
    lioGatherRecordWrites(false);
    sysio::readHook = nullptr;
    sysio::writeHook = nullptr;
    recordSetCapacity(kRecordCacheBlocks);
    lioInit();
  }
  ScratchDir dir;
};

TEST_F(RecordCache, ABlockIsReadOnceForEveryRecordInIt) {
  const int16_t s = freshFile("r.dt", 400);
  ASSERT_GE(s, 0);
  const int opened = reads.calls;  // the header
  const struct { int32_t n; int preads; size_t size; } cases[] = {
      {1, 1, kPerBlock * kLen},             // block 0 read whole
      {2, 0, 0},
      {kPerBlock, 0, 0},                    // last slot of block 0
      {kPerBlock + 1, 1, kPerBlock * kLen}, // first of block 1
      {7, 0, 0},
      {326, 0, 0},
      {327, 1, kPerBlock * kLen},           // block 2 asks for 163 slots, gets 74
      {400, 0, 0},                          // the last record of the file
  };
  for (const auto& c : cases) {
    const int before = reads.calls;
    EXPECT_EQ(readSlot(s, c.n), recordOf(c.n)) << c.n;
    EXPECT_EQ(reads.calls - before, c.preads) << c.n;
    if (c.preads == 1) {
      EXPECT_EQ(reads.sizes.back(), c.size) << c.n;
    }
  }
  EXPECT_EQ(reads.calls - opened, 3);
  EXPECT_EQ(recordBlocksOf(s), 3);
  EXPECT_EQ(recordBlocksHeld(), 3);
  ASSERT_EQ(lioClose(s), 0);
}

TEST_F(RecordCache, ReadsAfterWritesSeeTheWrittenBytes) {
  const int16_t s = freshFile("r.dt", 400);
  ASSERT_GE(s, 0);
  ASSERT_EQ(readSlot(s, 5), recordOf(5));
  ASSERT_EQ(readSlot(s, 200), recordOf(200));
  // One record, then three across the end of block 0 in one transfer.
  const int w0 = writes;
  ASSERT_EQ(lioWrite(s, 5, recordOf(5, 'a').data()), kLen);
  EXPECT_EQ(writes - w0, 2);  // the mark, then the record: no write is put off
  std::vector<uint8_t> three;
  for (int32_t n : {162, 163, 164}) {
    const std::vector<uint8_t> r = recordOf(n, 'b');
    three.insert(three.end(), r.begin(), r.end());
  }
  ASSERT_EQ(lioWriteSlots(s, 162, 3, three.data()), 3);
  // Freeing a record writes its slot too.
  ASSERT_EQ(lioFree(s, 200), 0);
  std::vector<uint8_t> freed(size_t(kLen), 0);
  std::memcpy(freed.data(), kDeletionMarker, 5);

  const int before = reads.calls;
  EXPECT_EQ(readSlot(s, 5), recordOf(5, 'a'));
  for (int32_t n : {162, 163, 164}) EXPECT_EQ(readSlot(s, n), recordOf(n, 'b')) << n;
  EXPECT_EQ(readSlot(s, 200), freed);
  EXPECT_EQ(readSlot(s, 6), recordOf(6));
  EXPECT_EQ(reads.calls, before);  // every one of them from the blocks
  // The allocation takes the freed slot back through the cached copy.
  EXPECT_EQ(lioAlloc(s), 200);
  EXPECT_EQ(reads.calls, before);
  // And the disk holds what the cache answers.
  EXPECT_EQ(onDisk("r.dt", 5), recordOf(5, 'a'));
  EXPECT_EQ(onDisk("r.dt", 164), recordOf(164, 'b'));
  EXPECT_EQ(onDisk("r.dt", 200), freed);
  ASSERT_EQ(lioClose(s), 0);
}

TEST_F(RecordCache, AFailedWriteSendsTheNextReadToTheFile) {
  const int16_t s = freshFile("r.dt", 100);
  ASSERT_GE(s, 0);
  ASSERT_EQ(readSlot(s, 9), recordOf(9));
  failWrites = true;
  EXPECT_EQ(lioWrite(s, 9, recordOf(9, 'x').data()), 0);  // the failure at its call
  failWrites = false;
  const int before = reads.calls;
  EXPECT_EQ(readSlot(s, 9), onDisk("r.dt", 9));
  EXPECT_EQ(reads.calls - before, 1);
  EXPECT_EQ(lioClose(s), -1);  // the failed write sticks to the file
}

TEST_F(RecordCache, AFailedReadFailsTheCallExactlyWhenTheRecordCannotBeRead) {
  const int16_t s = freshFile("r.dt", 10);
  ASSERT_GE(s, 0);
  const struct {
    const char* what;
    bool failBlocks, failAll;
    int32_t n;
    bool ok;
    int preads;
  } cases[] = {
      // The block read fails, the record alone is read: the call succeeds.
      {"block read fails", true, false, 3, true, 2},
      {"every read fails", false, true, 3, false, 2},
      {"beyond the end of the file", false, false, 11, false, 2},
      {"far beyond the end", false, false, 5000, false, 2},
      // The block read for slot 11 brought slots 1 to 10: no read fails now.
      {"the last record", true, true, 10, true, 0},
      {"another record of the block", true, true, 4, true, 0},
  };
  for (const auto& c : cases) {
    reads.failBlocks = c.failBlocks;
    reads.failAll = c.failAll;
    const int before = reads.calls;
    int answer = -7;
    const std::vector<uint8_t> got = readSlot(s, c.n, &answer);
    EXPECT_EQ(answer, c.ok ? kLen : 0) << c.what;
    if (c.ok) {
      EXPECT_EQ(got, recordOf(c.n)) << c.what;
    }
    EXPECT_EQ(reads.calls - before, c.preads) << c.what;
  }
  reads = ReadLog{};
  ASSERT_EQ(lioClose(s), 0);
}

TEST_F(RecordCache, SlotsWrittenBeyondTheEndOfTheFileAreReadBack) {
  const int16_t s = freshFile("r.dt", 10);
  ASSERT_GE(s, 0);
  ASSERT_EQ(readSlot(s, 1), recordOf(1));  // the block holds slots 1 to 10
  ASSERT_EQ(lioWrite(s, 11, recordOf(11, 'n').data()), kLen);  // right behind them
  ASSERT_EQ(lioWrite(s, 20, recordOf(20, 'g').data()), kLen);  // behind a gap
  int before = reads.calls;
  EXPECT_EQ(readSlot(s, 11), recordOf(11, 'n'));
  EXPECT_EQ(reads.calls, before);
  EXPECT_EQ(readSlot(s, 20), recordOf(20, 'g'));  // the block is read again
  EXPECT_EQ(reads.calls - before, 1);
  std::vector<uint8_t> gap(size_t(kLen), 0);      // the hole reads as zeros
  before = reads.calls;
  EXPECT_EQ(readSlot(s, 15), gap);
  EXPECT_EQ(reads.calls, before);
  ASSERT_EQ(lioClose(s), 0);
}

TEST_F(RecordCache, TheLeastRecentlyUsedBlockMakesRoom) {
  makeFile("r.dt", 700);  // blocks 0 to 4
  ASSERT_TRUE(recordSetCapacity(2));
  EXPECT_FALSE(recordSetCapacity(0));
  EXPECT_FALSE(recordSetCapacity(kRecordCacheBlocks + 1));
  const int16_t s = lioOpen("r.dt");
  ASSERT_GE(s, 0);
  // Slot 1 is in block 0, 200 in block 1, 400 in block 2, 600 in block 3.
  const struct { int32_t n; int preads; } steps[] = {
      {1, 1},    // {0}
      {200, 1},  // {1, 0}
      {2, 0},    // {0, 1}
      {400, 1},  // {2, 0}: block 1 was the least recently used
      {3, 0},    // {0, 2}
      {201, 1},  // {1, 0}: block 2 out
      {401, 1},  // {2, 1}: block 0 out
      {4, 1},    // {0, 2}
      {600, 1},  // {3, 0}
      {402, 1},  // {2, 3}
  };
  for (const auto& c : steps) {
    const int before = reads.calls;
    EXPECT_EQ(readSlot(s, c.n), recordOf(c.n)) << c.n;
    EXPECT_EQ(reads.calls - before, c.preads) << c.n;
    EXPECT_LE(recordBlocksHeld(), 2) << c.n;
  }
  // A write to a block that was pushed out is not kept, and is read back.
  ASSERT_EQ(lioWrite(s, 5, recordOf(5, 'w').data()), kLen);
  const int before = reads.calls;
  EXPECT_EQ(readSlot(s, 5), recordOf(5, 'w'));
  EXPECT_EQ(reads.calls - before, 1);
  ASSERT_EQ(lioClose(s), 0);
}

TEST_F(RecordCache, CloseAndFlushDropTheFilesBlocks) {
  makeFile("r.dt", 400);
  makeFile("q.dt", 50);
  const int16_t s = lioOpen("r.dt");
  const int16_t q = lioOpen("q.dt");
  ASSERT_GE(s, 0);
  ASSERT_GE(q, 0);
  ASSERT_EQ(readSlot(s, 1), recordOf(1));
  ASSERT_EQ(readSlot(s, 300), recordOf(300));
  ASSERT_EQ(readSlot(q, 1), recordOf(1));
  EXPECT_EQ(recordBlocksOf(s), 2);
  EXPECT_EQ(recordBlocksOf(q), 1);
  ASSERT_EQ(lioFlush(s), 0);
  EXPECT_EQ(recordBlocksOf(s), 0);
  EXPECT_EQ(recordBlocksOf(q), 1);  // another file keeps its blocks
  ASSERT_EQ(lioClose(s), 0);
  // Changed behind the storage layer's back while closed: a new open reads
  // the file again.
  std::vector<uint8_t> bytes = readFile("r.dt");
  bytes[size_t(kHeaderSize)] = 'z';
  testsupport::writeFile("r.dt", bytes);
  const int16_t again = lioOpen("r.dt");
  ASSERT_GE(again, 0);
  int before = reads.calls;
  EXPECT_EQ(readSlot(again, 1), recordOf(1, 'z'));
  EXPECT_EQ(reads.calls - before, 1);
  ASSERT_EQ(lioClose(q), 0);
  EXPECT_EQ(recordBlocksOf(q), 0);
  EXPECT_EQ(recordBlocksHeld(), 1);
  ASSERT_EQ(lioClose(again), 0);
  EXPECT_EQ(recordBlocksHeld(), 0);
}

TEST_F(RecordCache, AFileOpenTwiceIsReadFromTheFile) {
  makeFile("r.dt", 100);
  const int16_t a = lioOpen("r.dt");
  ASSERT_GE(a, 0);
  ASSERT_EQ(readSlot(a, 3), recordOf(3));
  const int16_t b = lioOpen("r.dt");
  ASSERT_GE(b, 0);
  ASSERT_EQ(lioWrite(b, 3, recordOf(3, 'b').data()), kLen);
  int before = reads.calls;
  EXPECT_EQ(readSlot(a, 3), recordOf(3, 'b'));
  EXPECT_EQ(readSlot(a, 3), recordOf(3, 'b'));
  EXPECT_EQ(reads.calls - before, 2);
  EXPECT_EQ(recordBlocksHeld(), 0);
  // Flushed (which opens them again) they stay uncached, and so does a
  // third open of the file.
  ASSERT_EQ(lioFlush(a), 0);
  ASSERT_EQ(lioFlush(b), 0);
  const int16_t c = lioOpen("r.dt");
  ASSERT_GE(c, 0);
  for (int16_t reader : {c, a}) {
    const int16_t writer = reader == c ? a : b;
    ASSERT_EQ(readSlot(reader, 4), recordOf(4)) << reader;
    ASSERT_EQ(lioWrite(writer, 4, recordOf(4, 'c').data()), kLen) << reader;
    EXPECT_EQ(readSlot(reader, 4), recordOf(4, 'c')) << reader;
    ASSERT_EQ(lioWrite(writer, 4, recordOf(4).data()), kLen) << reader;
  }
  EXPECT_EQ(recordBlocksHeld(), 0);
  ASSERT_EQ(lioClose(a), 0);
  ASSERT_EQ(lioClose(b), 0);
  ASSERT_EQ(lioClose(c), 0);
  // Alone again, the file is cached again.
  const int16_t alone = lioOpen("r.dt");
  ASSERT_GE(alone, 0);
  ASSERT_EQ(readSlot(alone, 4), recordOf(4));
  EXPECT_EQ(recordBlocksOf(alone), 1);
  ASSERT_EQ(lioClose(alone), 0);
}

TEST_F(RecordCache, RecordsLargerThanABlockAndIndexPagesAreNotCached) {
  ASSERT_EQ(lioCreate("big.dt", 20000, kDataType, 0), 0);
  const int16_t big = lioOpen("big.dt");
  ASSERT_GE(big, 0);
  std::vector<uint8_t> rec(20000, 0x5A);
  ASSERT_EQ(lioWrite(big, 1, rec.data()), 20000);
  std::vector<uint8_t> buf(20000, 0);
  int before = reads.calls;
  EXPECT_EQ(lioRead(big, 1, buf.data()), 20000);
  EXPECT_EQ(lioRead(big, 1, buf.data()), 20000);
  EXPECT_EQ(buf, rec);
  EXPECT_EQ(reads.calls - before, 2);
  ASSERT_EQ(lioClose(big), 0);

  ASSERT_EQ(lioCreate("k.nx0", 8, 1, 0), 0);
  const int16_t k = lioOpen("k.nx0");
  ASSERT_GE(k, 0);
  std::vector<uint8_t> page(size_t(lioHeaderOf(k)->slotLen), 0x11);
  ASSERT_EQ(lioWrite(k, 1, page.data()), int(page.size()));
  before = reads.calls;
  EXPECT_EQ(lioRead(k, 1, page.data()), int(page.size()));
  EXPECT_EQ(lioRead(k, 1, page.data()), int(page.size()));
  EXPECT_EQ(reads.calls - before, 2);
  EXPECT_EQ(recordBlocksHeld(), 0);
  ASSERT_EQ(lioClose(k), 0);
}

// ---- writes held back ----

// Slots n to n + count - 1 as one buffer, each record tagged.
std::vector<uint8_t> slotsOf(int32_t n, int32_t count, uint8_t tag) {
  std::vector<uint8_t> all;
  for (int32_t i = n; i < n + count; ++i) {
    const std::vector<uint8_t> r = recordOf(i, tag);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

uint8_t headerMark(const char* name) {
  const std::vector<uint8_t> b = readFile(name);
  return b.size() > size_t(hdr::kModified) ? b[hdr::kModified] : 0xFF;
}

TEST_F(RecordCache, AdjacentWritesGoToTheFileTogetherWhenAskedFor) {
  const int16_t s = freshFile("r.dt", 400);
  ASSERT_GE(s, 0);
  lioGatherRecordWrites(true);
  ASSERT_EQ(readSlot(s, 380), recordOf(380));  // block 2 (327 to 400) cached
  const int w0 = writes;
  // 20 records rewritten at the end of the file, then 300 appended after
  // it, one call each: the mark, and nothing else reaches the file.
  for (int32_t n = 381; n <= 700; ++n) ASSERT_EQ(lioWrite(s, n, recordOf(n, 'g').data()), kLen) << n;
  EXPECT_EQ(writes - w0, 1);
  EXPECT_EQ(headerMark("r.dt"), 1);
  EXPECT_EQ(recordHeldSlots(s), 320);
  EXPECT_EQ(onDisk("r.dt", 381), recordOf(381));
  EXPECT_TRUE(onDisk("r.dt", 401).empty());
  // Reads see them at once, from the buffer.
  const int r0 = reads.calls;
  EXPECT_EQ(readSlot(s, 390), recordOf(390, 'g'));
  EXPECT_EQ(readSlot(s, 650), recordOf(650, 'g'));
  EXPECT_EQ(reads.calls, r0);
  // A block read from the file while they are held gets them laid over
  // it, so that it still answers right once they are written.
  ASSERT_TRUE(recordSetCapacity(kRecordCacheBlocks));  // every block dropped
  ASSERT_EQ(readSlot(s, 327), recordOf(327));
  EXPECT_EQ(reads.calls - r0, 1);
  const int w1 = writes;
  ASSERT_EQ(lioWriteHeld(s), 0);
  EXPECT_EQ(writes - w1, 1);
  EXPECT_EQ(recordHeldSlots(s), 0);
  EXPECT_EQ(onDisk("r.dt", 700), recordOf(700, 'g'));
  EXPECT_EQ(readSlot(s, 385), recordOf(385, 'g'));
  EXPECT_EQ(reads.calls - r0, 1);
  // The size of the file asks for them too.
  const std::vector<uint8_t> run = slotsOf(601, 150, 'h');
  ASSERT_EQ(lioWriteSlots(s, 601, 100, run.data()), 100);
  ASSERT_EQ(lioWriteSlots(s, 701, 50, run.data() + 100 * kLen), 50);
  EXPECT_EQ(writes - w1, 1);
  EXPECT_EQ(lioFileSize(s), int64_t(kHeaderSize) + 750 * kLen);
  EXPECT_EQ(writes - w1, 2);
  EXPECT_EQ(onDisk("r.dt", 750), recordOf(750, 'h'));
  ASSERT_EQ(lioClose(s), 0);
  EXPECT_EQ(headerMark("r.dt"), 0);
}

// 100-byte records: a window of 1 MiB holds 10485 slots, from 5242 before
// the write that opens it.
constexpr int32_t kWindow = int32_t(kHeldBytes / kLen);

TEST_F(RecordCache, HeldSlotsGoOutInRunsJoinedOverTheSlotsTheCacheHas) {
  const int16_t s = freshFile("r.dt", 400);
  ASSERT_GE(s, 0);
  lioGatherRecordWrites(true);
  ASSERT_EQ(readSlot(s, 1), recordOf(1));  // block 0 (1 to 163) cached, block 1 not
  for (int32_t n : {20, 10, 12, 200, 201}) ASSERT_EQ(lioWrite(s, n, recordOf(n, 'w').data()), kLen) << n;
  const int w0 = writes;
  ASSERT_EQ(lioWriteHeld(s), 0);
  // 10 to 20 in one write, over the cached 11 and 13 to 19; 200 and 201 in
  // another: 163 to 199 are not cached.
  EXPECT_EQ(writes - w0, 2);
  const struct { int32_t n; uint8_t tag; } onFile[] = {{10, 'w'}, {11, 0}, {12, 'w'}, {19, 0}, {20, 'w'},
                                                      {21, 0},   {199, 0}, {200, 'w'}, {201, 'w'}, {202, 0}};
  for (const auto& c : onFile) EXPECT_EQ(onDisk("r.dt", c.n), recordOf(c.n, c.tag)) << c.n;
  // A write outside the window sends what it holds first: 6000 opens one
  // from 758 to 11242, 758 is in it, 11243 is not.
  const int32_t low = 6000 - (kWindow - 1) / 2, high = low + kWindow;
  for (int32_t n : {6000, low, high}) ASSERT_EQ(lioWrite(s, n, recordOf(n, 'x').data()), kLen) << n;
  EXPECT_EQ(writes - w0, 4);  // 758 and 6000 apart: nothing is cached between them
  EXPECT_EQ(onDisk("r.dt", low), recordOf(low, 'x'));
  EXPECT_EQ(onDisk("r.dt", 6000), recordOf(6000, 'x'));
  EXPECT_TRUE(onDisk("r.dt", high).empty());
  ASSERT_EQ(lioClose(s), 0);
  EXPECT_EQ(onDisk("r.dt", high), recordOf(high, 'x'));
}

// The same calls with gathering off and on: every read answers what was
// written last, and the files end byte for byte the same.
TEST_F(RecordCache, GatheredWritesLeaveTheBytesOfPlainWrites) {
  int callsOf[2] = {0, 0};
  std::vector<uint8_t> bytesOf[2];
  for (int gathered = 0; gathered < 2; ++gathered) {
    const std::string name = gathered ? "gathered" : "plain";
    ::unlink("r.dt");
    makeFile("r.dt", 400);
    lioGatherRecordWrites(gathered != 0);
    const int16_t s = lioOpen("r.dt");
    ASSERT_GE(s, 0);
    std::vector<std::vector<uint8_t>> model(1001);
    for (int32_t n = 1; n <= 400; ++n) model[size_t(n)] = recordOf(n);
    int32_t end = 400;
    int32_t at = 1;
    uint32_t x = 12345;
    auto next = [&x](uint32_t m) {
      x = x * 1103515245u + 12345u;
      return (x >> 8) % m;
    };
    const int w0 = writes;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(name + " step " + std::to_string(step));
      const uint32_t what = next(10);
      if (what < 6) {
        // Mostly on from the last write, sometimes anywhere up to the end.
        at = what < 4 ? at : int32_t(1 + next(uint32_t(end)));
        const int32_t count = int32_t(1 + next(what == 5 ? 40 : 3));
        if (at + count - 1 > 1000) at = int32_t(1 + next(400));
        const uint8_t tag = uint8_t(1 + next(250));
        const std::vector<uint8_t> buf = slotsOf(at, count, tag);
        ASSERT_EQ(lioWriteSlots(s, at, count, buf.data()), count);
        for (int32_t i = 0; i < count; ++i) model[size_t(at + i)] = recordOf(at + i, tag);
        end = std::max(end, at + count - 1);
        at += count;
      } else if (what < 9) {
        const int32_t n = int32_t(1 + next(uint32_t(end)));
        ASSERT_EQ(readSlot(s, n), model[size_t(n)]) << n;
      } else {
        const int32_t first = int32_t(1 + next(uint32_t(end)));
        std::vector<uint8_t> buf(size_t(8 * kLen));
        const int32_t got = lioReadSlots(s, first, 8, buf.data());
        ASSERT_EQ(got, std::min<int32_t>(8, end - first + 1));
        for (int32_t i = 0; i < got; ++i)
          ASSERT_EQ(std::vector<uint8_t>(buf.begin() + i * kLen, buf.begin() + (i + 1) * kLen),
                    model[size_t(first + i)]);
      }
    }
    callsOf[gathered] = writes - w0;
    ASSERT_EQ(lioClose(s), 0);
    bytesOf[gathered] = readFile("r.dt");
  }
  EXPECT_TRUE(bytesOf[0] == bytesOf[1]);
  EXPECT_LT(callsOf[1], callsOf[0] / 2) << callsOf[0] << " plain writes";
}

TEST_F(RecordCache, AHeldWriteThatFailsFailsTheFile) {
  const struct {
    const char* what;
    bool atHeldWrite;  // asked for by lioWriteHeld, else by a write elsewhere
  } cases[] = {{"asked for", true}, {"a write elsewhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("r.dt");
    const int16_t s = freshFile("r.dt", 100);
    ASSERT_GE(s, 0);
    lioGatherRecordWrites(true);
    ASSERT_EQ(readSlot(s, 5), recordOf(5));
    for (int32_t n = 5; n <= 7; ++n) ASSERT_EQ(lioWrite(s, n, recordOf(n, 'f').data()), kLen);
    failRuns = true;
    if (c.atHeldWrite)
      EXPECT_EQ(lioWriteHeld(s), -1);
    else
      EXPECT_EQ(lioWrite(s, 50 + kWindow, recordOf(50, 'f').data()), 0);  // outside the window
    failRuns = false;
    EXPECT_TRUE(lioFailed(s));
    EXPECT_EQ(lioWrite(s, 60, recordOf(60, 'f').data()), 0);  // written no more
    // The cached copies went with the write: the file answers.
    const int before = reads.calls;
    EXPECT_EQ(readSlot(s, 6), recordOf(6));
    EXPECT_EQ(reads.calls - before, 1);
    EXPECT_EQ(lioClose(s), -1);
    EXPECT_EQ(headerMark("r.dt"), 1);
    EXPECT_TRUE(onDisk("r.dt", 50 + kWindow).empty());
    lioGatherRecordWrites(false);
    lioInit();
  }
}

}  // namespace
