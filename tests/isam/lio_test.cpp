// Tests of the file table, headers, record slots and the deletion chain.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "test_support.h"

using namespace isam;
using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

std::vector<uint8_t> record(int len, uint8_t fill) { return std::vector<uint8_t>(size_t(len), fill); }

}  // namespace

// Each case creates a file and compares raw header bytes at fixed offsets, so a change to the
// on-disk layout fails here even if create and open still agree with each other.
TEST(LioCreate, HeaderBytesOfIndexAndDataFiles) {
  ScratchDir dir;
  struct Case {
    const char* name;
    int16_t size, type, dups;
    // The duplicates flag adds 3 bytes to the key: 16 becomes 19 and 17 becomes 20. The expected
    // index slot lengths all equal 14 * wantSize + 89, for example 14 * 19 + 89 = 355, while the
    // data file's slot length is its record size.
    int16_t wantSize, wantType, wantDups, wantSlotLen;
  } cases[] = {
      {"a.nx0", 16, 0x81, 0, 19, 1, 1, 355},  // bit 0x80 turns into the duplicates flag
      {"b.nx0", 17, 1, 1, 20, 1, 1, 369},
      {"c.nx0", 16, 9, 0, 16, 9, 0, 313},
      {"d.dt", 1825, 6, 0, 1825, 6, 0, 1825},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(lioCreate(c.name, c.size, c.type, c.dups), 0) << c.name;
    std::vector<uint8_t> b = readFile(c.name);
    // A new file is the 198-byte header alone; no slot or page is laid down yet.
    ASSERT_EQ(b.size(), 198u) << c.name;
    EXPECT_EQ(le16(b, 0), c.wantSize) << c.name;
    EXPECT_EQ(le16(b, 2), c.wantType) << c.name;
    EXPECT_EQ(le16(b, 4), 7) << c.name;
    EXPECT_EQ(le16(b, 6), c.wantSlotLen) << c.name;
    EXPECT_EQ(le16(b, 10), 0) << c.name;
    for (size_t at : {12u, 16u, 20u, 24u, 93u}) EXPECT_EQ(le32(b, at), 0u) << c.name << " @" << at;
    EXPECT_EQ(le16(b, 91), c.wantDups) << c.name;
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[97]), c.name);
    EXPECT_EQ(le16(b, 194), 0) << c.name;
  }
}

TEST(LioCreate, RefusalsMakeOrChangeNoFile) {
  ScratchDir dir;
  EXPECT_EQ(lioCreate("dup18.nx0", 18, 1, 1), -1);  // 18 + 3 would not fit 20 bytes
  EXPECT_FALSE(fileExists("dup18.nx0"));
  EXPECT_EQ(lioCreate("big21.nx0", 21, 1, 0), -1);  // no page buffer holds such pages
  EXPECT_FALSE(fileExists("big21.nx0"));
  std::string longName(65, 'n');
  EXPECT_EQ(lioCreate(longName.c_str(), 10, 6, 0), -1);
  EXPECT_FALSE(fileExists(longName.c_str()));
  EXPECT_EQ(lioOpen(longName.c_str()), -1);

  // Creating over an existing file must fail before touching it, so the three bytes have to
  // survive.
  testsupport::writeFile("exists.dt", {1, 2, 3});
  EXPECT_EQ(lioCreate("exists.dt", 100, 6, 0), -1);
  EXPECT_EQ(readFile("exists.dt"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(LioOpen, TableOfThirtyReusesLowestFreeSlot) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("f.dt", 20, 6, 0), 0);
  std::vector<int16_t> slots;
  for (int i = 0; i < 30; ++i) {
    // The same file can be opened repeatedly here because nothing is written to it, so its
    // modified mark on disk stays clear.
    int16_t s = lioOpen("f.dt");
    ASSERT_EQ(s, i);
    slots.push_back(s);
  }
  EXPECT_EQ(lioOpen("f.dt"), -1);
  ASSERT_EQ(lioClose(slots[7]), 0);
  EXPECT_EQ(lioHeaderOf(slots[7]), nullptr);
  EXPECT_EQ(lioOpen("f.dt"), 7);
  // Slot 7 was closed and then handed out again, so all 30 numbers in the list are open once more
  // and each close must succeed.
  for (int16_t s : slots) ASSERT_EQ(lioClose(s), 0);
  EXPECT_EQ(lioOpen("missing.dt"), -1);
}

TEST(LioOpen, ModifiedMarkAndOpenCount) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("m.dt", 32, 6, 0), 0);
  int16_t s = lioOpen("m.dt");
  ASSERT_GE(s, 0);
  EXPECT_EQ(lioHeaderOf(s)->openCount, 1);
  EXPECT_EQ(le16(readFile("m.dt"), 194), 0);  // reaches the disk with the next header write
  std::vector<uint8_t> rec = record(32, 0xAB);
  ASSERT_EQ(lioAlloc(s), 1);
  // The mark has to reach the disk with this write, not at close, because a later open judges the
  // file by the bytes on disk.
  ASSERT_EQ(lioWrite(s, 1, rec.data()), 32);
  EXPECT_EQ(le16(readFile("m.dt"), 10), 1);  // set on disk by the first write
  EXPECT_EQ(lioOpen("m.dt"), -1);            // a second open refuses the marked file
  ASSERT_EQ(lioFlush(s), 0);
  // The flush clears the mark and stores the open count and the slots in use, which until now had
  // changed only in memory.
  EXPECT_EQ(le16(readFile("m.dt"), 10), 0);
  EXPECT_EQ(le16(readFile("m.dt"), 194), 1);
  EXPECT_EQ(le32(readFile("m.dt"), 12), 1u);
  ASSERT_EQ(lioWrite(s, 1, rec.data()), 32);  // marks again after the flush
  EXPECT_EQ(le16(readFile("m.dt"), 10), 1);

  // A marked file: refused by lioOpen without taking a slot, accepted by lioBadOpen.
  int16_t before = lioOpen("m.dt");
  EXPECT_EQ(before, -1);
  int16_t bad = lioBadOpen("m.dt");
  ASSERT_GE(bad, 0);
  EXPECT_EQ(lioHeaderOf(bad)->modified, 1);
  // The flush left a count of 1 on disk, and the bad open adds its own to it.
  EXPECT_EQ(lioHeaderOf(bad)->openCount, 2);
  // The closing order matters: s goes last, so its count of 1 is what stays on disk and the reopen
  // below reads 1 and makes it 2.
  ASSERT_EQ(lioClose(bad), 0);
  ASSERT_EQ(lioClose(s), 0);
  EXPECT_EQ(le16(readFile("m.dt"), 10), 0);
  int16_t again = lioOpen("m.dt");
  ASSERT_GE(again, 0);
  EXPECT_EQ(lioHeaderOf(again)->openCount, 2);  // the bad open's count was overwritten by the last close
  ASSERT_EQ(lioClose(again), 0);
}

TEST(LioOpen, ShortHeaderIsRefused) {
  ScratchDir dir;
  // One byte short of the 198-byte header.
  testsupport::writeFile("short.dt", std::vector<uint8_t>(197, 0));
  EXPECT_EQ(lioOpen("short.dt"), -1);
  EXPECT_EQ(lioBadOpen("short.dt"), -1);
  // Neither failed open may keep a slot. This relies on the table being empty at the start, so
  // each test has to close what it opens.
  EXPECT_EQ(lioHeaderOf(0), nullptr);
}

TEST(LioAccessors, CountsAndSizes) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("x.nx0", 16, 1, 1), 0);
  ASSERT_EQ(lioCreate("x.dt", 40, 6, 0), 0);
  int16_t ix = lioOpen("x.nx0");
  int16_t dt = lioOpen("x.dt");
  ASSERT_GE(ix, 0);
  ASSERT_GE(dt, 0);
  // The result is -1 for an empty file and 0 otherwise.
  EXPECT_EQ(lioEmpty(ix), -1);
  EXPECT_EQ(lioEmpty(dt), -1);
  // The header stores 19 for this index, but callers get back the 16 they asked for, without the 3
  // bytes added for duplicates.
  EXPECT_EQ(lioRecSize(ix), 16);
  EXPECT_EQ(lioKeyLen(ix), 16);
  EXPECT_EQ(lioDups(ix), 1);
  EXPECT_EQ(lioRecSize(dt), 40);
  // Allocation alone raises the count; no record has to be written first.
  ASSERT_EQ(lioAlloc(dt), 1);
  EXPECT_EQ(lioEmpty(dt), 0);
  EXPECT_EQ(lioCount(dt), 1);
  ASSERT_EQ(lioClose(ix), 0);
  ASSERT_EQ(lioClose(dt), 0);
}

TEST(LioRecords, ChainIsLastInFirstOut) {
  ScratchDir dir;
  const int L = 24;
  ASSERT_EQ(lioCreate("c.dt", L, 6, 0), 0);
  int16_t s = lioOpen("c.dt");
  ASSERT_GE(s, 0);
  EXPECT_EQ(lioAlloc(s), 1);
  EXPECT_EQ(lioAlloc(s), 2);
  EXPECT_EQ(readFile("c.dt").size(), 198u);  // the file grows only when written
  for (int32_t n = 1; n <= 2; ++n) ASSERT_EQ(lioWrite(s, n, record(L, uint8_t(n)).data()), L);
  for (int32_t n = 3; n <= 6; ++n) {
    ASSERT_EQ(lioAlloc(s), n);
    ASSERT_EQ(lioWrite(s, n, record(L, uint8_t(n)).data()), L);
  }
  // Freeing 5 and then 3 builds the chain 3 -> 5 -> 0, with the head in the header and each link
  // inside the freed slot.
  ASSERT_EQ(lioFree(s, 5), 0);
  ASSERT_EQ(lioFree(s, 3), 0);
  EXPECT_EQ(lioHeaderOf(s)->inUse, 4);
  EXPECT_EQ(lioHeaderOf(s)->chainHead, 3);

  std::vector<uint8_t> buf(L);
  const uint8_t marker[5] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
  struct Freed { int32_t n; uint32_t link; } freed[] = {{3, 5}, {5, 0}};
  for (const Freed& f : freed) {
    ASSERT_EQ(lioRead(s, f.n, buf.data()), L);
    EXPECT_EQ(std::memcmp(buf.data(), marker, 5), 0);
    // A freed slot holds the 5 marker bytes, a 4-byte little-endian link to the next free slot (0
    // ends the chain), then zeros.
    EXPECT_EQ(testsupport::le32(buf, 5), f.link);
    for (int i = 9; i < L; ++i) EXPECT_EQ(buf[size_t(i)], 0) << "slot " << f.n << " byte " << i;
  }
  EXPECT_EQ(lioAlloc(s), 3);
  EXPECT_EQ(lioAlloc(s), 5);
  // With the chain used up, allocation extends the file: 4 slots in use plus the 2 reused ones
  // make 6, so the next number is 7.
  EXPECT_EQ(lioAlloc(s), 7);
  // Slot 7 is allocated but was never written, so the file still ends after slot 6.
  EXPECT_EQ(lioRead(s, 7, buf.data()), 0);  // beyond the last slot
  EXPECT_EQ(lioRead(s, 0, buf.data()), 0);
  ASSERT_EQ(lioClose(s), 0);
}

TEST(LioRecords, DamagedChainHeadNeverHandsOutALiveRecord) {
  ScratchDir dir;
  const int L = 16;
  ASSERT_EQ(lioCreate("d.dt", L, 6, 0), 0);
  int16_t s = lioOpen("d.dt");
  ASSERT_GE(s, 0);
  for (int32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(lioAlloc(s), n);
    ASSERT_EQ(lioWrite(s, n, record(L, 0x41).data()), L);
  }
  lioHeaderOf(s)->chainHead = 2;  // names a record in use
  // Record 2 is filled with 0x41 and lacks the deletion marker, so allocation must refuse it and
  // leave both the count and the head unchanged.
  EXPECT_EQ(lioAlloc(s), -1);
  EXPECT_EQ(lioHeaderOf(s)->inUse, 3);
  EXPECT_EQ(lioHeaderOf(s)->chainHead, 2);
  lioHeaderOf(s)->chainHead = 40;  // past the end of the file
  EXPECT_EQ(lioAlloc(s), -1);
  // An empty chain sends the next allocation down the extending path, where the limit on slot
  // numbers applies.
  lioHeaderOf(s)->chainHead = 0;
  lioHeaderOf(s)->inUse = kMaxSlotNumber;  // 3-byte record numbers are exhausted
  EXPECT_EQ(lioAlloc(s), -1);
  EXPECT_EQ(lioHeaderOf(s)->inUse, kMaxSlotNumber);
  // Restores the true count before the close writes the header.
  lioHeaderOf(s)->inUse = 3;
  ASSERT_EQ(lioClose(s), 0);
}

// A damaged header's slots in use at the ends of its range: freeing and
// allocating count modulo 2^32.
TEST(LioRecords, SlotsInUseCountsModulo2To32AtTheEndsOfItsRange) {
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
  // The pointer stays usable while the slot is open; free and alloc update this same header in
  // place.
  FILEHDR* h = lioHeaderOf(s);
  h->inUse = INT32_MIN;
  ASSERT_EQ(lioFree(s, 2), 0);
  // INT32_MIN - 1 wraps to INT32_MAX. Signed overflow is undefined in C++, so the count needs
  // unsigned arithmetic or an equivalent.
  EXPECT_EQ(h->inUse, INT32_MAX);
  EXPECT_EQ(h->chainHead, 2);
  // Reusing a freed slot needs no new number, so a count far above kMaxSlotNumber does not block
  // it.
  EXPECT_EQ(lioAlloc(s), 2);  // from the chain
  EXPECT_EQ(h->inUse, INT32_MIN);
  // One slot was freed and taken again, so three are really in use.
  h->inUse = 3;
  ASSERT_EQ(lioClose(s), 0);
}
