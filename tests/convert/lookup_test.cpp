// Tests of the lookup table and its file, and of the stage conventions.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "conv1_support.h"
#include "convert/lookup.h"
#include "convert/stage.h"

namespace {

using namespace conv1;
using convert::LkpStatus;

// Fills the table with the given (oldRec, newRec) pairs.
void fill(const std::vector<std::pair<int32_t, int32_t>>& pairs, int32_t room = 0) {
  ASSERT_TRUE(convert::lkpAllocate(room ? room : int32_t(pairs.size())));
  for (auto [o, n] : pairs) ASSERT_TRUE(convert::lkpAppend(o, n));
}

// A new contact data file: a header with the contact record size and
// `inUse` slots in use (all of `slots` when -1), then the slots, each
// zero-filled behind the bytes given.
Bytes contactFile(const std::vector<Bytes>& slots, int32_t inUse = -1) {
  Bytes b(198, 0);
  b[0] = uint8_t(kNewContactSize & 0xFF);
  b[1] = uint8_t(kNewContactSize >> 8);
  b[2] = 6;
  b[4] = 7;
  b[6] = b[0];
  b[7] = b[1];
  const uint32_t n = inUse < 0 ? uint32_t(slots.size()) : uint32_t(inUse);
  for (int i = 0; i < 4; ++i) b[12 + size_t(i)] = uint8_t(n >> (8 * i));
  for (const Bytes& slot : slots) {
    Bytes rec(size_t(kNewContactSize), 0);
    std::copy(slot.begin(), slot.end(), rec.begin());
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

TEST(LookupTable, AllocationBounds) {
  // One block of at most 65,524 bytes: 1 to 8190 entries of 8 bytes.
  const struct { int32_t entries; bool ok; } cases[] = {
      {-1, false}, {0, false}, {1, true}, {8190, true}, {8191, false}, {65536, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert::lkpAllocate(c.entries), c.ok) << c.entries;
    if (c.ok) {
      EXPECT_EQ(convert::lkpCount, 0) << c.entries;
    }
  }
}

TEST(LookupTable, AppendStopsWhenFull) {
  fill({{2, 5}, {3, 6}});
  EXPECT_FALSE(convert::lkpAppend(4, 7));
  EXPECT_EQ(convert::lkpCount, 2);
  EXPECT_EQ(convert::lkpFind(4), 0);
}

TEST(LookupTable, FindScansFromTheFirstEntry) {
  fill({{7, 2}, {3, 9}, {12, 4}, {3, 30}, {0x7FFFFFF3, 8}, {0x1000007, 11}});
  const struct { int32_t oldRec; int32_t newRec; } cases[] = {
      {7, 2},           // first entry
      {12, 4},          // middle
      {3, 9},           // duplicate old number: the lowest entry wins
      {0x7FFFFFF3, 8},  // all 32 bits compared
      {0x1000007, 11},  // differs from 7 only above 24 bits
      {8, 0},           // missing: 0
      {2, 0},           // a newRec value is not an oldRec
  };
  for (const auto& c : cases) EXPECT_EQ(convert::lkpFind(c.oldRec), c.newRec) << c.oldRec;
}

TEST(LookupTable, NumbersBelowTwoTieNothing) {
  // Record 1 is a data file's catalog record, 0 no record: neither is a
  // contact, so the table takes no entry with them.
  fill({}, 4);
  EXPECT_FALSE(convert::lkpAppend(1, 5));
  EXPECT_FALSE(convert::lkpAppend(0, 5));
  EXPECT_FALSE(convert::lkpAppend(5, 1));
  EXPECT_FALSE(convert::lkpAppend(-7, 5));
  EXPECT_TRUE(convert::lkpAppend(2, 2));
  EXPECT_EQ(convert::lkpCount, 1);
  // Entries put into the table by hand: a link below 2 finds nothing.
  convert::lkpTable[0] = {0, 9};
  EXPECT_EQ(convert::lkpFind(0), 0);  // a note without contact
  convert::lkpTable[0] = {1, 9};
  EXPECT_EQ(convert::lkpFind(1), 0);
  convert::lkpTable[0] = {6, 0};
  EXPECT_EQ(convert::lkpFind(6), 0);
  convert::lkpTable[0] = {6, 1};
  EXPECT_EQ(convert::lkpFind(6), 0);
}

TEST(LookupTable, FindInAnEmptyTable) {
  fill({}, 4);
  EXPECT_EQ(convert::lkpFind(0), 0);
  EXPECT_EQ(convert::lkpFind(2), 0);
}

// The answer a scan from the first entry gives, worked out on the test's
// own copy of the entries.
int32_t scanFor(const std::vector<std::pair<int32_t, int32_t>>& entries, int32_t oldRec) {
  if (oldRec < 2) return 0;
  for (auto [o, n] : entries)
    if (o == oldRec) return n < 2 ? 0 : n;
  return 0;
}

// Every number of the table, its neighbours and the extremes.
std::vector<int32_t> probesFor(const std::vector<std::pair<int32_t, int32_t>>& entries) {
  std::vector<int32_t> probes = {INT32_MIN, -1, 0, 1, 2, 3, 4, INT32_MAX - 1, INT32_MAX};
  for (auto [o, n] : entries) {
    probes.push_back(o);
    if (o > INT32_MIN) probes.push_back(o - 1);
    if (o < INT32_MAX) probes.push_back(o + 1);
    probes.push_back(n);  // a new number is found only where it is an old one too
  }
  return probes;
}

TEST(LookupTable, FindAnswersAsAScanFromTheFirstEntry) {
  using Entries = std::vector<std::pair<int32_t, int32_t>>;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  Entries repeated;  // 300 entries over 40 old numbers: most appear many times
  for (int i = 0; i < 300; ++i) repeated.push_back({int32_t(2 + next(40)), int32_t(2 + i)});
  Entries full;  // 8190 entries, old numbers from 2 to 12,001 with repeats
  for (int i = 0; i < 8190; ++i) full.push_back({int32_t(2 + next(12000)), int32_t(2 + next(9000))});
  Entries sameLowBits;  // numbers alike in their low 16, 20 and 24 bits
  for (int k = 0; k < 64; ++k) {
    sameLowBits.push_back({2 + (k << 16), 100 + k});
    sameLowBits.push_back({7 + (k << 20), 200 + k});
    sameLowBits.push_back({9 + (k << 24), 300 + k});
  }
  sameLowBits.push_back({2, 999});  // a repeat of the first entry's number
  const struct { const char* what; int32_t room; Entries entries; } cases[] = {
      {"empty", 4, {}},
      {"smallest numbers", 3, {{2, 2}, {3, 2}, {2, 3}}},
      {"one entry", 1, {{INT32_MAX, 5}}},
      {"repeated old numbers", 300, repeated},
      {"numbers alike in their low bits", 193, sameLowBits},
      {"full table", 8190, full},
  };
  for (const auto& c : cases) {
    fill(c.entries, c.room);
    ASSERT_EQ(convert::lkpCount, c.entries.size()) << c.what;
    for (int32_t p : probesFor(c.entries))
      ASSERT_EQ(convert::lkpFind(p), scanFor(c.entries, p)) << c.what << ", old number " << p;
  }
  EXPECT_FALSE(convert::lkpAppend(5, 5));  // the full table takes no more
  EXPECT_EQ(convert::lkpFind(full[0].first), scanFor(full, full[0].first));
}

TEST(LookupTable, EntriesAppendedAfterALookupAreFound) {
  using Entries = std::vector<std::pair<int32_t, int32_t>>;
  // Each step appends entries, then looks up every number; later entries
  // with a number already present never hide the earlier one.
  const Entries steps[] = {
      {{10, 2}, {11, 3}},
      {{12, 4}, {10, 5}},           // 10 again: the first entry still answers
      {{13, 6}},
      {{11, 7}, {14, 8}, {15, 9}},
  };
  fill({}, 8);
  Entries all;
  EXPECT_EQ(convert::lkpFind(10), 0);  // looked up before anything is in
  for (const Entries& step : steps) {
    for (auto [o, n] : step) {
      ASSERT_TRUE(convert::lkpAppend(o, n));
      all.push_back({o, n});
    }
    for (int32_t p : probesFor(all)) EXPECT_EQ(convert::lkpFind(p), scanFor(all, p)) << p;
  }
  EXPECT_EQ(convert::lkpFind(10), 2);
  EXPECT_EQ(convert::lkpFind(11), 3);
  EXPECT_EQ(convert::lkpFind(15), 9);
  // A new table forgets every entry of the old one, looked up or not.
  fill({{20, 4}}, 8);
  EXPECT_EQ(convert::lkpFind(10), 0);
  EXPECT_EQ(convert::lkpFind(20), 4);
}

TEST(LookupFile, WrittenByteByByte) {
  ScratchDir dir;
  fill({{2, 3}, {0x01020304, 0x7F000010}, {0x7FFFFFFF, 2}});
  ASSERT_EQ(convert::lkpWriteFile("{x}{x}xx.xxx"), LkpStatus::ok);
  const Bytes expect = {3, 0,                                     // count
                        2, 0, 0, 0, 3, 0, 0, 0,                   // entry 0
                        4, 3, 2, 1, 0x10, 0, 0, 0x7F,             // entry 1
                        0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0};      // entry 2
  EXPECT_EQ(readFile("{x}{x}xx.xxx"), expect);
}

TEST(LookupFile, CountZeroIsTwoBytes) {
  ScratchDir dir;
  fill({}, 1);
  ASSERT_EQ(convert::lkpWriteFile("{x}{x}xx.xxx"), LkpStatus::ok);
  EXPECT_EQ(readFile("{x}{x}xx.xxx"), (Bytes{0, 0}));
}

TEST(LookupFile, OverwritingALongerFileKeepsItsLength) {
  ScratchDir dir;
  Bytes old(40, 0xAA);
  writeFile("{x}{x}xx.xxx", old);
  fill({{9, 4}});
  ASSERT_EQ(convert::lkpWriteFile("{x}{x}xx.xxx"), LkpStatus::ok);
  Bytes expect = old;
  const Bytes head = {1, 0, 9, 0, 0, 0, 4, 0, 0, 0};
  std::copy(head.begin(), head.end(), expect.begin());
  EXPECT_EQ(readFile("{x}{x}xx.xxx"), expect);
}

TEST(LookupFile, ReadBack) {
  ScratchDir dir;
  // Two entries and 6 bytes behind them that no reader looks at.
  writeFile("{x}{x}xx.xxx", {2, 0, 5, 0, 0, 0, 2, 0, 0, 0, 9, 1, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(convert::lkpReadFile("{x}{x}xx.xxx", 1000), LkpStatus::ok);
  ASSERT_EQ(convert::lkpCount, 2);
  EXPECT_EQ(convert::lkpTable[0].oldRec, 5);
  EXPECT_EQ(convert::lkpTable[0].newRec, 2);
  EXPECT_EQ(convert::lkpFind(265), 3);
  EXPECT_EQ(convert::lkpFind(0x04030201), 0);
}

TEST(LookupFile, DamagedFilesAreRefused) {
  ScratchDir dir;
  const struct { const char* what; Bytes bytes; LkpStatus status; } cases[] = {
      // An empty file, and one cut inside its count, are what they are,
      // not a count of 0.
      {"empty file", {}, LkpStatus::empty},
      {"half a count of 0", {0}, LkpStatus::cannotRead},
      {"half a count", {1}, LkpStatus::cannotRead},
      {"count 0", {0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, LkpStatus::noMemory},
      {"count 8191", {0xFF, 0x1F}, LkpStatus::noMemory},
      {"count 65535", {0xFF, 0xFF}, LkpStatus::noMemory},
      {"one entry of two", {2, 0, 1, 0, 0, 0, 2, 0, 0, 0}, LkpStatus::cannotRead},
      {"half an entry", {1, 0, 1, 0, 0, 0}, LkpStatus::cannotRead},
      // Entries that tie to no contact or beyond the new contacts (here
      // 1000 slots): the whole file is refused.
      {"old record 0", {2, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, LkpStatus::badEntry},
      {"old record 1", {1, 0, 1, 0, 0, 0, 2, 0, 0, 0}, LkpStatus::badEntry},
      {"new record 1", {1, 0, 2, 0, 0, 0, 1, 0, 0, 0}, LkpStatus::badEntry},
      {"new record negative", {1, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, LkpStatus::badEntry},
      {"new record 1001", {1, 0, 2, 0, 0, 0, 0xE9, 3, 0, 0}, LkpStatus::badEntry},
      {"new record 2147483647", {1, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, LkpStatus::badEntry},
      // One old contact in two entries: the later one would never be found.
      {"old record twice", {3, 0, 2, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0},
       LkpStatus::badEntry},
  };
  for (const auto& c : cases) {
    writeFile("{x}{x}xx.xxx", c.bytes);
    EXPECT_EQ(convert::lkpReadFile("{x}{x}xx.xxx", 1000), c.status) << c.what;
    // Nothing that was not read is ever found.
    EXPECT_EQ(convert::lkpCount, 0) << c.what;
    EXPECT_EQ(convert::lkpFind(1), 0) << c.what;
  }
  EXPECT_EQ(convert::lkpReadFile("missing.xxx", 1000), LkpStatus::cannotOpen);
  // The last slot itself is accepted.
  writeFile("{x}{x}xx.xxx", {1, 0, 2, 0, 0, 0, 0xE8, 3, 0, 0});
  EXPECT_EQ(convert::lkpReadFile("{x}{x}xx.xxx", 1000), LkpStatus::ok);
  EXPECT_EQ(convert::lkpFind(2), 1000);
}

// The stages load the lookup file against the new contact data file: an
// entry beyond its slots (a tampered file) stops them before any note or
// letters & calls record is tied to it.
TEST(LookupFile, LoadRefusesLinksBeyondTheNewContacts) {
  ScratchDir dir;
  // A contact data file of three slots after its header: records 1 to 3,
  // all in use (the catalog record and two contacts).
  writeFile("{x}{x}xx.dt", contactFile({{}, {}, {}}));
  EXPECT_EQ(convert::newContactSlots(), 3);
  const std::string cannot = "Can't read lookup file\n{x}{x}xx.xxx: ";
  const struct { const char* what; Bytes bytes; Output expect; } cases[] = {
      {"last slot", {2, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0}, {0, "", ""}},
      {"one beyond", {2, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0},
       {1, "", cannot + "entry 0 names new record #4, which holds no contact\n"}},
      {"far beyond", {2, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 5, 0, 0, 0, 2, 0, 0, 0},
       {1, "", cannot + "entry 0 names new record #2147483647, which holds no contact\n"}},
      {"old record 0", {2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0},
       {1, "", cannot + "entry 0 names old record #0, which holds no contact\n"}},
  };
  for (const auto& c : cases) {
    writeFile("{x}{x}xx.xxx", c.bytes);
    Output o = inChild([] {
      convert::lkpLoad();
      return convert::lkpCount == 2 ? 0 : 3;
    });
    EXPECT_EQ(o.code, c.expect.code) << c.what;
    EXPECT_EQ(o.out, c.expect.out) << c.what;
    EXPECT_EQ(o.err, c.expect.err) << c.what;
  }
}

// The stages load the file against the contacts that the contacts stage
// converted: one entry per contact in use, each named once. A cut count
// (all entries still there) or entries of another run would drop or
// misdirect every note and letters & calls record.
TEST(LookupFile, LoadRefusesEntriesThatAreNotOnePerConvertedContact) {
  ScratchDir dir;
  // Records 2, 3 and 5 in use, 4 free.
  writeFile("{x}{x}xx.dt", contactFile({{}, {}, {}, {0x1B, 'd', 'e', 'l', 0x1B}, {}}, 4));
  const std::string cannot = "Can't read lookup file\n{x}{x}xx.xxx: ";
  const struct { const char* what; Bytes bytes; Output expect; } cases[] = {
      {"one per contact", {3, 0, 9, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0},
       {0, "", ""}},
      {"count cut to 1, every entry still there",
       {1, 0, 9, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0},
       {1, "", cannot + "1 entry for the 3 contacts of {x}{x}xx.dt\n"}},
      {"a new number twice",
       {3, 0, 9, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0},
       {1, "", cannot + "new record #5 stands in two entries, the second entry 2\n"}},
      {"a new number naming a free slot",
       {3, 0, 9, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0},
       {1, "", cannot + "entry 1 names new record #4, which holds no converted contact\n"}},
      {"an old number twice",
       {3, 0, 9, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0},
       {1, "", cannot + "old record #9 stands in entries 0 and 2\n"}},
  };
  for (const auto& c : cases) {
    writeFile("{x}{x}xx.xxx", c.bytes);
    Output o = inChild([] {
      convert::lkpLoad();
      return convert::lkpFind(7) == 2 ? 0 : 3;
    });
    EXPECT_EQ(o.code, c.expect.code) << c.what;
    EXPECT_EQ(o.out, c.expect.out) << c.what;
    EXPECT_EQ(o.err, c.expect.err) << c.what;
  }
}

TEST(LookupFile, StageMessagesAndExitCodes) {
  ScratchDir dir;
  const std::string memory = "Not enough memory to convert.\nTry splitting up the database\n";
  const struct {
    const char* what;
    bool present;
    Bytes bytes;
    Output expect;
  } cases[] = {
      {"missing", false, {}, {1, "ERROR: cannot open temporary log file to read\n", ""}},
      {"count 0", true, {0, 0}, {1, "", memory}},
      {"empty", true, {}, {1, "", "Can't read lookup file\n{x}{x}xx.xxx: the file is empty\n"}},
      {"half a count", true, {1},
       {1, "", "Can't read lookup file\n{x}{x}xx.xxx: the file is cut inside its count (1 byte)\n"}},
      {"count 8191", true, {0xFF, 0x1F}, {1, "", memory}},
      {"shorter than its count", true, {3, 0, 2, 0, 0, 0, 2, 0, 0, 0},
       {1, "", "Can't read lookup file\n{x}{x}xx.xxx: the file is cut: 10 bytes hold 1 of the 3 "
               "entries its count announces\n"}},
      {"good", true, {1, 0, 2, 0, 0, 0, 7, 0, 0, 0}, {0, "", ""}},
  };
  for (const auto& c : cases) {
    fs::remove("{x}{x}xx.xxx");
    if (c.present) writeFile("{x}{x}xx.xxx", c.bytes);
    Output o = inChild([] {
      convert::lkpLoad();
      return convert::lkpFind(2) == 7 ? 0 : 3;
    });
    EXPECT_EQ(o.code, c.expect.code) << c.what;
    EXPECT_EQ(o.out, c.expect.out) << c.what;
    EXPECT_EQ(o.err, c.expect.err) << c.what;
  }
}

TEST(LookupFile, SaveFailuresEndTheStage) {
  ScratchDir dir;
  fill({{2, 2}, {3, 3}});
  // A directory cannot be opened for writing.
  fs::create_directory("{x}{x}xx.xxx");
  Output o = inChild([] {
    convert::lkpSave();
    return 0;
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "ERROR: cannot open temporary log file to write\n");
  EXPECT_EQ(o.err, "");
  fs::remove("{x}{x}xx.xxx");

  // A write that stops short (files may grow to 100 bytes, the table takes
  // 802): the stage must not report success.
  {
    ScratchDir big;
    std::vector<std::pair<int32_t, int32_t>> many;
    for (int32_t r = 2; r < 102; ++r) many.push_back({r, r});
    fill(many);
    o = inChild([] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{100, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
      convert::lkpSave();
      return 0;
    });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "ERROR: cannot write temporary log file\n");
    fill({{2, 2}, {3, 3}});
  }

  // Whatever is not a regular file of the folder is neither followed nor
  // waited on: the stage cannot open it.
  fs::create_directory("away");
  const char* const kinds[] = {"link to a file", "dangling link", "pipe"};
  for (const char* kind : kinds) {
    const std::string k = kind;
    testsupport::writeFile("away/target", {1, 2, 3});
    if (k == "link to a file") fs::create_symlink("away/target", "{x}{x}xx.xxx");
    if (k == "dangling link") fs::create_symlink("away/none", "{x}{x}xx.xxx");
    if (k == "pipe") {
      ASSERT_EQ(::mkfifo("{x}{x}xx.xxx", 0644), 0);
    }
    ::alarm(20);
    EXPECT_EQ(convert::lkpWriteFile("{x}{x}xx.xxx"), LkpStatus::cannotOpen) << kind;
    if (k != "link to a file") {  // a reader follows a link to a regular file
      EXPECT_EQ(convert::lkpReadFile("{x}{x}xx.xxx", 100), LkpStatus::cannotOpen) << kind;
    }
    ::alarm(0);
    EXPECT_EQ(testsupport::readFile("away/target"), (std::vector<uint8_t>{1, 2, 3})) << kind;
    EXPECT_FALSE(fs::exists("away/none")) << kind;
    fs::remove("{x}{x}xx.xxx");
  }
  fill({{2, 2}, {3, 3}});  // the reads above emptied the table

  o = inChild([] {
    convert::lkpSave();
    return 0;
  });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(readFile("{x}{x}xx.xxx"), (Bytes{2, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(StageConventions, ProgressCounter) {
  ScratchDir dir;
  const struct { std::vector<int32_t> counts; const char* shown; } cases[] = {
      {{2, 1, 0}, "0002\r0001\r0000\r"},
      {{12345, 9999}, "12345\r9999\r"},
      {{42}, "0042\r"},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> counts = c.counts;
    Output o = inChild([&counts] {
      for (int32_t n : counts) convert::showProgress(n);
      convert::flushProgress();  // what a walk does at its end
      return 0;
    });
    EXPECT_EQ(o.err, c.shown);
    EXPECT_EQ(o.out, "");
  }
}

TEST(StageConventions, ArgumentCountAndNameLength) {
  ScratchDir dir;
  Output o = inChild([] { return convert::checkArgCount(1, "mig3") ? 0 : 1; });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Usage: mig3 <database>\n\n");
  o = inChild([] { return convert::checkArgCount(3, "mig4") ? 0 : 1; });
  EXPECT_EQ(o.err, "Usage: mig4 <database>\n\n");
  o = inChild([] { return convert::checkArgCount(2, "mig4") ? 0 : 1; });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");

  // Every file name (name + at most 4 characters) must fit 64 characters.
  const std::string sixty(60, 'D');
  EXPECT_TRUE(convert::checkDatabaseName(sixty.c_str()));
  const std::string sixtyOne(61, 'D');
  o = inChild([&sixtyOne] { return convert::checkDatabaseName(sixtyOne.c_str()) ? 0 : 1; });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR: database name " + sixtyOne + " is too long (at most 60 characters)\n");
}

TEST(StageConventions, CopyText) {
  // Target zero-filled; source texts in fields of their room.
  const struct { const char* src; int srcRoom; int dstRoom; Bytes expect; } cases[] = {
      {"AB\0CD", 5, 5, {'A', 'B', 0, 0, 0}},          // up to the terminator
      {"ABCDE", 5, 5, {'A', 'B', 'C', 'D', 'E'}},     // no terminator: the room
      {"ABCDE", 3, 6, {'A', 'B', 'C', 0, 0, 0}},      // never beyond the source room
      {"ABCDE", 5, 3, {'A', 'B', 'C'}},               // nor the target's
  };
  for (const auto& c : cases) {
    Bytes src(c.src, c.src + 5), dst(c.expect.size(), 0);
    convert::copyText(dst.data(), {0, c.dstRoom}, src.data(), {0, c.srcRoom});
    EXPECT_EQ(dst, c.expect) << c.src;
  }
}

}  // namespace
