// Tests of the notes stage: transfer with renumbered links, the note counts,
// its messages and exit codes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "convert/lookup.h"
#include "convert/mig3.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/lio.h"
#include "isam/sysio.h"
#include "late_stage_fixture.h"

namespace {

using namespace latestage;
using convert::Table;

// Builds one note: the contact number at offset 0, value4 at 4, the text from 8 on. The rest stays
// zero, so a text shorter than its field is terminated. Tests that must tell notes apart after the
// transfer give them different value4 numbers.
Bytes noteRecord(int32_t contactRec, uint32_t value4, const char* text) {
  Bytes n(kNoteSize, 0);
  put32(&n[0], uint32_t(contactRec));
  put32(&n[4], value4);
  putText(&n[8], text);
  return n;
}

// Reads up to the first zero byte, so it fits only notes whose text is terminated; the test with a
// full text compares bytes instead.
std::string noteText(const Bytes& n) { return std::string(reinterpret_cast<const char*>(&n[8])); }

// A test first adds contacts, because the record numbers they get are what the lookup maps to.
// Then it adds old notes, which name their contacts as 100, 101 and so on, and calls
// transferNotes. patchNotes comes after that where counts matter, since it counts the notes found
// in the new table.
class NotesStage : public ::testing::Test {
 protected:
  void SetUp() override {
    createTempTables();
    createTable("OLD", Table::notes, kNoteSize, kByContactKeys);
  }
  // Old contact numbers 100 + i become the new contacts' numbers.
  std::vector<int32_t> addContacts(std::vector<Bytes> contacts) {
    std::vector<int32_t> recs = addRecords(kTemp, Table::contacts, std::move(contacts));
    // The lookup gets room for as many entries as the loop below appends. This is an EXPECT
    // because ASSERT returns without a value and cannot stand in a function that returns a vector.
    EXPECT_TRUE(convert::lkpAllocate(int32_t(recs.size())));
    // The old number follows the position in the list, not the sort name: BROWN and ADAMS, added
    // in this order, get records 2 and 3, so the lookup maps 100 to 2 and 101 to 3.
    for (size_t i = 0; i < recs.size(); ++i) convert::lkpAppend(int32_t(100 + i), recs[i]);
    return recs;
  }
  // As a member it is constructed before SetUp runs, so the scratch directory is in place when the
  // tables are created under their relative names.
  ScratchDir dir;
};

// Two of the five notes vanish and the result is still 0: a note without a transferred contact is
// no error. The others come back ordered by new contact number and, within a contact, in the order
// they were added, so value4 5 stands before 4.
TEST_F(NotesStage, DropsNotesWhoseContactWasNotTransferred) {
  const std::vector<int32_t> recs = addContacts({contactRecord("BROWN"), contactRecord("ADAMS")});
  ASSERT_EQ(recs, (std::vector<int32_t>{2, 3}));
  // Old contact 100 became 2, 101 became 3; 0 and 99 are no transferred contact.
  addRecords("OLD", Table::notes,
             {noteRecord(100, 1, "first of brown"), noteRecord(0, 2, "no contact"),
              noteRecord(99, 3, "contact not transferred"), noteRecord(101, 4, "adams"),
              noteRecord(100, 5, "second of brown")});
  ASSERT_EQ(convert::transferNotes("OLD"), 0);
  const struct {
    int32_t contact;
    uint32_t value4;
    const char* text;
  } expected[] = {{2, 1, "first of brown"}, {2, 5, "second of brown"}, {3, 4, "adams"}};
  const std::vector<Row> notes = readTable(kTemp, Table::notes, kNoteSize);
  // Ends the test if the number of rows differs: the loop below uses the row number as index into
  // expected and would run past its end with a fourth row.
  ASSERT_EQ(notes.size(), std::size(expected));
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(get32(&notes[i].bytes[0]), uint32_t(expected[i].contact)) << i;
    EXPECT_EQ(get32(&notes[i].bytes[4]), expected[i].value4) << i;
    EXPECT_EQ(noteText(notes[i].bytes), expected[i].text) << i;
  }
  EXPECT_TRUE(allTablesClosed());
}

// Case i belongs to old contact 100 + i and gets new record 2 + i. Contacts are thus walked in one
// order and their notes indexed in another, and each count must still reach its own contact.
TEST_F(NotesStage, StoresEachContactsNoteCount) {
  // Walk order (sortName): ADAMS, BAKER, CARTER, DAVIS. Index order of the
  // notes (contactRec): CARTER's (2), DAVIS's (4), BAKER's (5), so BAKER's
  // notes end the index.
  const struct {
    const char* name;
    uint16_t countBefore;
    int notes;
    uint16_t countAfter;
  } cases[] = {
      {"CARTER", 0, 3, 3},
      {"ADAMS", 7, 0, 7},  // no notes: keeps what it had, not rewritten
      {"DAVIS", 0, 1, 1},
      {"BAKER", 0, 2, 2},  // the last notes of the index: counted once each
  };
  std::vector<Bytes> contacts;
  for (const auto& c : cases) contacts.push_back(contactRecord(c.name, c.countBefore));
  const std::vector<int32_t> recs = addContacts(contacts);
  ASSERT_EQ(recs, (std::vector<int32_t>{2, 3, 4, 5}));
  std::vector<Bytes> notes;
  for (size_t i = 0; i < std::size(cases); ++i)
    for (int k = 0; k < cases[i].notes; ++k)
      notes.push_back(noteRecord(int32_t(100 + i), uint32_t(k), cases[i].name));
  addRecords("OLD", Table::notes, notes);
  // ADAMS is the second case, so its record is 3. The whole record is kept, so the comparison
  // after the run also covers the bytes outside the count.
  const Bytes adamsBefore = recordOf(kTemp, Table::contacts, kContactSize, 3);

  ASSERT_EQ(convert::transferNotes("OLD"), 0);
  // Must follow the transfer: the counts come from the new notes table, which is empty until then.
  ASSERT_EQ(convert::patchNotes(), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Bytes c = recordOf(kTemp, Table::contacts, kContactSize, recs[i]);
    EXPECT_EQ(get16(&c[kNoteCountAt]), cases[i].countAfter) << cases[i].name;
  }
  EXPECT_EQ(recordOf(kTemp, Table::contacts, kContactSize, 3), adamsBefore);
  EXPECT_TRUE(allTablesClosed());
}

// The transfer appends without looking for notes that are already there, so 4 notes become 8. The
// count replaces the stored one: CARTER has 3 after the first run and 6 after the second, when the
// table holds 6 of its notes. Adding to the stored count would give 3 + 6 = 9.
TEST_F(NotesStage, SecondRunAddsTheNotesAgainAndDoublesTheCounts) {
  const std::vector<int32_t> recs =
      addContacts({contactRecord("CARTER"), contactRecord("ADAMS"), contactRecord("BAKER")});
  addRecords("OLD", Table::notes,
             {noteRecord(100, 0, "c1"), noteRecord(100, 0, "c2"), noteRecord(100, 0, "c3"),
              noteRecord(102, 0, "b1")});
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(convert::transferNotes("OLD"), 0);
    ASSERT_EQ(convert::patchNotes(), 0);
  }
  EXPECT_EQ(tableSize(kTemp, Table::notes), 8);
  const struct {
    int32_t rec;
    uint16_t count;
  } expected[] = {{2, 6}, {3, 0}, {4, 2}};
  for (const auto& e : expected)
    EXPECT_EQ(get16(&recordOf(kTemp, Table::contacts, kContactSize, e.rec)[kNoteCountAt]), e.count)
        << e.rec;
}

TEST_F(NotesStage, CarriesAFullTextWithoutTerminatorUnchanged) {
  addContacts({contactRecord("ADAMS")});
  Bytes old(kNoteSize, 0);
  put32(&old[0], 100);
  put32(&old[4], 0xDEADBEEF);
  // i covers the 251 text bytes, 8 to 258. The values start at 9, reach 250 at i = 249, go on with
  // 1 at i = 250 and end at 9. A copy that stopped at a zero byte or wrote a terminator would
  // show.
  for (int i = 8; i < kNoteSize; ++i) old[size_t(i)] = uint8_t(1 + i % 250);  // never 0
  addRecords("OLD", Table::notes, {old});
  ASSERT_EQ(convert::transferNotes("OLD"), 0);
  const std::vector<Row> notes = readTable(kTemp, Table::notes, kNoteSize);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(get32(&notes[0].bytes[0]), 2u);
  // Starts at byte 4 because the first four bytes do change, from 100 to 2. The value at 4 and the
  // full text must be the same.
  EXPECT_TRUE(std::equal(old.begin() + 4, old.end(), notes[0].bytes.begin() + 4));
}

TEST_F(NotesStage, OldTableWithLongerRecordsOverrunsNoBuffer) {
  // A wrong or damaged old notes table whose records are 600 bytes: the
  // stage reads them whole and carries their first 259 bytes.
  fs::remove("OLD.not");
  fs::remove("OLD.nt0");
  // SetUp has already made OLD with records of kNoteSize, which is why its data and index files
  // are removed before it is created with the longer ones.
  createTable("OLD", Table::notes, 600, kByContactKeys);
  addContacts({contactRecord("ADAMS")});
  Bytes old(600, 0xAB);
  put32(&old[0], 100);
  addRecords("OLD", Table::notes, {old});
  ASSERT_EQ(convert::transferNotes("OLD"), 0);
  ASSERT_EQ(convert::patchNotes(), 0);
  const std::vector<Row> notes = readTable(kTemp, Table::notes, kNoteSize);
  ASSERT_EQ(notes.size(), 1u);
  // What remains of the 600 bytes: kNoteSize bytes of 0xAB, with the contact number 100 at the
  // front replaced by 2.
  Bytes expected(kNoteSize, 0xAB);
  put32(&expected[0], 2);
  EXPECT_EQ(notes[0].bytes, expected);
  EXPECT_EQ(get16(&recordOf(kTemp, Table::contacts, kContactSize, 2)[kNoteCountAt]), 1);
}

// The number printed is what is left after the record about to be handled, and the carriage return
// lets the next one overwrite it. Three notes give 2, 1, 0. patchNotes counts down contacts, not
// notes, so two contacts give 1, 0.
TEST_F(NotesStage, ShowsTheRemainingCountBeforeEachRecord) {
  addContacts({contactRecord("ADAMS"), contactRecord("BAKER")});
  addRecords("OLD", Table::notes, {noteRecord(100, 0, "a"), noteRecord(100, 0, "b"),
                                   noteRecord(101, 0, "c")});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(convert::transferNotes("OLD"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "0002\r0001\r0000\r");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(convert::patchNotes(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "0001\r0000\r");
}

TEST_F(NotesStage, StopsWithItsMessageWhenATableFails) {
  // The message is compared with all of standard error, so a progress number in front of it would
  // fail the case: these failures are met before the first record is shown. The messages about
  // opening end without a newline, those about a corrupt database with one.
  const struct {
    const char* what;
    std::function<void()> damage;
    bool patch;  // patchNotes, else transferNotes
    const char* message;
  } cases[] = {
      {"old notes missing", [] { fs::remove("OLD.not"); }, false,
       "ERROR: Cannot open old notes OLD"},
      {"new notes missing", [] { fs::remove("{x}{x}xx.not"); }, false,
       "ERROR: Cannot open new notes {x}{x}xx"},
      {"old notes inconsistent",
       [] { desync("OLD", Table::notes, "OLD.nt0", noteRecord(100, 0, "extra")); }, false,
       "ERROR: Old database OLD corrupt\n"},
      {"new contacts missing", [] { fs::remove("{x}{x}xx.dt"); }, true,
       "ERROR: Cannot open new contact {x}{x}xx"},
      {"new notes missing (patch)", [] { fs::remove("{x}{x}xx.not"); }, true,
       "ERROR: Cannot open new notes {x}{x}xx"},
      {"new contacts inconsistent",
       [] { desync(kTemp, Table::contacts, "{x}{x}xx.nx0", contactRecord("EXTRA")); }, true,
       "ERROR: New database {x}{x}xx corrupt\n"},
  };
  for (const auto& c : cases) {
    // A directory for each case, gone at the end of the iteration, so a file removed by one case
    // is there again for the next. The lookup is filled anew as well, by addContacts.
    ScratchDir inner;
    createTempTables();
    createTable("OLD", Table::notes, kNoteSize, kByContactKeys);
    addContacts({contactRecord("ADAMS")});
    addRecords("OLD", Table::notes, {noteRecord(100, 0, "a")});
    // Comes after the tables are filled, because addRecords needs them whole, and before the
    // capture, so that only the stage's own output is compared.
    c.damage();
    ::testing::internal::CaptureStderr();
    const int result = c.patch ? convert::patchNotes() : convert::transferNotes("OLD");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.what;
    EXPECT_EQ(result, 1) << c.what;
    // Every table the stage opened is closed again: the next open gets entry 1.
    createTable("PROBE", Table::notes, kNoteSize, kByContactKeys);
    convert::useTable(Table::notes);
    const int16_t probe = isam::btOpen("PROBE");
    EXPECT_EQ(probe, 1) << c.what;
    isam::btClose(probe);
  }
}

TEST_F(NotesStage, NoteThatIsNotAddedStopsTheStage) {
  // A notes table whose index refuses a second note of the same contact: the
  // second add answers 0, which must not pass for success.
  fs::remove("{x}{x}xx.not");
  fs::remove("{x}{x}xx.nt0");
  createTable(kTemp, Table::notes, kNoteSize, kByContactKeys, 0);
  addContacts({contactRecord("ADAMS")});
  addRecords("OLD", Table::notes, {noteRecord(100, 0, "a"), noteRecord(100, 0, "b")});
  ::testing::internal::CaptureStderr();
  // The count is printed before the add, so both 0001 and 0000 appear although the second note is
  // refused. The first note stays in the new table; the stage does not take it back.
  EXPECT_EQ(convert::transferNotes("OLD"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "0001\r0000\rFATAL ERROR - OUT OF DISK SPACE!\nQUITTING CONVERSION NOW\n"
            "btAdd: could not insert key #0\n");
  EXPECT_EQ(tableSize(kTemp, Table::notes), 1);
  EXPECT_TRUE(allTablesClosed());
}

// A write of the new notes table that fails: a full disk is what the
// message says; any other failure adds the system's reason in a line of
// its own.
int failingErrno = 0;
// Takes the place of pwrite through writeHook. It is handed only a descriptor, so it asks
// /proc/self/fd which file that is. Writes to the data file of the new notes fail with
// failingErrno; writes to other files, the index .nt0 of the same table included, are carried out.
ssize_t failNotesWrites(int fd, const void* buf, size_t n, off_t off) {
  char link[64], path[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminator, so one byte of the buffer is held back for it. If the call
  // fails, the path becomes empty, matches nothing below, and the write is carried out.
  const ssize_t len = ::readlink(link, path, sizeof path - 1);
  path[len > 0 ? len : 0] = '\0';
  if (std::string(path).find("{x}{x}xx.not") != std::string::npos) {
    // The caller finds the cause in errno, as after a failed pwrite, so it is set right before
    // returning -1.
    errno = failingErrno;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

TEST_F(NotesStage, AWriteFailureSaysItsCauseUnlessTheDiskIsFull) {
  addContacts({contactRecord("ADAMS")});
  addRecords("OLD", Table::notes, {noteRecord(100, 0, "a")});
  writeLookupFile({{100, 2}});
  ASSERT_TRUE(convert::lkpReadFile("{x}{x}xx.xxx", 1000) == convert::LkpStatus::ok);
  const std::string lines = "0000\rFATAL ERROR - OUT OF DISK SPACE!\nQUITTING CONVERSION NOW\n";
  // ENOSPC adds nothing, because the fixed message already names a full disk. The cases share one
  // new notes table: each expects the progress number again, so the table can still be opened
  // after the failed add of the case before.
  const struct { int err; std::string after; } cases[] = {
      {ENOSPC, ""},
      {EIO, "btAdd: data write failed: Input/output error\n"},
      {EROFS, "btAdd: data write failed: Read-only file system\n"},
  };
  for (const auto& c : cases) {
    failingErrno = c.err;
    // Set only now, since the writes that prepared the tables had to succeed.
    isam::sysio::writeHook = failNotesWrites;
    ::testing::internal::CaptureStderr();
    const int result = convert::transferNotes("OLD");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Taken out before the checks, because the hook is global and would go on failing writes in
    // later cases and tests.
    isam::sysio::writeHook = nullptr;
    EXPECT_EQ(result, 1) << c.err;
    EXPECT_EQ(err, lines + c.after) << c.err;
  }
}

// Gathered, the notes reach the file together after the walk: a write of
// them that fails loses them as a refused note does, with the same lines.
ssize_t failHeldNotes(int fd, const void* buf, size_t n, off_t off) {
  // Writes below kHeaderSize go through, so the header can still be updated while the records
  // behind it fail. That is how the table comes to keep its mark.
  if (off >= isam::kHeaderSize) return failNotesWrites(fd, buf, n, off);
  return ::pwrite(fd, buf, n, off);
}

// Both progress numbers appear although not even the first note can be written: while writes are
// gathered the walk goes on to its end, and the failure is met afterwards. Written one by one, the
// first add would fail and 0000 would not be printed.
TEST_F(NotesStage, HeldNotesThatCannotBeWrittenAreLostAsARefusedNote) {
  addContacts({contactRecord("ADAMS")});
  addRecords("OLD", Table::notes, {noteRecord(100, 0, "a"), noteRecord(100, 0, "b")});
  writeLookupFile({{100, 2}});
  ASSERT_TRUE(convert::lkpReadFile("{x}{x}xx.xxx", 1000) == convert::LkpStatus::ok);
  const std::string lines = "0001\r0000\rFATAL ERROR - OUT OF DISK SPACE!\nQUITTING CONVERSION NOW\n";
  const struct { int err; std::string after; } cases[] = {
      {ENOSPC, ""},
      {EIO, "the record was not added: Input/output error\n"},
  };
  for (const auto& c : cases) {
    // A new table each time: the failed one keeps its mark.
    std::remove("{x}{x}xx.not");
    std::remove("{x}{x}xx.nt0");
    createTable(kTemp, Table::notes, kNoteSize, kByContactKeys);
    failingErrno = c.err;
    isam::sysio::writeHook = failHeldNotes;
    ::testing::internal::CaptureStderr();
    int result = 0;
    {
      // The inner block ends the gathering while the hook is still set and standard error still
      // captured.
      convert::GatheredWrites gathered;
      result = convert::transferNotes("OLD");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    isam::sysio::writeHook = nullptr;
    EXPECT_EQ(result, 1) << c.err;
    EXPECT_EQ(err, lines + c.after) << c.err;
    // The table keeps its mark: it is refused until it is mended.
    convert::useTable(Table::notes);
    // btOpen answers a positive entry number on success, so 0 or less is the refusal.
    EXPECT_LE(isam::btOpen(kTemp), 0) << c.err;
  }
}

TEST_F(NotesStage, FailedRewriteOfAContactIsReported) {
  // A contact table without a current record cannot be rewritten; a note of
  // contact 0 makes the count reach the rewrite.
  addRecords(kTemp, Table::notes, {noteRecord(0, 0, "orphan")});
  // Both tables go by the name kTemp. The table chosen with useTable decides which of them the
  // next btOpen opens, so the two calls must stay in pairs.
  convert::useTable(Table::contacts);
  const int16_t contacts = isam::btOpen(kTemp);
  convert::useTable(Table::notes);
  const int16_t notes = isam::btOpen(kTemp);
  ASSERT_GT(contacts, 0);
  ASSERT_GT(notes, 0);
  Bytes c = contactRecord("ADAMS");
  ::testing::internal::CaptureStderr();
  // Called directly with entries opened here. Nothing has been read from the contact table, so it
  // has no current record, and the ADAMS record exists only in memory. The result is -1, and the
  // reason given by btWrite ends the message.
  EXPECT_EQ(convert::countNotes(contacts, notes, c.data()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: Cannot store note count in {x}{x}xx: btWrite: Current record is undefined\n");
  isam::btClose(notes);
  isam::btClose(contacts);
}

// The program: argument count, lookup file, a table removed between stages,
// and a whole run.
TEST_F(NotesStage, ProgramMessagesAndExitCodes) {
  // The program runs as a process of its own, so the lookup that addContacts fills in this process
  // does not reach it; it reads the pairs from the file written by prepare. The cases share one
  // directory and run in this order: the last one uses the lookup file left by the whole run and
  // removes a table that run needs.
  addContacts({contactRecord("ADAMS"), contactRecord("BAKER")});
  addRecords("OLD", Table::notes, {noteRecord(100, 0, "a"), noteRecord(101, 0, "b")});
  const std::vector<std::pair<int32_t, int32_t>> lookup = {{100, 2}, {101, 3}};
  // The lookup file is a 2-byte count and 8 bytes per entry: two entries make 2 + 2 * 8 = 18
  // bytes, where a count of 3 would need 26. A count of 1 fits into the file and is caught only
  // against the 2 contacts of the new table. The message for a missing lookup file is the one that
  // goes to standard output.
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"no argument", [&] { writeLookupFile(lookup); }, {}, 1, "", "Usage: mig3 <database>\n\n"},
      {"two arguments", [&] { writeLookupFile(lookup); }, {"OLD", "X"}, 1, "",
       "Usage: mig3 <database>\n\n"},
      {"lookup file missing", [] { fs::remove("{x}{x}xx.xxx"); }, {"OLD"}, 1,
       "ERROR: cannot open temporary log file to read\n", ""},
      {"lookup count 0", [] { writeLookupFile({}, 0); }, {"OLD"}, 1, "",
       "Not enough memory to convert.\nTry splitting up the database\n"},
      {"lookup file shorter than its count", [&] { writeLookupFile(lookup, 3); }, {"OLD"}, 1,
       "", "Can't read lookup file\n{x}{x}xx.xxx: the file is cut: 18 bytes hold 2 of the 3 entries "
           "its count announces\n"},
      {"lookup count cut, its entries all there", [&] { writeLookupFile(lookup, 1); }, {"OLD"}, 1,
       "", "Can't read lookup file\n{x}{x}xx.xxx: 1 entry for the 2 contacts of {x}{x}xx.dt\n"},
      {"whole run", [&] { writeLookupFile(lookup); }, {"OLD"}, 0, "",
       "Transferring notes\n0001\r0000\rPatching up notes\n0001\r0000\r"},
      {"new notes removed", [] { fs::remove("{x}{x}xx.not"); }, {"OLD"}, 1, "",
       "Transferring notes\nERROR: Cannot open new notes {x}{x}xx"},
  };
  for (const auto& c : cases) {
    c.prepare();
    const RunResult r = run(MIG3_PATH, c.args);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

}  // namespace
