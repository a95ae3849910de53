// Tests of the format's names (isam/format.h, isam/catalog.h): read through
// them, the bytes the engine writes give back what was put in. Expected
// offsets and lengths are worked out by hand from the layout tables.
#include <cstring>
#include <vector>

#include "isam/bt.h"
#include "isam/catalog.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "test_support.h"

using namespace isam;
using testsupport::readFile;
using testsupport::ScratchDir;

// These tests let the engine create and fill small files in a scratch directory, close them, and
// then read the raw bytes back through the format's names. Closing comes first because the checks
// read the file itself, not the engine's open slot. Each test sets the names against figures
// worked out by hand, so a constant that is wrong in both writer and reader still shows.
TEST(FormatPage, NamesFindTheEntriesOfAPageTheEngineWrote) {
  ScratchDir dir;
  // Three 4-byte unsigned keys in one leaf, the root (page 1), with record
  // numbers whose first byte is not zero.
  const struct Case {
    const char* name;
    int16_t dups;
    int stored, pageLen;    // by hand: 4 (+ 3), 14 * (stored + 6) + 5
    int recnoAt[3];         // by hand: 4 + i * (stored + 6) + stored + 3
  } cases[] = {
      {"u.nx0", 0, 4, 145, {11, 21, 31}},
      {"d.nx0", 1, 7, 187, {14, 27, 40}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(lioCreate(c.name, 4, kTypeUnsigned32, c.dups), 0) << c.name;
    const int16_t slot = lioOpen(c.name);
    ASSERT_GE(slot, 0) << c.name;
    for (uint32_t v = 1; v <= 3; ++v) {
      // Wider than the 4-byte key: with duplicates the stored key is 7 bytes, the caller's 4 and a
      // 3-byte sequence suffix.
      uint8_t key[kMaxStoredKey] = {};
      put32(key, v);
      // 70000, 140000 and 210000 are 0x011170, 0x0222E0 and 0x033450, so a lost or swapped high
      // byte of the 3-byte number changes the result.
      ASSERT_EQ(lioInsert(slot, key, int32_t(70000 * v)), int32_t(70000 * v)) << c.name << " key " << v;
    }
    ASSERT_EQ(lioClose(slot), 0) << c.name;

    const std::vector<uint8_t> b = readFile(c.name);
    // Three keys fit in one page of 14 entries, so nothing splits and the file is the header and a
    // single page.
    ASSERT_EQ(b.size(), size_t(kHeaderSize + c.pageLen)) << c.name;
    const int stored = getS16(&b[hdr::kSize]);
    const bool dups = getS16(&b[hdr::kDups]) != 0;
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(callerKeyLen(stored, dups), 4) << c.name;
    EXPECT_EQ(getS16(&b[hdr::kSlotLen]), c.pageLen) << c.name;
    EXPECT_EQ(lioPageLen(stored), c.pageLen) << c.name;
    ASSERT_EQ(getS32(&b[hdr::kRoot]), 1) << c.name;

    const uint8_t* page = &b[size_t(slotOffset(1, c.pageLen))];
    EXPECT_EQ(page[kPageCount], 3) << c.name;
    EXPECT_EQ(get24be(page + kPageLeftmost), 0u) << c.name;
    for (int i = 0; i < 3; ++i) {
      const uint8_t* e = nodEntryAt(page, stored, i);
      // The entry pointer is at the key, so its distance from the page start is added to the
      // record number's place in the entry: with 7 stored bytes, entry 2 starts at 30 and its
      // number at 30 + 10 = 40.
      EXPECT_EQ(nodRecnoAt(stored) + (e - page), c.recnoAt[i]) << c.name << " entry " << i;
      EXPECT_EQ(get32(e), uint32_t(i + 1)) << c.name << " entry " << i;
      EXPECT_EQ(get24be(e + nodChildAt(stored)), 0u) << c.name << " entry " << i;
      EXPECT_EQ(get24be(e + nodRecnoAt(stored)), uint32_t(70000 * (i + 1))) << c.name << " entry " << i;
    }
  }
}

TEST(FormatFreeSlot, NamesFindTheMarkerAndTheLink) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("f.dt", 16, kDataType, 0), 0);
  const int16_t slot = lioOpen("f.dt");
  ASSERT_GE(slot, 0);
  // Filled with a non-zero byte so that the zero check at the end proves that freeing clears the
  // old record.
  const std::vector<uint8_t> rec(16, 0xAA);
  for (int32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(lioAlloc(slot), n);
    ASSERT_EQ(lioWrite(slot, n, rec.data()), 16);
  }
  // Slot 3 is freed while the chain is empty and gets link 0; slot 2 then becomes the head and
  // links to 3.
  ASSERT_EQ(lioFree(slot, 3), 0);
  ASSERT_EQ(lioFree(slot, 2), 0);
  ASSERT_EQ(lioClose(slot), 0);

  const std::vector<uint8_t> b = readFile("f.dt");
  ASSERT_EQ(b.size(), size_t(kHeaderSize + 3 * 16));
  EXPECT_EQ(getS32(&b[hdr::kChainHead]), 2);
  const uint8_t marker[] = {0x1B, 'd', 'e', 'l', 0x1B};
  const struct {
    int32_t n, link;
  } freed[] = {{2, 3}, {3, 0}};  // last in, first out
  for (const auto& f : freed) {
    const uint8_t* s = &b[size_t(slotOffset(f.n, 16))];
    // Slots count from 1: slot 2 starts 16 bytes after the header, slot 3 at 32.
    EXPECT_EQ(s - b.data(), kHeaderSize + (f.n - 1) * 16) << "slot " << f.n;
    EXPECT_TRUE(isDeletionMarker(s)) << "slot " << f.n;
    EXPECT_EQ(std::memcmp(s, marker, sizeof marker), 0) << "slot " << f.n;
    EXPECT_EQ(getS32(s + kFreeLinkOffset), f.link) << "slot " << f.n;
    for (int at = kFreeSlotBytes; at < 16; ++at) EXPECT_EQ(s[at], 0) << "slot " << f.n << " @" << at;
  }
}

TEST(FormatCatalog, NamesReadTheCatalogThatBtCreateWrote) {
  ScratchDir dir;
  // The entry with offset -1 ends the list and is not stored, hence the count of 2 below.
  const KeyDef keys[] = {{0, 16, kTypeCaseless | kDupsBit}, {16, 4, kTypeUnsigned32b}, {-1, 0, 0}};
  // Success is 1 here, whereas lioCreate answers 0.
  ASSERT_EQ(btCreate("PEOPLE", 40, keys, 0), 1) << btErrorText();
  const std::vector<uint8_t> b = readFile("PEOPLE.dt");
  ASSERT_GE(b.size(), size_t(kHeaderSize + 40));
  const uint8_t* rec = &b[size_t(slotOffset(kCatalogRecord, 40))];
  ASSERT_EQ(catalog::countOf(rec), 2);
  EXPECT_EQ(catalog::minSize(2), 14);  // by hand: 2 + 2 * 6
  for (int k = 0; k < 2; ++k) {
    const catalog::Def d = catalog::defAt(rec, k);
    EXPECT_EQ(d.offset, keys[k].offset) << "key " << k;
    EXPECT_EQ(d.length, keys[k].length) << "key " << k;
    EXPECT_EQ(d.type, keys[k].type) << "key " << k;
  }
  // Read without the catalog names, as a check on defAt that does not depend on it.
  EXPECT_EQ(getS16(rec + 8), 16);  // by hand: key 1's offset at 2 + 6
  for (int at = catalog::minSize(2); at < 40; ++at) EXPECT_EQ(rec[at], 0) << "@" << at;
}
