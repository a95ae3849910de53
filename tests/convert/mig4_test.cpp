// Tests of the letters & calls stage: transfer with renumbered links, the
// counters per contact, its messages and exit codes.
#include <functional>

#include "convert/lookup.h"
#include "convert/mig4.h"
#include "late_stage_fixture.h"

namespace {

using namespace latestage;
using convert::Table;

// Builds one record: contact number at 0, kind at 4, value5 at 5, amount at 9, text from 13 to the
// end. The arguments come in another order than the fields: amount stands before text and value5,
// which many tests leave out.
Bytes logRecord(int32_t contactRec, char kind, uint32_t amount, const char* text = "",
                uint32_t value5 = 0) {
  Bytes l(kLogSize, 0);
  put32(&l[0], uint32_t(contactRec));
  l[4] = uint8_t(kind);
  put32(&l[5], value5);
  put32(&l[9], amount);
  putText(&l[13], text);
  return l;
}

// Gives a contact counters to start with, so that a test can tell whether the stage replaced them,
// added to them or left them alone. The field for the last record is not set here.
Bytes contactWithCounters(const char* sortName, uint16_t other, uint16_t sr, uint32_t sum) {
  Bytes c = contactRecord(sortName);
  put16(&c[kLogCountOtherAt], other);
  put16(&c[kLogCountSRAt], sr);
  put32(&c[kLogSumOtherAt], sum);
  return c;
}

// The order of a test is contacts, old records, transferLog, then patchLog. Adding the contacts
// yields the numbers for the lookup, transferLog writes the records under those numbers, and
// patchLog derives the counters from the records found in the new table.
class LogStage : public ::testing::Test {
 protected:
  void SetUp() override {
    createTempTables();
    createTable("OLD", Table::logs, kLogSize, kByContactKeys);
  }
  // Old contact numbers 100 + i become the new contacts' numbers.
  std::vector<int32_t> addContacts(std::vector<Bytes> contacts) {
    std::vector<int32_t> recs = addRecords(kTemp, Table::contacts, std::move(contacts));
    // Has to come before the appends below, which fill the room it makes. A list of two contacts
    // yields the pairs 100 to 2 and 101 to 3.
    EXPECT_TRUE(convert::lkpAllocate(int32_t(recs.size())));
    for (size_t i = 0; i < recs.size(); ++i) convert::lkpAppend(int32_t(100 + i), recs[i]);
    return recs;
  }
  // Record number of the last record of `contact` in the new table's order.
  static int32_t lastRecordOf(int32_t contact) {
    // Stays 0 for a contact without records. Otherwise a later row replaces an earlier one, so the
    // result is the last in the order of the table's index.
    int32_t last = 0;
    for (const Row& r : readTable(kTemp, Table::logs, kLogSize))
      if (int32_t(get32(&r.bytes[0])) == contact) last = r.rec;
    return last;
  }
  ScratchDir dir;
};

TEST_F(LogStage, DropsRecordsWhoseContactWasNotTransferred) {
  ASSERT_EQ(addContacts({contactRecord("BROWN"), contactRecord("ADAMS")}),
            (std::vector<int32_t>{2, 3}));
  Bytes garbageAfterText = logRecord(101, 'L', 9, "abc", 77);
  // The text abc takes bytes 13 to 15 and its terminator byte 16, so these three bytes lie inside
  // the text field but behind the end of the text.
  std::memcpy(&garbageAfterText[17], "XYZ", 3);  // behind the terminator: not carried
  addRecords("OLD", Table::logs,
             {logRecord(100, 'S', 1, "call brown", 0x01020304), logRecord(0, 'S', 2, "none"),
              logRecord(55, 'R', 3, "not transferred"), garbageAfterText,
              logRecord(100, 'x', 4, "letter brown")});
  ASSERT_EQ(convert::transferLog("OLD"), 0);
  // The expected record is zero behind the text: the transfer copies the text as a string, not the
  // whole field. Contact 101 has become 3.
  Bytes abc(kLogSize, 0);
  put32(&abc[0], 3);
  abc[4] = 'L';
  put32(&abc[5], 77);
  put32(&abc[9], 9);
  putText(&abc[13], "abc");
  Bytes brown1 = logRecord(2, 'S', 1, "call brown", 0x01020304);
  Bytes brown2 = logRecord(2, 'x', 4, "letter brown");
  // Rows come ordered by new contact number, so both records of contact 2 stand before the one of
  // contact 3, although that one was added between them.
  const std::vector<Row> rows = readTable(kTemp, Table::logs, kLogSize);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].bytes, brown1);
  EXPECT_EQ(rows[1].bytes, brown2);
  EXPECT_EQ(rows[2].bytes, abc);
  EXPECT_TRUE(allTablesClosed());
}

TEST_F(LogStage, StoresTheCountersOfEachContact) {
  // Walk order (sortName): ADAMS, BAKER, CARTER, DAVIS; the records of DAVIS
  // (highest record number) end the index.
  const struct {
    const char* name;
    std::vector<std::pair<char, uint32_t>> records;  // kind, amount
    uint16_t other, sr;
    uint32_t sum;
  } cases[] = {
      {"CARTER", {{'s', 3}, {'S', 4}}, 1, 1, 3},          // lower-case s is another kind
      {"ADAMS", {}, 11, 12, 13},                           // none: keeps the copied values
      {"BAKER", {{'L', 0xFFFFFFF0u}, {'C', 0x20}}, 2, 0, 0x10},  // the sum wraps
      {"DAVIS", {{'S', 5}, {'R', 7}, {'L', 10}, {'C', 20}}, 2, 2, 30},
  };
  std::vector<Bytes> contacts;
  // The same nonzero counters for each contact: where records exist they must be replaced, so
  // CARTER ends with 1, 1, 3 and not with 12, 13, 16.
  for (const auto& c : cases) contacts.push_back(contactWithCounters(c.name, 11, 12, 13));
  const std::vector<int32_t> recs = addContacts(contacts);
  ASSERT_EQ(recs, (std::vector<int32_t>{2, 3, 4, 5}));
  std::vector<Bytes> logs;
  for (size_t i = 0; i < std::size(cases); ++i)
    for (const auto& [kind, amount] : cases[i].records)
      logs.push_back(logRecord(int32_t(100 + i), kind, amount));
  addRecords("OLD", Table::logs, logs);
  // ADAMS, the second case, has record 3. Comparing the whole record later shows that its other
  // fields are left alone too.
  const Bytes adamsBefore = recordOf(kTemp, Table::contacts, kContactSize, 3);

  ASSERT_EQ(convert::transferLog("OLD"), 0);
  ASSERT_EQ(convert::patchLog(), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Bytes c = recordOf(kTemp, Table::contacts, kContactSize, recs[i]);
    EXPECT_EQ(get16(&c[kLogCountOtherAt]), cases[i].other) << cases[i].name;
    EXPECT_EQ(get16(&c[kLogCountSRAt]), cases[i].sr) << cases[i].name;
    EXPECT_EQ(get32(&c[kLogSumOtherAt]), cases[i].sum) << cases[i].name;
    // The expected number is looked up in the new table. ADAMS has no records, so 0 is expected
    // there.
    EXPECT_EQ(int32_t(get32(&c[kLogLastRecAt])), lastRecordOf(recs[i])) << cases[i].name;
  }
  // Record numbers start at 2: CARTER's two records take 2 and 3, BAKER's 4 and 5, DAVIS's four 6
  // to 9.
  EXPECT_EQ(lastRecordOf(5), 9);  // DAVIS's fourth record, the table's last
  EXPECT_EQ(recordOf(kTemp, Table::contacts, kContactSize, 3), adamsBefore);
  EXPECT_TRUE(allTablesClosed());
}

// Each run appends the S and the L record again, and patchLog counts afresh from the whole table.
// The sum is 10 after the first run and 20 after the second; adding to the stored sum would give
// 10 + 20 = 30.
TEST_F(LogStage, SecondRunDoublesTheCountersAndMovesTheLastRecord) {
  addContacts({contactWithCounters("ADAMS", 0, 0, 0)});
  addRecords("OLD", Table::logs, {logRecord(100, 'S', 5), logRecord(100, 'L', 10)});
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(convert::transferLog("OLD"), 0);
    ASSERT_EQ(convert::patchLog(), 0);
  }
  const Bytes c = recordOf(kTemp, Table::contacts, kContactSize, 2);
  EXPECT_EQ(get16(&c[kLogCountSRAt]), 2);
  EXPECT_EQ(get16(&c[kLogCountOtherAt]), 2);
  EXPECT_EQ(get32(&c[kLogSumOtherAt]), 20u);
  EXPECT_EQ(get32(&c[kLogLastRecAt]), 5u);  // records 2 to 5, added in that order
}

TEST_F(LogStage, OldTableWithLongerRecordsOverrunsNoBuffer) {
  // A wrong or damaged old table whose records are 300 bytes: the stage
  // reads them whole and carries the fields of the first 54 bytes.
  fs::remove("OLD.log");
  fs::remove("OLD.lo0");
  // The table made by SetUp has records of kLogSize, so both its files are removed before OLD is
  // created with the longer ones.
  createTable("OLD", Table::logs, 300, kByContactKeys);
  addContacts({contactRecord("ADAMS")});
  Bytes old(300, 'x');
  put32(&old[0], 100);
  addRecords("OLD", Table::logs, {old});
  ASSERT_EQ(convert::transferLog("OLD"), 0);
  ASSERT_EQ(convert::patchLog(), 0);
  const std::vector<Row> rows = readTable(kTemp, Table::logs, kLogSize);
  ASSERT_EQ(rows.size(), 1u);
  Bytes expected(kLogSize, 'x');  // the text has no terminator in its 41 bytes
  put32(&expected[0], 2);
  EXPECT_EQ(rows[0].bytes, expected);
  const Bytes c = recordOf(kTemp, Table::contacts, kContactSize, 2);
  EXPECT_EQ(get16(&c[kLogCountOtherAt]), 1);
  // The amount is four bytes of 'x', each 0x78. The kind is 'x' as well, so the record counts as
  // other and its amount enters the sum.
  EXPECT_EQ(get32(&c[kLogSumOtherAt]), 0x78787878u);
}

// The transfer counts down the three old records, patchLog the two contacts, whatever number of
// records each has. The number is printed before the record is handled, so the last one shown is
// 0000.
TEST_F(LogStage, ShowsTheRemainingCountBeforeEachRecord) {
  addContacts({contactRecord("ADAMS"), contactRecord("BAKER")});
  addRecords("OLD", Table::logs,
             {logRecord(100, 'S', 0), logRecord(100, 'S', 0), logRecord(101, 'S', 0)});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(convert::transferLog("OLD"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "0002\r0001\r0000\r");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(convert::patchLog(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "0001\r0000\r");
}

TEST_F(LogStage, StopsWithItsMessageWhenATableFails) {
  // Each message must be all that reaches standard error, so the stage has to stop before it
  // prints a progress number. The cases with patch set call patchLog without a transfer before it;
  // their failure does not depend on records in the new table.
  const struct {
    const char* what;
    std::function<void()> damage;
    bool patch;  // patchLog, else transferLog
    const char* message;
  } cases[] = {
      {"old table missing", [] { fs::remove("OLD.log"); }, false,
       "ERROR: Cannot open old log OLD"},
      {"new table missing", [] { fs::remove("{x}{x}xx.log"); }, false,
       "ERROR: Cannot open new log {x}{x}xx"},
      {"old table inconsistent",
       [] { desync("OLD", Table::logs, "OLD.lo0", logRecord(100, 'S', 0)); }, false,
       "ERROR: Old database OLD corrupt\n"},
      {"new contacts missing", [] { fs::remove("{x}{x}xx.dt"); }, true,
       "ERROR: Cannot open new contact {x}{x}xx"},
      {"new table missing (patch)", [] { fs::remove("{x}{x}xx.log"); }, true,
       "ERROR: Cannot open new log {x}{x}xx"},
      {"new contacts inconsistent",
       [] { desync(kTemp, Table::contacts, "{x}{x}xx.nx0", contactRecord("EXTRA")); }, true,
       "ERROR: New database {x}{x}xx corrupt\n"},
  };
  for (const auto& c : cases) {
    // Each case builds its tables in a directory of its own, so the damage done by one does not
    // reach the next.
    ScratchDir inner;
    createTempTables();
    createTable("OLD", Table::logs, kLogSize, kByContactKeys);
    addContacts({contactRecord("ADAMS")});
    addRecords("OLD", Table::logs, {logRecord(100, 'S', 0)});
    // Done last, since the calls above need undamaged tables.
    c.damage();
    ::testing::internal::CaptureStderr();
    const int result = c.patch ? convert::patchLog() : convert::transferLog("OLD");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.what;
    EXPECT_EQ(result, 1) << c.what;
    // Every table the stage opened is closed again: the next open gets entry 1.
    createTable("PROBE", Table::logs, kLogSize, kByContactKeys);
    // Selects the kind of table that btOpen then looks for under the name PROBE.
    convert::useTable(Table::logs);
    const int16_t probe = isam::btOpen("PROBE");
    EXPECT_EQ(probe, 1) << c.what;
    isam::btClose(probe);
  }
}

TEST_F(LogStage, RecordThatIsNotAddedStopsTheStage) {
  // An index that refuses a second record of the same contact: the second
  // add answers 0, which must not pass for success.
  fs::remove("{x}{x}xx.log");
  fs::remove("{x}{x}xx.lo0");
  createTable(kTemp, Table::logs, kLogSize, kByContactKeys, 0);
  addContacts({contactRecord("ADAMS")});
  // The two records differ in kind, but the index is by contact, so the second is still a
  // duplicate and is refused.
  addRecords("OLD", Table::logs, {logRecord(100, 'S', 0), logRecord(100, 'R', 0)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convert::transferLog("OLD"), 1);
  // Both counts are printed, because each comes before its add. The reason from btAdd follows the
  // fixed message, and the record added first stays in the table.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "0001\r0000\rFATAL ERROR - OUT OF DISK SPACE!\nQUITTING CONVERSION NOW\n"
            "btAdd: could not insert key #0\n");
  EXPECT_EQ(tableSize(kTemp, Table::logs), 1);
  EXPECT_TRUE(allTablesClosed());
}

TEST_F(LogStage, FailedRewriteOfAContactIsReported) {
  // A contact table without a current record cannot be rewritten; a record
  // of contact 0 makes the count reach the rewrite.
  addRecords(kTemp, Table::logs, {logRecord(0, 'S', 0)});
  // The name kTemp stands for both tables; useTable decides which one the following btOpen opens,
  // so the order of these four calls matters.
  convert::useTable(Table::contacts);
  const int16_t contacts = isam::btOpen(kTemp);
  convert::useTable(Table::logs);
  const int16_t logs = isam::btOpen(kTemp);
  ASSERT_GT(contacts, 0);
  ASSERT_GT(logs, 0);
  Bytes c = contactRecord("ADAMS");
  ::testing::internal::CaptureStderr();
  // countLog gets the open entries and a contact held only in memory. The contact table has been
  // opened but not read, so btWrite has no record to replace; the result is -1 and its reason ends
  // the message.
  EXPECT_EQ(convert::countLog(contacts, logs, c.data()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: Cannot store letters & calls counters in {x}{x}xx: btWrite: Current record "
            "is undefined\n");
  isam::btClose(logs);
  isam::btClose(contacts);
}

TEST_F(LogStage, ProgramMessagesAndExitCodes) {
  // These tables are used by a separate process. It cannot see the lookup filled here in memory,
  // which is why the same pairs are also written to the lookup file by the cases.
  addContacts({contactRecord("ADAMS"), contactRecord("BAKER")});
  addRecords("OLD", Table::logs, {logRecord(100, 'S', 0), logRecord(101, 'L', 3)});
  const std::vector<std::pair<int32_t, int32_t>> lookup = {{100, 2}, {101, 3}};
  // The cases run one after another in the same directory. The usage cases write a good lookup
  // file, so the argument count is all that is wrong. The last case relies on the lookup file left
  // by the whole run and comes after it because it removes the old table.
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"no argument", [&] { writeLookupFile(lookup); }, {}, 1, "", "Usage: mig4 <database>\n\n"},
      {"two arguments", [&] { writeLookupFile(lookup); }, {"OLD", "X"}, 1, "",
       "Usage: mig4 <database>\n\n"},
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
       "Transferring letters & calls\n0001\r0000\rPatching up letters & calls\n0001\r0000\r"},
      {"old table missing",
       [] {
         // The data file and the index both go. The lookup is read before the tables are opened,
         // so the heading of the transfer is already printed when the message comes.
         fs::remove("OLD.log");
         fs::remove("OLD.lo0");
       },
       {"OLD"}, 1, "", "Transferring letters & calls\nERROR: Cannot open old log OLD"},
  };
  for (const auto& c : cases) {
    c.prepare();
    const RunResult r = run(MIG4_PATH, c.args);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

}  // namespace
