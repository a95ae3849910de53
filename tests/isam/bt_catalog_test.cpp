// Creating, opening and closing databases: the catalog record, the limits of
// the key definitions, the table of open databases and the error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "bt_fixture.h"
#include "isam/bt_internal.h"
#include "isam/lio.h"
#include "isam/sysio.h"

namespace isam {
namespace {

// Each test in a fresh directory; databases left open are closed.
class BtCatalog : public BtScratch {};

using testsupport::readFile;
using testsupport::writeFile;

// F_OK asks only whether the name resolves from the current directory, so an empty or damaged file
// counts as existing too.
bool exists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

// Counts the storage layer's open slots across the whole process, data and index files alike. The
// tests compare it with 0 to find a file that a refused or finished call left open.
int filesOpen() {
  int n = 0;
  for (int s = 0; s < kMaxFiles; ++s)
    if (lioHeaderOf(int16_t(s)) != nullptr) ++n;
  return n;
}

// An entry is offset, length and type, and an offset of -1 ends the list. Bit 0x80 of a type lets
// that index hold equal keys. The two keys cover bytes 0 to 15 and 16 to 19 of the record.
const KeyDef kTwoKeys[] = {{0, 16, 1 | 0x80}, {16, 4, 9}, {-1, 0, 0}};
// The keys end at byte 36, but the catalog record needs 2 bytes for the count and 6 per
// definition: 2 + 6 * 6 = 38. That makes 38 the smallest record size for this list.
const KeyDef kSixKeys[] = {{0, 16, 1}, {16, 4, 9}, {20, 4, 4}, {24, 8, 1},
                           {32, 2, 8}, {34, 2, 3}, {-1, 0, 0}};

// Spells the layout on disk out as bytes instead of reading it back through the library, so a
// change made to writer and reader alike still shows up here.
TEST_F(BtCatalog, CatalogRecordHoldsTheDefinitions) {
  ASSERT_EQ(btCreate("PEOPLE", 40, kTwoKeys, 0), 1) << btErrorText();
  const std::vector<uint8_t> dt = readFile("PEOPLE.dt");
  // The catalog is stored like any record, in the first slot after the 198-byte header.
  ASSERT_EQ(dt.size(), 198u + 40u);
  // Header: size 40, type 6, format 7, slot length 40, mark clear, one record.
  const uint8_t head[] = {40, 0, 6, 0, 7, 0, 40, 0};
  EXPECT_EQ(std::memcmp(dt.data(), head, sizeof head), 0);
  EXPECT_EQ(dt[10], 0);
  EXPECT_EQ(dt[12], 1);
  // Record 1: n = 2, then (0, 16, 0x81) and (16, 4, 9), zeros to the end.
  const uint8_t cat[14] = {2, 0, 0, 0, 16, 0, 0x81, 0, 16, 0, 4, 0, 9, 0};
  EXPECT_EQ(std::memcmp(dt.data() + 198, cat, sizeof cat), 0);
  // The definitions take 2 + 2 * 6 = 14 bytes, which leaves 26 bytes of the slot that have to be
  // zero.
  for (size_t i = 198 + sizeof cat; i < dt.size(); ++i) EXPECT_EQ(dt[i], 0) << i;

  // Index 0: bit 0x80 of the type gives duplicates: stored key 19, type 1.
  const std::vector<uint8_t> nx0 = readFile("PEOPLE.nx0");
  ASSERT_EQ(nx0.size(), 198u);
  // The stored key is 3 bytes longer than the caller's when duplicates are allowed: 16 + 3 = 19.
  // Index 1 allows none and keeps its 4.
  EXPECT_EQ(nx0[0], 19);
  EXPECT_EQ(nx0[2], 1);
  EXPECT_EQ(nx0[91], 1);
  const std::vector<uint8_t> nx1 = readFile("PEOPLE.nx1");
  ASSERT_EQ(nx1.size(), 198u);
  EXPECT_EQ(nx1[0], 4);
  EXPECT_EQ(nx1[2], 9);
  EXPECT_EQ(nx1[91], 0);
  EXPECT_FALSE(exists("PEOPLE.nx2"));

  int16_t db = btOpen("PEOPLE");
  // Handles start at 1 and the table at 0, so handle 1 belongs to fsys[0].
  ASSERT_EQ(db, 1) << btErrorText();
  // btSize leaves the catalog record out, while lioCount includes it.
  EXPECT_EQ(btSize(db), 0);
  EXPECT_EQ(lioCount(fsys[0].data), 1);
  EXPECT_EQ(fsys[0].nIndex, 2);
  // The open database keeps bit 0x80 in the type, although the index file stores a plain 1.
  EXPECT_EQ(fsys[0].type[0], 0x81);
  EXPECT_EQ(fsys[0].place[1].offset, 16);
  EXPECT_EQ(fsys[0].place[1].length, 4);
  EXPECT_EQ(btClose(db), 1);
}

TEST_F(BtCatalog, OtherExtensions) {
  btDataExt = ".not";
  btIndexExt = ".nt";
  ASSERT_EQ(btCreate("CONTACT", 40, kTwoKeys, 0), 1) << btErrorText();
  EXPECT_TRUE(exists("CONTACT.not"));
  EXPECT_TRUE(exists("CONTACT.nt0"));
  EXPECT_TRUE(exists("CONTACT.nt1"));
  int16_t db = btOpen("CONTACT");
  EXPECT_EQ(db, 1) << btErrorText();
  // The setting changes while the database is open: closing must not depend on the extension in
  // force by then.
  btDataExt = ".dt";
  EXPECT_EQ(btClose(db), 1);
}

// The cases share one directory, so each has its own name. A data file left behind by one refusal
// would otherwise make the next btCreate fail as already existing.
TEST_F(BtCatalog, CreateRefusals) {
  const KeyDef none[] = {{-1, 0, 0}};
  KeyDef eleven[12];
  // Eleven 2-byte keys at offsets 0 to 20 all lie within the 64-byte record, so the count alone is
  // what gets refused.
  for (int k = 0; k < 11; ++k) eleven[k] = {int16_t(2 * k), 2, 8};
  eleven[11] = {-1, 0, 0};
  // The lengths 4 and 4 pass before 21 is refused, so the data file and two index files are
  // already on disk by then.
  const KeyDef long21[] = {{0, 4, 9}, {4, 4, 9}, {8, 21, 1}, {-1, 0, 0}};
  const KeyDef zero[] = {{0, 0, 1}, {-1, 0, 0}};
  // With duplicates the 3 extra bytes count against the limit of 20: 17 + 3 = 20 is accepted, 18 +
  // 3 = 21 is not. Case K shows that a plain key may use all 20.
  const KeyDef dup17[] = {{0, 17, 1}, {-1, 0, 0}};
  const KeyDef dup18[] = {{0, 18, 1}, {-1, 0, 0}};
  const KeyDef dup20[] = {{0, 20, 1}, {-1, 0, 0}};
  // The same key as in case H, with duplicates asked for by the type bit instead of the dups
  // argument. The outcome has to be the same.
  const KeyDef bit18[] = {{0, 18, 1 | 0x80}, {-1, 0, 0}};
  const KeyDef plain20[] = {{0, 20, 1}, {-1, 0, 0}};
  const struct {
    const char* name;
    int16_t size;
    const KeyDef* defs;
    int16_t dups;
    int16_t result;
    const char* text;
    std::vector<std::string> made;  // files on disk afterwards
  } cases[] = {
      {"A", 64, none, 0, -1, "btCreate: bad number of indices (0)", {}},
      {"B", 64, eleven, 0, -1, "btCreate: bad number of indices (11)", {}},
      {"C", 37, kSixKeys, 0, -1, "btCreate: datasize too small. minSize==38", {}},
      {"D", 38, kSixKeys, 0, 1, "", {"D.dt", "D.nx0", "D.nx5"}},
      {"E", 64, long21, 0, -1, "btCreate: bad keysize for index 2 of 21", {"E.dt", "E.nx0", "E.nx1"}},
      {"F", 64, zero, 0, -1, "btCreate: bad keysize for index 0 of 0", {"F.dt"}},
      {"G", 64, dup17, 1, 1, "", {"G.dt", "G.nx0"}},
      {"H", 64, dup18, 1, -1, "btCreate: could not create index H.nx0", {"H.dt"}},
      {"I", 64, dup20, 1, -1, "btCreate: could not create index I.nx0", {"I.dt"}},
      {"J", 64, bit18, 0, -1, "btCreate: could not create index J.nx0", {"J.dt"}},
      {"K", 64, plain20, 0, 1, "", {"K.dt", "K.nx0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(btCreate(c.name, c.size, c.defs, c.dups), c.result) << c.name;
    // Success leaves an empty text, so case D also shows that the text of the refusal in case C
    // was cleared.
    EXPECT_STREQ(btErrorText(), c.text) << c.name;
    for (const auto& f : c.made) EXPECT_TRUE(exists(f)) << f;
    const std::string dt = std::string(c.name) + ".dt";
    // An empty list stands for a refusal that comes before the data file is created.
    if (c.made.empty()) {
      EXPECT_FALSE(exists(dt)) << dt;
    }
  }
  EXPECT_FALSE(exists("E.nx2"));
  EXPECT_FALSE(exists("H.nx0"));
  EXPECT_EQ(filesOpen(), 0);
}

TEST_F(BtCatalog, CreateOverExistingDataFileChangesNothing) {
  ASSERT_EQ(btCreate("PEOPLE", 40, kTwoKeys, 0), 1);
  const std::vector<uint8_t> before = readFile("PEOPLE.dt");
  const KeyDef other[] = {{0, 8, 1}, {-1, 0, 0}};
  EXPECT_EQ(btCreate("PEOPLE", 64, other, 0), 0);
  EXPECT_STREQ(btErrorText(), "btCreate: could not create PEOPLE.dt (already exists?)");
  EXPECT_EQ(readFile("PEOPLE.dt"), before);
  EXPECT_EQ(readFile("PEOPLE.nx0").size(), 198u);
  // 19 comes from the first call's 16-byte key. Had the second definition reached the file, this
  // byte would be 8.
  EXPECT_EQ(readFile("PEOPLE.nx0")[0], 19);
}

TEST_F(BtCatalog, TableOfOpenDatabases) {
  const KeyDef one[] = {{0, 4, 9}, {-1, 0, 0}};
  // Two databases more than the table has entries: DB10 and DB11 serve for the refusal and for
  // taking over freed entries.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "DB" + std::to_string(i);
    ASSERT_EQ(btCreate(name.c_str(), 16, one, 0), 1) << btErrorText();
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(btOpen(("DB" + std::to_string(i)).c_str()), i + 1) << btErrorText();
  EXPECT_EQ(btOpen("DB10"), 0);
  EXPECT_STREQ(btErrorText(), "btOpen: fsys[] full!");
  // A data file and one index file for each of ten databases; the refused eleventh open adds
  // nothing.
  EXPECT_EQ(filesOpen(), 20);

  // The lowest free entry is handed out again.
  EXPECT_EQ(btClose(1), 1);
  EXPECT_EQ(btClose(4), 1);
  EXPECT_EQ(btOpen("DB10"), 1);
  EXPECT_EQ(btOpen("DB11"), 4);
  // DB0 was closed through handle 1 above, so this refusal comes from the table being full again,
  // not from DB0 being open.
  EXPECT_EQ(btOpen("DB0"), 0);
  for (int h = 1; h <= 10; ++h) EXPECT_EQ(btClose(int16_t(h)), 1) << h;
  EXPECT_EQ(filesOpen(), 0);
}

TEST_F(BtCatalog, BadHandles) {
  const KeyDef one[] = {{0, 4, 9}, {-1, 0, 0}};
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(btCreate(n, 16, one, 0), 1);
  for (const char* n : {"A", "B", "C"}) ASSERT_GT(btOpen(n), 0);
  // From here on handles 2 and 3 are in range but free, and handle 1 stays open beside them.
  ASSERT_EQ(btClose(3), 1);
  ASSERT_EQ(btClose(2), 1);
  uint8_t rec[16] = {};
  using Op = int32_t (*)(int16_t, uint8_t*);
  const struct {
    const char* name;
    Op op;
  } ops[] = {
      {"btClose", [](int16_t h, uint8_t*) -> int32_t { return btClose(h); }},
      {"btSync", [](int16_t h, uint8_t*) -> int32_t { return btSync(h); }},
      {"btAdd", [](int16_t h, uint8_t* r) -> int32_t { return btAdd(h, r); }},
      {"btRead", [](int16_t h, uint8_t* r) -> int32_t { return btRead(h, r); }},
      {"btFind", [](int16_t h, uint8_t* r) -> int32_t { return btFind(h, r); }},
      {"btWrite", [](int16_t h, uint8_t* r) -> int32_t { return btWrite(h, r); }},
      {"btDelete", [](int16_t h, uint8_t*) -> int32_t { return btDelete(h); }},
      {"btStart", [](int16_t h, uint8_t* r) -> int32_t { return btStart(h, r); }},
      {"btEnd", [](int16_t h, uint8_t* r) -> int32_t { return btEnd(h, r); }},
      {"btNext", [](int16_t h, uint8_t* r) -> int32_t { return btNext(h, r); }},
      {"btPrev", [](int16_t h, uint8_t* r) -> int32_t { return btPrev(h, r); }},
      {"btSelect", [](int16_t h, uint8_t*) -> int32_t { return btSelect(h, 0); }},
      {"btSize", [](int16_t h, uint8_t*) -> int32_t { return btSize(h); }},
  };
  // The two texts number differently. Out of range shows the table index, handle minus 1, so 11
  // gives 10; a free entry shows the handle as it was passed.
  const struct {
    int16_t handle;
    const char* detail;
  } handles[] = {
      {0, "fd out of range (-1)"},
      {11, "fd out of range (10)"},
      {-5, "fd out of range (-6)"},
      {3, "bad fd given (3)"},
      {2, "bad fd given (2)"},
  };
  for (const auto& o : ops)
    for (const auto& h : handles) {
      EXPECT_EQ(o.op(h.handle, rec), -1) << o.name << " " << h.handle;
      EXPECT_EQ(std::string(btErrorText()), std::string(o.name) + ": " + h.detail)
          << o.name << " " << h.handle;
    }
  // btCurrent returns a record number, and 0 is a regular answer: the handle is good but there is
  // no current record. A bad handle therefore has to give -1.
  EXPECT_EQ(btCurrent(0, nullptr), -1);
  EXPECT_EQ(btCurrent(3, nullptr), -1);
  EXPECT_EQ(btCurrent(1, nullptr), 0);
  EXPECT_EQ(btClose(1), 1);
}

TEST_F(BtCatalog, MissingIndexFileLeavesNothingOpen) {
  ASSERT_EQ(btCreate("C", 38, kSixKeys, 0), 1);
  // Index 3 of six has index files on both sides of it, so the failure comes in the middle of the
  // set and none of the others may stay open.
  ASSERT_EQ(std::remove("C.nx3"), 0);
  EXPECT_EQ(btOpen("C"), -1);
  EXPECT_STREQ(btErrorText(), "btOpen: could not open index file C.nx3");
  EXPECT_EQ(filesOpen(), 0);
  EXPECT_FALSE(fsys[0].inUse);
}

// Damaged or missing files: btOpen fails cleanly and leaves no file open.
TEST_F(BtCatalog, OpenRefusals) {
  // The damage functions capture nothing and work on the fixed name P, whose files the loop makes
  // anew for every case.
  struct Damage {
    const char* what;
    int16_t result;
    const char* text;
    void (*damage)();
  };
  const Damage cases[] = {
      {"no data file", 0, "btOpen: file P.dt does not exist", [] { std::remove("P.dt"); }},
      {"modified mark", -1, "btOpen: could not open data file (P.dt)",
       [] {
         auto b = readFile("P.dt");
         b[10] = 1;
         writeFile("P.dt", b);
       }},
      {"no catalog record", -1, "btOpen: could not read header record (improper btCreate?\?)",
       [] {
         auto b = readFile("P.dt");
         // Half of the 40-byte record remains. The 14 bytes of definitions are still complete, so
         // it is the short record that gets refused.
         b.resize(198 + 20);
         writeFile("P.dt", b);
       }},
      {"count 0", -1, "btOpen: bad number of indices (0)",
       [] {
         auto b = readFile("P.dt");
         b[198] = 0;
         writeFile("P.dt", b);
       }},
      {"count 11", -1, "btOpen: bad number of indices (11)",
       [] {
         auto b = readFile("P.dt");
         b[198] = 11;
         writeFile("P.dt", b);
       }},
      {"count -1", -1, "btOpen: bad number of indices (-1)",
       [] {
         auto b = readFile("P.dt");
         // Both bytes of the 16-bit count have to change; 0xFF in the low byte alone would read as
         // 255.
         b[198] = 0xFF;
         b[199] = 0xFF;
         writeFile("P.dt", b);
       }},
      {"count 7 in a 40-byte record", -1,
       "btOpen: could not read header record (improper btCreate?\?)",
       [] {
         auto b = readFile("P.dt");
         // 7 passes as a count, but its definitions would need 2 + 7 * 6 = 44 bytes.
         b[198] = 7;
         writeFile("P.dt", b);
       }},
      {"key past the record", -1, "btOpen: could not read header record (improper btCreate?\?)",
       [] {
         auto b = readFile("P.dt");
         b[198 + 8] = 37;  // index 1: offset 37, length 4, in 40 bytes
         writeFile("P.dt", b);
       }},
      {"key length 21", -1, "btOpen: could not read header record (improper btCreate?\?)",
       [] {
         auto b = readFile("P.dt");
         // This is the length of key 0. From offset 0, 21 bytes still fit the record, so only the
         // limit of 20 is broken.
         b[198 + 4] = 21;
         writeFile("P.dt", b);
       }},
      {"slot length differs from the record size", -1, "btOpen: could not read datasize",
       [] {
         auto b = readFile("P.dt");
         b[6] = 200;
         writeFile("P.dt", b);
       }},
  };
  for (const auto& c : cases) {
    // btCreate refuses a name whose data file exists, so the damaged files of the previous case
    // have to go first.
    std::remove("P.dt");
    std::remove("P.nx0");
    std::remove("P.nx1");
    ASSERT_EQ(btCreate("P", 40, kTwoKeys, 0), 1) << btErrorText();
    c.damage();
    EXPECT_EQ(btOpen("P"), c.result) << c.what;
    EXPECT_STREQ(btErrorText(), c.text) << c.what;
    EXPECT_EQ(filesOpen(), 0) << c.what;
    EXPECT_FALSE(fsys[0].inUse) << c.what;
  }
}

TEST_F(BtCatalog, ErrorTextIsCutAt80Bytes) {
  const std::string name(60, 'N');
  ASSERT_EQ(btCreate(name.c_str(), 40, kTwoKeys, 0), 1) << btErrorText();
  EXPECT_EQ(btCreate(name.c_str(), 40, kTwoKeys, 0), 0);
  const std::string full = "btCreate: could not create " + name + ".dt (already exists?)";
  // 80 bytes hold 79 characters and the terminator. The words before the name take 27, so the text
  // ends after 52 of the 60 letters.
  EXPECT_EQ(std::string(btErrorText()), full.substr(0, 79));

  // A name the storage layer cannot keep is refused, never overflowed.
  const std::string huge(300, 'L');
  EXPECT_EQ(btCreate(huge.c_str(), 40, kTwoKeys, 0), 0);
  EXPECT_EQ(std::strlen(btErrorText()), 79u);
  EXPECT_EQ(btOpen(huge.c_str()), 0);
  EXPECT_EQ(std::string(btErrorText()), ("btOpen: file " + huge).substr(0, 79));
  EXPECT_EQ(filesOpen(), 0);
}

TEST_F(BtCatalog, SyncKeepsThePreviousErrorText) {
  ASSERT_EQ(btCreate("P", 40, kTwoKeys, 0), 1);
  int16_t db = btOpen("P");
  ASSERT_EQ(db, 1);
  // A failed open supplies the text that the successful btSync and btSize below must leave alone;
  // only btClose empties it.
  EXPECT_EQ(btOpen("NONE"), 0);
  EXPECT_EQ(btSync(db), 1);
  EXPECT_STREQ(btErrorText(), "btOpen: file NONE.dt does not exist");
  EXPECT_EQ(btSize(db), 0);
  EXPECT_STREQ(btErrorText(), "btOpen: file NONE.dt does not exist");
  EXPECT_EQ(btClose(db), 1);
  EXPECT_STREQ(btErrorText(), "");
}

TEST_F(BtCatalog, CloseWritesCleanHeaders) {
  ASSERT_EQ(btCreate("P", 40, kTwoKeys, 0), 1);
  int16_t db = btOpen("P");
  ASSERT_EQ(db, 1);
  uint8_t rec[40] = "Smith";
  rec[16] = 7;
  ASSERT_EQ(btAdd(db, rec), 1) << btErrorText();
  // Written records set the mark on disk until the close.
  EXPECT_EQ(readFile("P.dt")[10], 1);
  ASSERT_EQ(btClose(db), 1);
  // The mark has to be cleared in the index files as well, not just in the data file.
  for (const char* f : {"P.dt", "P.nx0", "P.nx1"}) EXPECT_EQ(readFile(f)[10], 0) << f;
  const auto dt = readFile("P.dt");
  EXPECT_EQ(dt[12], 2);  // catalog record and one user record
  EXPECT_EQ(btOpen("P"), 1);
  EXPECT_EQ(btSize(1), 1);
}

// The writes of a close or a sync as the write hook sees them: the file's
// name, the offset and, for a header, its mark.
struct HookedWrite {
  std::string file;
  off_t off;
  int mark;  // -1: not a header
};
// The write hook has no context argument, so its records are kept at namespace scope and have to
// be cleared before each use.
std::vector<HookedWrite> hookedWrites;
// Finds the file's name through the descriptor's link under /proc/self/fd, then does the real
// write, so the library sees the usual result.
ssize_t recordWrite(int fd, const void* buf, size_t n, off_t off) {
  char link[64];
  char path[512] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = ::readlink(link, path, sizeof path - 1);
  const auto* b = static_cast<const uint8_t*>(buf);
  std::string name = len > 0 ? std::filesystem::path(std::string(path, size_t(len))).filename().string() : "?";
  // Only a write of exactly 198 bytes at offset 0 counts as a header; its mark is the
  // little-endian value at bytes 10 and 11.
  hookedWrites.push_back({name, off, off == 0 && n == 198 ? (b[10] | b[11] << 8) : -1});
  return ::pwrite(fd, buf, n, off);
}

// After btSync and after btClose every header on disk is clean and holds
// the counters, and the data file's clean header is the last write: every
// index page and index header reached the disk before it.
TEST_F(BtCatalog, SyncAndCloseWriteTheIndexesBeforeTheCleanDataHeader) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "btClose" : "btSync");
    std::filesystem::remove("P.dt");
    std::filesystem::remove("P.nx0");
    std::filesystem::remove("P.nx1");
    ASSERT_EQ(btCreate("P", 40, kTwoKeys, 0), 1);
    int16_t db = btOpen("P");
    ASSERT_EQ(db, 1);
    for (int i = 0; i < 40; ++i) {  // more keys than one page holds
      uint8_t rec[40] = {};
      // 7 and 40 share no factor, so i * 7 % 40 gives 40 different names out of order: 0, 7, 14,
      // 21, 28, 35, 2 and so on.
      std::snprintf(reinterpret_cast<char*>(rec), 16, "name%03d", (i * 7) % 40);
      rec[16] = uint8_t(i + 1);
      ASSERT_EQ(btAdd(db, rec), 1) << btErrorText();
    }
    // Drops what earlier rounds recorded, and the hook is set only now, so the writes of btAdd are
    // not in the list.
    hookedWrites.clear();
    sysio::writeHook = recordWrite;
    ASSERT_EQ(close ? btClose(db) : btSync(db), 1) << btErrorText();
    // If the assertion above fails, this line is not reached; the fixture's TearDown clears the
    // hook then.
    sysio::writeHook = nullptr;
    ASSERT_FALSE(hookedWrites.empty());
    EXPECT_EQ(hookedWrites.back().file, "P.dt");
    EXPECT_EQ(hookedWrites.back().mark, 0);
    int indexPages = 0;
    // Stops before the last write, the data file's header. No other write to P.dt may occur here,
    // so its records must have gone out earlier.
    for (size_t i = 0; i + 1 < hookedWrites.size(); ++i) {
      EXPECT_NE(hookedWrites[i].file, "P.dt") << "write " << i;
      if (hookedWrites[i].mark == -1) ++indexPages;
    }
    EXPECT_GE(indexPages, 2);  // the pages of both indexes
    for (const char* f : {"P.dt", "P.nx0", "P.nx1"}) {
      const auto bytes = readFile(f);
      ASSERT_GE(bytes.size(), 198u) << f;
      EXPECT_EQ(bytes[10] | bytes[11] << 8, 0) << f;
    }
    EXPECT_EQ(testsupport::le32(readFile("P.dt"), 12), 41u);   // catalog and 40 records
    EXPECT_EQ(testsupport::le32(readFile("P.nx0"), 16), 40u);  // keys
    EXPECT_EQ(testsupport::le32(readFile("P.nx1"), 16), 40u);
    // After btSync the handle is still open. It has to be closed before the next round removes the
    // files and expects handle 1 again.
    if (!close) {
      EXPECT_EQ(btClose(db), 1);
    }
  }
}

// Fails the n-th write of a whole file header (198 bytes at offset 0).
int headerWritesLeft = 0;
// The short circuit lets only header writes count down. The one that reaches 0 fails; later ones
// go below 0 and pass.
ssize_t failNthHeaderWrite(int fd, const void* buf, size_t n, off_t off) {
  if (n == 198 && off == 0 && --headerWritesLeft == 0) return -1;
  return ::pwrite(fd, buf, n, off);
}

TEST_F(BtCatalog, FailedHeaderWriteAtTheEndOfCreateIsReported) {
  const KeyDef one[] = {{0, 4, 9}, {-1, 0, 0}};
  // Header writes: creating the data file, creating the index, the mark set
  // by the catalog record's write, and the close.
  headerWritesLeft = 4;
  sysio::writeHook = failNthHeaderWrite;
  EXPECT_EQ(btCreate("A", 16, one, 0), -1);
  sysio::writeHook = nullptr;
  EXPECT_STREQ(btErrorText(), "btCreate: Header write failed");
  // The third header write set the mark, and the failed fourth was the one that would have cleared
  // it.
  EXPECT_EQ(readFile("A.dt")[10], 1);  // left with the modified mark
  // Without the failure the same steps succeed.
  headerWritesLeft = 5;
  sysio::writeHook = failNthHeaderWrite;
  EXPECT_EQ(btCreate("B", 16, one, 0), 1);
  sysio::writeHook = nullptr;
  EXPECT_EQ(readFile("B.dt")[10], 0);
}

}  // namespace
}  // namespace isam
