// dbmend end to end: the built program on databases that the tests make
// and damage; standard output, standard error and the exit code compared
// exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "isam/bt.h"
#include "isam/lio.h"

namespace {

using namespace repair_test;

// The tests expect both banners and the final success line on standard error, while the rebuild
// text, the summaries and the refusals go to standard output, so the two streams are checked
// apart.
const std::string kMainBanner = "working on main data file ... ";
const std::string kNotesBanner = "\nworking on notes data file ... ";
const std::string kRebuilding = "Rebuilding deletion list\n";
// Closes the output of each refusal that ends with exit code 255; those tests also compare files
// on disk or the directory listing to back the claim up.
const std::string kNothingChanged = "No file was changed.\n";

// The name is right-aligned in 12 columns: "CONTACT.nx0" has 11 characters and gets one space. The
// size test keeps 12 - size() from wrapping round, as it is unsigned, so a longer name simply gets
// no padding.
std::string builtLine(const std::string& name) {
  std::string pad = name.size() < 12 ? std::string(12 - name.size(), ' ') : "";
  return "Built    " + pad + name + ": " + bar(50) + " 100 %\n";
}

// A small main data file: 32-byte records, a text key at 4 (8 bytes) and a
// 32-bit number at 12; records 2.. hold the given names and numbers 100 + n.
DataFile mainFile(const std::vector<std::string>& names) {
  // recLen keeps its default here, and the catalog and the records are built with 32 bytes to
  // match it.
  DataFile f;
  f.records.push_back(catalog(32, 2, {{4, 8, 1}, {12, 4, 9}}));
  // Numbering starts at 2 because the catalog is record 1. The first name lands in record 2 with
  // the number 102, the next in record 3 with 103, so the second key is different in each record.
  int n = 2;
  for (const std::string& name : names) {
    std::string r = record(32, name, 4);
    set32(r, 12, uint32_t(100 + n));
    f.records.push_back(r);
    ++n;
  }
  return f;
}

// A small notes file: 16-byte records, index 0 on a 32-bit number at 0.
DataFile notesFile(const std::vector<uint32_t>& contacts) {
  // An empty list gives a file with just the catalog record, which serves as a valid notes table
  // without data.
  DataFile f;
  f.recLen = 16;
  f.records.push_back(catalog(16, 1, {{0, 4, 4}}));
  for (uint32_t c : contacts) {
    std::string r = record(16, "", 0);
    set32(r, 0, c);
    f.records.push_back(r);
  }
  return f;
}

// Every slot in use in `f` (record 1 excluded) with its key bytes.
std::vector<Entry> expectedEntries(const DataFile& f, int start, int len) {
  std::vector<Entry> entries;
  // Starting at 1 skips the catalog. The position in the vector is one less than the record
  // number, so records[1] is reported as record 2. The keys are cut from the fixture in memory and
  // not from the repaired file, so a record damaged by the repair cannot hide itself.
  for (size_t i = 1; i < f.records.size(); ++i) {
    if (f.records[i].compare(0, 5, kMarker) == 0) continue;
    entries.push_back({f.records[i].substr(size_t(start), size_t(len)), int32_t(i + 1)});
  }
  return entries;
}

// Record numbers are unique within one index, so sorting by them gives both sides the same order
// even when keys repeat.
std::vector<Entry> sortedByRecno(std::vector<Entry> v) {
  std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.recno < b.recno; });
  return v;
}

// The index holds exactly the expected entries and passes the structural
// check.
void expectIndex(const std::string& name, const std::vector<Entry>& expected) {
  // The checks do not stop at the first failure, so an index that is both malformed and incomplete
  // shows all its problems in one run.
  std::vector<std::string> problems;
  bool opened = false;
  const auto entries = readIndex(name, problems, &opened);
  EXPECT_TRUE(opened) << name;
  for (const std::string& p : problems) ADD_FAILURE() << name << ": " << p;
  EXPECT_EQ(sortedByRecno(entries), sortedByRecno(expected)) << name;
}

TEST(Dbmend, UsageWithoutOrWithTwoArguments) {
  ScratchDir dir;
  DataFile f = mainFile({"a"});
  // The mark makes this a file that a repair would change, so the byte comparison at the end shows
  // that wrong usage stops before any work, even when the first argument names a real database.
  f.modified = true;
  writeFile("CONTACT.dt", f.bytes());
  const std::vector<std::vector<std::string>> argLists = {{}, {"CONTACT", "NOTES"}};
  for (const auto& args : argLists) {
    const RunResult r = runDbmend(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage: dbmend <database>\nExample: DBMEND CONTACT\n");
  }
  EXPECT_EQ(readFile("CONTACT.dt"), f.bytes());
  EXPECT_EQ(listDir(), std::vector<std::string>{"CONTACT.dt"});
}

TEST(Dbmend, ExtensionIsRefused) {
  // The extension shown starts at the first dot, not the last: "A.B.C" reports ".B.C". A lone
  // trailing dot counts as an extension too.
  const struct {
    const char* arg;
    const char* shown;
  } cases[] = {{"CONTACT.DT", ".DT"}, {"A.B.C", ".B.C"}, {"CONTACT.", "."}, {".dt", ".dt"}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const RunResult r = runDbmend({c.arg});
    EXPECT_EQ(r.code, 0) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(r.err, std::string("Enter the name of the database only.\n"
                                 "Do not use extensions i.e. - \"") +
                         c.shown + "\"\n")
        << c.arg;
    EXPECT_TRUE(listDir().empty());
  }
}

TEST(Dbmend, MissingMainFileStopsBeforeNotes) {
  ScratchDir dir;
  writeFile("CONTACT.not", notesFile({7}).bytes());
  const RunResult r = runDbmend({"CONTACT"});
  // A missing file is reported with exit code 0, unlike a refused one, which gives 255. The notes
  // banner is absent from standard error, so the notes file was never started.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "file CONTACT.dt doesn't exist\n");
  EXPECT_EQ(r.err, kMainBanner);
  EXPECT_EQ(listDir(), std::vector<std::string>{"CONTACT.not"});
}

TEST(Dbmend, MissingNotesFileEndsAfterTheMainFile) {
  ScratchDir dir;
  DataFile f = mainFile({"bob", "al"});
  f.modified = true;
  writeFile("CONTACT.dt", f.bytes());
  // The main file is finished completely before the notes file is looked for, so its repair stands
  // although the run ends without the success line.
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kRebuilding + builtLine("CONTACT.nx0") + builtLine("CONTACT.nx1") +
                       "CONTACT.dt: 2 records in use, 0 free slots relinked; keys written: "
                       "CONTACT.nx0 2, CONTACT.nx1 2\n"
                       "file CONTACT.not doesn't exist\n");
  EXPECT_EQ(r.err, kMainBanner + kNotesBanner);
  const std::string after = readFile("CONTACT.dt");
  EXPECT_EQ(get16(after, kOffModified), 0);
  expectIndex("CONTACT.nx0", expectedEntries(f, 4, 8));
  expectIndex("CONTACT.nx1", expectedEntries(f, 12, 4));
}

TEST(Dbmend, MarkedFilesAreRepairedAndOpenAgain) {
  ScratchDir dir;
  DataFile m = mainFile({"carol", "dave", "eve"});
  m.modified = true;
  // Both header values are wrong on purpose: the repair has to work them out from the slots and
  // cannot start from what the header says.
  m.inUse = 99;     // wrong counter
  m.chainHead = 3;  // points at a record in use
  // Contact 3 appears twice: duplicate keys must each keep their own entry, giving four entries
  // for four notes.
  DataFile n = notesFile({2, 3, 3, 4});
  n.modified = true;
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", n.bytes());
  // Shows that the mark really blocks opening, so the successful lioOpen further down is due to
  // the repair.
  ASSERT_EQ(isam::lioOpen("CONTACT.dt"), -1);  // refused before the repair

  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kRebuilding + builtLine("CONTACT.nx0") + builtLine("CONTACT.nx1") +
                       "CONTACT.dt: 3 records in use, 0 free slots relinked; keys written: "
                       "CONTACT.nx0 3, CONTACT.nx1 3\n" +
                       kRebuilding + builtLine("CONTACT.nt0") +
                       "CONTACT.not: 4 records in use, 0 free slots relinked; keys written: "
                       "CONTACT.nt0 4\n");
  EXPECT_EQ(r.err, kMainBanner + kNotesBanner + "\nCONTACT successfully repaired\n");

  // The header counts the catalog as a slot in use, while the printed summary does not: three
  // contacts are reported as 3 and stored as 4, four notes as 4 and 5.
  const struct {
    const char* name;
    uint32_t inUse;
  } files[] = {{"CONTACT.dt", 4}, {"CONTACT.not", 5}};
  for (const auto& f : files) {
    const std::string bytes = readFile(f.name);
    EXPECT_EQ(get16(bytes, kOffModified), 0) << f.name;
    EXPECT_EQ(get32(bytes, kOffInUse), f.inUse) << f.name;
    EXPECT_EQ(get32(bytes, kOffChainHead), 0u) << f.name;
    const int16_t slot = isam::lioOpen(f.name);
    EXPECT_GE(slot, 0) << f.name;
    // Closing is skipped for a refused file, whose result is negative and no slot.
    if (slot >= 0) isam::lioClose(slot);
  }
  expectIndex("CONTACT.nx0", expectedEntries(m, 4, 8));
  expectIndex("CONTACT.nx1", expectedEntries(m, 12, 4));
  expectIndex("CONTACT.nt0", expectedEntries(n, 0, 4));
}

TEST(Dbmend, DatabaseOpensThroughTheApiAfterwards) {
  ScratchDir dir;
  DataFile m = mainFile({"carol", "dave", "eve", "al"});
  // Record 3, "dave", becomes a free slot, so four names leave three records, which is the size
  // btSize must answer later.
  m.records[3 - 1] = freeSlot(32, 0);
  m.modified = true;
  DataFile n = notesFile({2, 4, 5});
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", n.bytes());
  writeFile("CONTACT.nx0", "garbage");
  ASSERT_EQ(runDbmend({"CONTACT"}).code, 0);

  const struct {
    const char* dataExt;
    const char* indexExt;
    int32_t records;
  } tables[] = {{".dt", ".nx", 3}, {".not", ".nt", 3}};
  for (const auto& t : tables) {
    // The two extensions are global settings that btOpen works from, so they have to be set before
    // each open to choose the table.
    isam::btDataExt = t.dataExt;
    isam::btIndexExt = t.indexExt;
    const int16_t db = isam::btOpen("CONTACT");
    EXPECT_GE(db, 1) << t.dataExt << ": " << isam::btErrorText();
    // A failed open has already been reported above; its handle must not reach btSize or btClose.
    if (db >= 1) {
      EXPECT_EQ(isam::btSize(db), t.records) << t.dataExt << ": " << isam::btErrorText();
      EXPECT_EQ(isam::btClose(db), 1);
    }
  }
  // Puts the extensions of the main table back, so that tests run later in the same process do not
  // look for notes files.
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
}

TEST(Dbmend, BothStreamsInOneLogKeepTheirOrder) {
  ScratchDir dir;
  writeFile("CONTACT.dt", mainFile({"al"}).bytes());
  writeFile("CONTACT.not", notesFile({2}).bytes());
  // The second argument sends both streams into r.out. The banners must then stand before the text
  // of their own file, which fails if one stream is held back in a buffer while the other is
  // written. Neither file is marked, yet both are rebuilt.
  const RunResult r = runDbmend({"CONTACT"}, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kMainBanner + kRebuilding + builtLine("CONTACT.nx0") + builtLine("CONTACT.nx1") +
                       "CONTACT.dt: 1 record in use, 0 free slots relinked; keys written: "
                       "CONTACT.nx0 1, CONTACT.nx1 1\n" +
                       kNotesBanner + kRebuilding + builtLine("CONTACT.nt0") +
                       "CONTACT.not: 1 record in use, 0 free slots relinked; keys written: "
                       "CONTACT.nt0 1\n" +
                       "\nCONTACT successfully repaired\n");
}

TEST(Dbmend, IndexFileThatCannotBeDeleted) {
  // A directory with a file in it stands where index 1 should be: refused
  // before the data file or index 0 is touched.
  ScratchDir dir;
  DataFile m = mainFile({"al"});
  m.modified = true;
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.nx0", "old index");
  std::filesystem::create_directory("CONTACT.nx1");
  // The file inside matters: an empty directory could be removed by an ordinary delete call, a
  // filled one cannot.
  writeFile("CONTACT.nx1/inside", "x");
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 255);
  // Index 0 could have been built, but index 1 is checked before anything is written. That is why
  // the old nx0 and the still marked data file are compared whole below.
  EXPECT_EQ(r.out, "index create failed\nindex build failed on index 1\nindex rebuild failed\n"
                   "CONTACT.nx1: a directory of that name stands in the way\n" + kNothingChanged);
  EXPECT_EQ(r.err, kMainBanner);
  EXPECT_EQ(readFile("CONTACT.nx1/inside"), "x");
  EXPECT_EQ(readFile("CONTACT.nx0"), "old index");
  EXPECT_EQ(readFile("CONTACT.dt"), m.bytes());
}

TEST(Dbmend, PartialTrailingRecordIsLeftAlone) {
  ScratchDir dir;
  DataFile m = mainFile({"al", "bo"});
  // The marker's 5 bytes and 10 letters make 15, less than a 32-byte slot. Taken for a slot, this
  // rest would end up on the deletion chain.
  m.tail = kMarker + std::string(10, 'T');  // 15 bytes, looks like a free slot
  m.inUse = 1;
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", notesFile({}).bytes());
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("CONTACT.dt: 2 records in use, 0 free slots relinked, a partial record of "
                       "15 bytes at the end left as it is; keys written: CONTACT.nx0 2, "
                       "CONTACT.nx1 2\n"),
            std::string::npos)
      << r.out;
  const std::string before = m.bytes();
  const std::string after = readFile("CONTACT.dt");
  ASSERT_EQ(after.size(), before.size());
  // The comparison covers all bytes behind the header, the partial record included; the header is
  // left out because its counter has to change from 1 to 3.
  EXPECT_EQ(after.substr(kHdrSize), before.substr(kHdrSize));
  EXPECT_EQ(get32(after, kOffInUse), 3u);
  EXPECT_EQ(get32(after, kOffChainHead), 0u);
  expectIndex("CONTACT.nx0", expectedEntries(m, 4, 8));
}

TEST(Dbmend, FreeSlotsAreRelinkedFromTheMarkers) {
  ScratchDir dir;
  std::vector<std::string> names;
  // Counting from 2 makes the text match the record number: record 7 holds "name7" until it is
  // freed.
  for (int i = 2; i <= 10; ++i) names.push_back("name" + std::to_string(i));
  DataFile m = mainFile(names);
  // The old links and the old head are misleading: link 8, link 2 and head 2 all point at records
  // in use. Following them would lose slots, so the chain has to come from the markers alone.
  m.records[3 - 1] = freeSlot(32, 8);  // stale links
  m.records[7 - 1] = freeSlot(32, 0);
  // Byte 30 lies behind the marker (bytes 0 to 4) and the link (5 to 8), so relinking must not
  // clear it.
  m.records[7 - 1][30] = 'q';          // bytes behind the link stay
  m.records[9 - 1] = freeSlot(32, 2);
  m.chainHead = 2;
  m.modified = true;
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", notesFile({1}).bytes());
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0);
  // Record 10 is read when 7 records are in use: the bar is full there.
  const std::string full = bar(50) + " 100 %";
  // A "Building" line ends with a carriage return and not a newline, so on a terminal the "Built"
  // line is drawn over it.
  EXPECT_EQ(r.out, kRebuilding + "Building  CONTACT.nx0: " + full + "\r" + builtLine("CONTACT.nx0") +
                       "Building  CONTACT.nx1: " + full + "\r" + builtLine("CONTACT.nx1") +
                       "CONTACT.dt: 6 records in use, 3 free slots relinked; keys written: "
                       "CONTACT.nx0 6, CONTACT.nx1 6\n" +
                       kRebuilding + builtLine("CONTACT.nt0") +
                       "CONTACT.not: 1 record in use, 0 free slots relinked; keys written: "
                       "CONTACT.nt0 1\n");

  std::string expected = m.bytes().substr(kHdrSize);
  // The new chain runs from the highest free slot down: head 9, then 7, then 3, then 0 for the
  // end. The link sits 5 bytes into the slot, so that of slot 9 is at 8 * 32 + 5 = 261, counted
  // from the end of the header.
  set32(expected, (9 - 1) * 32 + 5, 7);
  set32(expected, (7 - 1) * 32 + 5, 3);
  set32(expected, (3 - 1) * 32 + 5, 0);
  const std::string after = readFile("CONTACT.dt");
  EXPECT_EQ(after.substr(kHdrSize), expected);
  EXPECT_EQ(get32(after, kOffChainHead), 9u);
  EXPECT_EQ(get32(after, kOffInUse), 7u);
  EXPECT_EQ(get16(after, kOffModified), 0);
  EXPECT_EQ(get16(after, kOffSlotLen), 32);
  EXPECT_EQ(get16(after, kOffType), 6);
  expectIndex("CONTACT.nx0", expectedEntries(m, 4, 8));
  expectIndex("CONTACT.nx1", expectedEntries(m, 12, 4));

  // The next allocations take the free slots from the highest down.
  const int16_t slot = isam::lioOpen("CONTACT.dt");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(isam::lioAlloc(slot), 9);
  EXPECT_EQ(isam::lioAlloc(slot), 7);
  EXPECT_EQ(isam::lioAlloc(slot), 3);
  // The chain is used up after three allocations, so the file grows: it has 10 slots and the next
  // one is 11.
  EXPECT_EQ(isam::lioAlloc(slot), 11);
  isam::lioClose(slot);
}

TEST(Dbmend, NearlyAMarkerIsARecordInUse) {
  ScratchDir dir;
  DataFile m = mainFile({"al", "bo", "cy"});
  // The last marker byte is '?' instead of 0x1B, so all five bytes must be compared to tell the
  // two apart. The literal is split because "d" and "e" are hex digits and would join the \x1b
  // escape. Byte 4 is also the first byte of key 0, so the expected key of record 3 starts with
  // '?'.
  m.records[3 - 1].replace(0, 5, std::string("\x1b" "del" "?", 5));
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", notesFile({}).bytes());
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0);
  const std::string after = readFile("CONTACT.dt");
  EXPECT_EQ(get32(after, kOffInUse), 4u);
  EXPECT_EQ(get32(after, kOffChainHead), 0u);
  EXPECT_EQ(after.substr(kHdrSize), m.bytes().substr(kHdrSize));
  const auto entries = expectedEntries(m, 4, 8);
  // Makes sure that expectedEntries itself did not skip the record as free; otherwise both sides
  // could agree on a wrong answer.
  ASSERT_EQ(entries.size(), 3u);
  expectIndex("CONTACT.nx0", entries);
}

TEST(Dbmend, DamagedIndexFilesAreReplaced) {
  ScratchDir dir;
  // The name "al" stands in records 2 and 5, so the rebuilt index 0 must hold the same key twice.
  DataFile m = mainFile({"al", "bo", "cy", "al"});
  DataFile n = notesFile({3, 3, 2});
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", n.bytes());
  std::string garbage(1000, '\0');
  // A fixed pattern instead of random bytes, so a failure can be repeated. The values start 11,
  // 48, 85 and wrap at 256.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char(i * 37 + 11);
  writeFile("CONTACT.nx0", garbage);          // garbage
  writeFile("CONTACT.nt0", std::string(50, 'x'));  // shorter than a header
  // CONTACT.nx1 is missing.
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, kMainBanner + kNotesBanner + "\nCONTACT successfully repaired\n");
  expectIndex("CONTACT.nx0", expectedEntries(m, 4, 8));
  expectIndex("CONTACT.nx1", expectedEntries(m, 12, 4));
  expectIndex("CONTACT.nt0", expectedEntries(n, 0, 4));
}

TEST(Dbmend, UnreasonableIndexCountStopsBeforeAnyWrite) {
  // A database has 1 to 10 indexes; a count of 11 to 30 is as wrong as 31.
  for (int16_t count : {int16_t(0), int16_t(11), int16_t(30), int16_t(31), int16_t(-1)}) {
    ScratchDir dir;
    DataFile m = mainFile({"al"});
    // The two key definitions are valid for each count tried, so the count alone causes the
    // refusal.
    m.records[0] = catalog(32, count, {{4, 8, 1}, {12, 4, 9}});
    m.records.push_back(freeSlot(32, 0));  // a link the deletion pass would rewrite
    m.modified = true;
    writeFile("CONTACT.dt", m.bytes());
    writeFile("CONTACT.not", notesFile({}).bytes());
    writeFile("CONTACT.nx0", "old index");
    const RunResult r = runDbmend({"CONTACT"});
    // The run ends with the main file: the valid notes file beside it is not started, as the
    // single banner on standard error shows.
    EXPECT_EQ(r.code, 255) << count;
    EXPECT_EQ(r.out, "unreasonable index count (" + std::to_string(count) +
                         "). Sure this is an ISAM file?\n"
                         "CONTACT.dt: catalog record: index count " + std::to_string(count) +
                         ", expected 1 to 10\n" + kNothingChanged)
        << count;
    EXPECT_EQ(r.err, kMainBanner);
    EXPECT_EQ(readFile("CONTACT.dt"), m.bytes()) << count;
    EXPECT_EQ(readFile("CONTACT.nx0"), "old index");
    EXPECT_FALSE(exists("CONTACT.nx1"));
  }
}

// A list that ends (offset -1) before the catalog's count would leave the
// index files after it as they are, which the database API still opens
// beside the data file: refused, every file unchanged.
TEST(Dbmend, ListEndingBeforeItsCountIsRefused) {
  // The expected index is the position of the -1. In the first case it is 1, and the valid
  // definition behind it does not rescue the list.
  const struct {
    int16_t count;
    std::vector<KeyTriple> defs;
    const char* cause;
  } cases[] = {
      {3, {{4, 8, 1}, {-1, 4, 9}, {12, 4, 9}}, "the key definitions end at index 1, before the index count of 3"},
      {6, {{4, 8, 1}, {12, 4, 9}, {-1, 0, 0}}, "the key definitions end at index 2, before the index count of 6"},
      {1, {{-1, 4, 1}}, "the key definitions end at index 0, before the index count of 1"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    DataFile m = mainFile({"al", "bo"});
    m.records[0] = catalog(32, c.count, c.defs);
    writeFile("CONTACT.dt", m.bytes());
    writeFile("CONTACT.not", notesFile({}).bytes());
    writeFile("CONTACT.nx1", "untouched");
    // Taking the whole directory covers the data file, the notes file and the stale nx1 in one
    // comparison, and would also reveal a newly created nx0.
    const auto before = treeBytes();
    const RunResult r = runDbmend({"CONTACT"});
    EXPECT_EQ(r.code, 255) << c.cause;
    EXPECT_EQ(r.out, std::string("CONTACT.dt: catalog record: ") + c.cause + "\n" + kNothingChanged);
    EXPECT_EQ(r.err, kMainBanner);
    EXPECT_EQ(treeBytes(), before) << c.cause;
  }
}

TEST(Dbmend, BadDefinitionsFailTheRun) {
  // Each definition breaks one rule for 32-byte records: start 40 lies outside the record, start
  // 30 with length 4 would end at 34, and type 6 is not accepted although its range fits.
  const struct {
    KeyTriple def;
    const char* message;
  } cases[] = {
      {{40, 4, 1}, "bad start value (40)\n"},
      {{30, 4, 1}, "key length bad (4)\n"},
      {{0, 4, 6}, "bad index type (6)\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    DataFile m = mainFile({"al"});
    m.records[0] = catalog(32, 2, {{4, 8, 1}, c.def});
    writeFile("CONTACT.dt", m.bytes());
    const RunResult r = runDbmend({"CONTACT"});
    EXPECT_EQ(r.code, 255) << c.message;
    EXPECT_EQ(r.out, c.message + std::string("index build failed on index 1\nindex rebuild failed\n") +
                         "CONTACT.dt: catalog record: index 1 (start " + std::to_string(c.def.start) +
                         ", key length " + std::to_string(c.def.length) + ", type " +
                         std::to_string(c.def.type) + ") cannot be built over 32-byte records\n" +
                         kNothingChanged);
    // Index 0 is valid in all cases, yet no CONTACT.nx0 may appear: the whole list is checked
    // before the first index is created.
    EXPECT_EQ(listDir(), std::vector<std::string>{"CONTACT.dt"});
  }
}

TEST(Dbmend, CatalogTooShortForItsCount) {
  // 10-byte records hold the count and one triple; the start word of the
  // second triple fits, the rest does not.
  ScratchDir dir;
  DataFile m;
  // The count takes 2 bytes and a triple 6, so the first triple ends at byte 8 and the second
  // would need 14. Ten bytes still pass the minimum of 9 for a free slot, so the refusal has to
  // come from the catalog check.
  m.recLen = 10;
  m.records = {catalog(10, 2, {{0, 4, 1}}), record(10, "abcd")};
  // With -1 here the list would simply end at index 1 and the run would stop with a different
  // message.
  m.records[0][8] = 2;  // second start offset 2, not -1
  writeFile("CONTACT.dt", m.bytes());
  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "catalog record too short for index 1\nindex rebuild failed\n"
                   "CONTACT.dt: catalog record: a 10-byte record cannot hold key definition 1\n" +
                       kNothingChanged);
  EXPECT_EQ(listDir(), std::vector<std::string>{"CONTACT.dt"});
}

TEST(Dbmend, CatalogRecordMissingOrTiny) {
  DataFile headerOnly;  // no record at all
  DataFile oneByte;     // 1-byte records: no room for a free slot's marker
  oneByte.recLen = 1;
  oneByte.records = {std::string("\x01", 1), std::string("a")};
  DataFile fourBytes;   // the count and an offset of -1 fit, the marker does not
  fourBytes.recLen = 4;
  // The length is passed explicitly because the text contains a zero byte, at which a plain C
  // string would end.
  fourBytes.records = {std::string("\x01\x00\xff\xff", 4), std::string("\x1b" "del", 4)};
  DataFile eightBytes;  // marker and link need 9 bytes
  eightBytes.recLen = 8;
  // The catalog itself is sound, since 2 + 6 bytes fill the record exactly. Eight bytes are
  // refused just because the 4-byte link would run one byte past the slot.
  eightBytes.records = {catalog(8, 1, {{0, 4, 4}}), std::string("\x1b" "del\x1b" "abc", 8)};
  const struct {
    const char* what;
    DataFile file;
    std::string out;
  } cases[] = {
      {"header only", headerOnly,
       "ISAM header read failed\nindex rebuild failed\n"
       "CONTACT.dt: no catalog record: the file holds no record\n" + kNothingChanged},
      {"1-byte records", oneByte,
       "CONTACT.dt: slot length 1 in the header, less than the 9 bytes of a free slot's marker "
       "and link\n" + kNothingChanged},
      {"4-byte records", fourBytes,
       "CONTACT.dt: slot length 4 in the header, less than the 9 bytes of a free slot's marker "
       "and link\n" + kNothingChanged},
      {"8-byte records", eightBytes,
       "CONTACT.dt: slot length 8 in the header, less than the 9 bytes of a free slot's marker "
       "and link\n" + kNothingChanged},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writeFile("CONTACT.dt", c.file.bytes());
    const RunResult r = runDbmend({"CONTACT"});
    EXPECT_EQ(r.code, 255) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(listDir(), std::vector<std::string>{"CONTACT.dt"}) << c.what;
    EXPECT_EQ(readFile("CONTACT.dt"), c.file.bytes()) << c.what;
  }
}

TEST(Dbmend, OpenFailures) {
  const struct {
    const char* what;
    std::string bytes;
    std::string out;
  } cases[] = {
      {"short header", std::string(100, '\0'),
       "lioBadOpen() failed badly...can't continue.\n"
       "CONTACT.dt: shorter than its 198-byte header (100 bytes)\n" + kNothingChanged},
      {"slot length 0",
       [] {
         // Starts from a valid file and clears a single field, so nothing else can cause the
         // refusal. Zero has a message of its own, apart from the one for lengths that are merely
         // too small.
         std::string b = mainFile({"a"}).bytes();
         set16(b, kOffSlotLen, 0);
         return b;
       }(),
       "can't find the size of CONTACT.dt...can't continue.\n"
       "CONTACT.dt: slot length 0 in the header\n" + kNothingChanged},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writeFile("CONTACT.dt", c.bytes);
    const RunResult r = runDbmend({"CONTACT"});
    EXPECT_EQ(r.code, 255) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, kMainBanner) << c.what;
  }
}

TEST(Dbmend, LongDatabaseNames) {
  {
    // 61 characters: CONTACT...dt has 64 and opens; its index would need 65.
    ScratchDir dir;
    // 61 + 3 characters make exactly 64, the longest name allowed, while ".nx0" adds 4 and makes
    // 65. The data file opens and the refusal comes from the index check.
    const std::string name(61, 'N');
    writeFile(name + ".dt", mainFile({"al"}).bytes());
    writeFile(name + ".nx0", "old");
    const RunResult r = runDbmend({name});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "index create failed\nindex build failed on index 0\nindex rebuild failed\n" +
                         name + ".nx0: the name is longer than 64 characters\n" + kNothingChanged);
    EXPECT_EQ(readFile(name + ".nx0"), "old");
  }
  {
    // 62 characters: the data file name has 65, more than a header holds.
    ScratchDir dir;
    const std::string name(62, 'N');
    writeFile(name + ".dt", mainFile({"al"}).bytes());
    const RunResult r = runDbmend({name});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "lioBadOpen() failed badly...can't continue.\n" + name +
                         ".dt: the name is longer than 64 characters\n" + kNothingChanged);
  }
  {
    ScratchDir dir;
    // No such file is created. The answer is "doesn't exist" with code 0 and not the length
    // message, so the existence check comes first.
    const std::string name(200, 'N');
    const RunResult r = runDbmend({name});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "file " + name + ".dt doesn't exist\n");
  }
}

TEST(Dbmend, EmptyNameHasNoUsableDot) {
  ScratchDir dir;
  // With an empty argument the data file is called ".dt", and its one dot is the first character,
  // leaving no base name. The argument ".dt" is a different case, refused earlier as an extension.
  writeFile(".dt", mainFile({"al"}).bytes());
  const RunResult r = runDbmend({""});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "root file name not ISAM file (?)\nindex rebuild failed\n"
                   ".dt: the name has no '.' to make the index file names from\n" +
                       kNothingChanged);
}

TEST(Dbmend, ContactSizedDatabase) {
  // 1825-byte contacts with the six keys of the contact table, 259-byte
  // notes keyed by contact number; duplicates, free slots and stale index
  // files throughout.
  ScratchDir dir;
  const std::vector<KeyTriple> keys = {{0, 16, 1},  {114, 16, 1}, {252, 11, 1},
                                       {440, 4, 9}, {408, 16, 1}, {424, 16, 1}};
  // The fixed seed gives the same generator values in each run. The expected entries are computed
  // from the fixtures, so no expected number depends on what was drawn.
  std::mt19937 rng(20261223);
  const char* const words[] = {"Smith", "SMITH", "jones", "Brown", "brown", "Miller", "Davis",
                               "Garcia", "Lopez", "Young", "zhang", "Kowalski"};
  // Twelve words and three endings give 36 texts for well over a thousand records, so duplicates
  // are certain; some differ just in upper and lower case.
  auto word = [&] { return std::string(words[rng() % 12]) + char('a' + rng() % 3); };
  DataFile m;
  m.recLen = 1825;
  m.records.push_back(catalog(1825, 6, keys));
  for (int i = 0; i < 1500; ++i) {
    if (rng() % 10 == 0) {
      // The link is arbitrary and may even point past the last slot, as a damaged chain can.
      m.records.push_back(freeSlot(1825, rng() % 2000));
      continue;
    }
    std::string r = record(1825, word(), 0);
    // Overwrites in place: as many bytes are replaced as are put in, so the record keeps its
    // length and later offsets stay valid. The text is cut to room - 1 to leave the field's last
    // byte alone; the longest word has 9 letters and fits even the 11-byte field.
    auto put = [&](size_t at, size_t room) {
      const std::string w = word().substr(0, room - 1);
      r.replace(at, w.size(), w);
    };
    put(114, 16);
    put(252, 11);
    // About one record in fifty gets a number with all bits set, which is -1 when read as signed;
    // the rest share 300 values.
    set32(r, 440, rng() % 50 == 0 ? 0xFFFFFFFFu : rng() % 300);
    put(408, 16);
    put(424, 16);
    m.records.push_back(r);
  }
  m.modified = true;
  DataFile n;
  n.recLen = 259;
  n.records.push_back(catalog(259, 1, {{0, 4, 4}}));
  for (int i = 0; i < 800; ++i) {
    std::string r = record(259, "note text");
    set32(r, 0, rng() % 40);
    // The record is made before the draw that decides whether the slot is free. Contact numbers
    // run from 0 to 39, so each one has many notes.
    n.records.push_back(rng() % 7 == 0 ? freeSlot(259, 0) : r);
  }
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", n.bytes());
  writeFile("CONTACT.nx2", std::string(3000, '\x07'));

  const RunResult r = runDbmend({"CONTACT"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, kMainBanner + kNotesBanner + "\nCONTACT successfully repaired\n");
  for (size_t k = 0; k < keys.size(); ++k)
    expectIndex("CONTACT.nx" + std::to_string(k), expectedEntries(m, keys[k].start, keys[k].length));
  expectIndex("CONTACT.nt0", expectedEntries(n, 0, 4));
  // The progress lines of every index end with its "Built" line.
  EXPECT_NE(r.out.find("Building  CONTACT.nx5: "), std::string::npos);
  // The output is too long to compare whole, so this checks the joint: the summary of the notes
  // file must follow its "Built" line directly, with no progress text in between.
  const std::string notesEnd = builtLine("CONTACT.nt0") + "CONTACT.not: ";
  EXPECT_NE(r.out.find(notesEnd), std::string::npos);
}

}  // namespace
