// Every exported value against the record's bytes decoded by the test, in
// each of the three outputs, read back by readers that are not ours.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_support.h"

namespace {

using namespace dbexport_test;

// Exports a sample database as CSV, JSON Lines and SQLite, reads each output back and compares it
// cell by cell with rows decoded separately from the database files. The three format tests walk
// the same list from expectedTables; for CSV, which has no types, asTexts first turns it into
// plain texts. The fixture class makes a new database and a snapshot before each of its tests, and
// the format tests end by comparing the files with that snapshot. The other tests check the sample
// data, the calendar and the code pages.
const std::string kDb = "SAMPLE";

struct Expected {
  const char* table;
  Rows rows;
  std::vector<std::string> columns;
};

std::vector<std::string> columnsOf(const TestTable& t) {
  std::vector<std::string> names{"recno"};
  for (const TestCol& c : t.cols) names.push_back(c.name);
  return names;
}

// The tickler rows come out of the contact records, hence the second use of kContacts, and are
// keyed by contact and slot instead of a recno.
std::vector<Expected> expectedTables() {
  std::vector<std::string> tickler{"contact", "slot"};
  for (const TestCol& c : kTicklerSlot) tickler.push_back(c.name);
  return {
      {"contacts", expectedRows(kContacts, kDb), columnsOf(kContacts)},
      {"tickler", expectedTickler(kContacts, kDb), tickler},
      {"notes", expectedRows(kNotes, kDb), columnsOf(kNotes)},
      {"letters_calls", expectedRows(kLetters, kDb), columnsOf(kLetters)},
      {"reminders", expectedRows(kReminders, kDb), columnsOf(kReminders)},
  };
}

// The CSV view of expected rows: every value a text, nothing empty.
Rows asTexts(const Rows& rows) {
  Rows out;
  for (const auto& row : rows) {
    std::vector<Cell> r;
    // Drops the type and number, as CSV cannot tell the integer 5 from the text "5": {'i', 5, ""}
    // becomes {'s', 0, "5"}.
    for (const Cell& c : row) r.push_back({'s', 0, c.asText()});
    out.push_back(r);
  }
  return out;
}

void expectRows(const Rows& got, const Rows& want, const std::string& what) {
  // The sizes must be asserted, since the loops index got by the sizes of want. A failed assert
  // leaves only this function, so the caller still goes on to its next table.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << what << " row " << r;
    for (size_t c = 0; c < want[r].size(); ++c)
      EXPECT_TRUE(got[r][c] == want[r][c]) << what << " row " << r << " column " << c << ": got " << got[r][c].type
                                           << " '" << got[r][c].asText() << "', want " << want[r][c].type << " '"
                                           << want[r][c].asText() << "'";
  }
}

class ExportRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    makeCurrentDatabase(kDb);
    before_ = snapshot(".");
  }
  // The database's files are as they were, byte for byte, mtime included.
  void expectDatabaseUnchanged() {
    const auto now = snapshot(".");
    for (const auto& [name, state] : before_) {
      // Asked before at(), so that a deleted file is reported by name instead of throwing.
      ASSERT_TRUE(now.count(name)) << name;
      EXPECT_TRUE(now.at(name) == state) << name << " changed";
    }
  }
  testsupport::ScratchDir dir_;
  std::map<std::string, FileState> before_;
};

TEST_F(ExportRoundTrip, TheFixtureHoldsTheCasesThatNeedCare) {
  // Guards the fixture: without these the other tests would prove little.
  const Rows contacts = expectedRows(kContacts, kDb);
  ASSERT_EQ(contacts.size(), 37u);
  std::string all;
  for (const auto& row : contacts)
    for (const Cell& c : row) all += c.s;
  for (const char* s : {",", "\"", "\r\n", "\n", "ü", "┌", "\x01"}) EXPECT_NE(all.find(s), std::string::npos) << s;
  const Rows tickler = expectedTickler(kContacts, kDb);
  // Tickler columns: contact, slot, when, whenRaw, shortText.
  int invalid = 0;
  bool lastSecond = false, twentyFourHours = false, noDay = false, textWithoutDate = false;
  for (const auto& row : tickler) {
    if (row[3].type == 'i') ++invalid;
    lastSecond |= row[2].s == "1900-01-01T23:59:58" && row[3].type == 'n';
    // A stamp holds the day in its upper 16 bits and two-second steps in the lower 16. Step 43199
    // is 23:59:58, so 43200 is past the end of the day: when is null and whenRaw keeps 65536 +
    // 43200 = 108736.
    twentyFourHours |= row[2].type == 'n' && row[3].type == 'i' && row[3].i == (1 << 16 | 43200);
    // 100 is below 65536, so its day half is 0: a time without a day, kept as raw.
    noDay |= row[2].type == 'n' && row[3].type == 'i' && row[3].i == 100;
    textWithoutDate |= row[2].type == 'n' && row[3].type == 'n' && row[4].s == "x";
  }
  EXPECT_EQ(invalid, 3);  // 4294967295, 24:00:00 of day 1, and no day
  EXPECT_TRUE(lastSecond && twentyFourHours && noDay && textWithoutDate);
}

TEST(ExportDates, TheTestsCalendarAgreesWithKnownDays) {
  // Day 1 is 1900-01-01. January and February 1900 have 31 + 28 = 59 days, so day 60 is 1 March;
  // 65535 is the largest day 16 bits can hold.
  const struct {
    uint32_t day;
    const char* iso;
  } cases[] = {{1, "1900-01-01"},     {59, "1900-02-28"},    {60, "1900-03-01"},  // 1900 is no leap year
               {32673, "1989-06-15"}, {36584, "2000-02-29"}, {65379, "2078-12-31"},
               {65535, "2079-06-05"}};
  for (const auto& c : cases) EXPECT_EQ(isoDate(c.day), c.iso) << c.day;
}

TEST_F(ExportRoundTrip, CsvReadBackByARealCsvReader) {
  const Result r = runExport({kDb, "--format", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("SAMPLE: a database of the current generation (contact records of 1825 bytes)"),
            std::string::npos)
      << r.out;
  for (const Expected& e : expectedTables()) {
    const std::string path = kDb + "-" + e.table + ".csv";
    std::vector<std::string> header;
    const Rows got = readCsv(path, &header);
    EXPECT_EQ(header, e.columns) << path;
    expectRows(got, asTexts(e.rows), path);
    // A header row of plain names, CRLF line ends.
    const std::vector<uint8_t> bytes = testsupport::readFile(path);
    std::string first;
    for (const std::string& c : e.columns) first += (first.empty() ? "" : ",") + c;
    // Compares raw bytes, because the parsed rows do not show which line ends were used; the 2 is
    // for CR and LF.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(first.size() + 2)), first + "\r\n") << path;
    EXPECT_EQ(std::string(bytes.end() - 2, bytes.end()), "\r\n") << path;
  }
  expectDatabaseUnchanged();
}

TEST_F(ExportRoundTrip, JsonLinesReadBackByARealJsonParser) {
  ASSERT_EQ(::mkdir("out", 0755), 0);
  const Result r = runExport({kDb, "--format=jsonl", "--out", "out"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const Expected& e : expectedTables()) {
    const std::string path = "out/" + kDb + "-" + e.table + ".jsonl";
    std::vector<std::string> keys;
    const Rows got = readJsonl(path, &keys);
    EXPECT_EQ(keys, e.columns) << path;
    expectRows(got, e.rows, path);
  }
  expectDatabaseUnchanged();
}

TEST_F(ExportRoundTrip, SqliteFileOpenedBySqlite) {
  const Result r = runExport({kDb, "--format", "sqlite", "--out", "x.db"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const Expected& e : expectedTables()) {
    std::string cols;
    // The names are quoted because "when" is an SQL keyword.
    for (const std::string& c : e.columns) cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
    const std::string order = std::string(e.table) == "tickler" ? "contact, slot" : "recno";
    expectRows(querySqlite("x.db", "SELECT " + cols + " FROM \"" + e.table + "\" ORDER BY " + order), e.rows,
               e.table);
  }
  // The sqlite3 program: counts, a join of notes to contacts, both checks.
  ASSERT_NE(shell("command -v sqlite3"), "") << "the sqlite3 program is needed";
  EXPECT_EQ(shell("sqlite3 x.db 'SELECT count(*) FROM contacts; SELECT count(*) FROM notes;'"), "37\n60\n");
  int linked = 0;
  // A note with a null contactRec joins to nothing, so only integers are counted; each of them
  // must find its contact, or the join falls short.
  for (const auto& row : expectedRows(kNotes, kDb)) linked += row[1].type == 'i';
  EXPECT_EQ(shell("sqlite3 x.db 'SELECT count(*) FROM notes JOIN contacts ON notes.contactRec = contacts.recno'"),
            std::to_string(linked) + "\n");
  EXPECT_EQ(shell("sqlite3 x.db 'PRAGMA integrity_check'"), "ok\n");
  // Prints a row for each broken reference, so empty output means none. integrity_check does not
  // look at foreign keys, hence both.
  EXPECT_EQ(shell("sqlite3 x.db 'PRAGMA foreign_key_check'"), "");
  // An index per key: six on the contacts, case ignored on the text keys.
  const Rows indexes = querySqlite("x.db", "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                                           "'contacts' ORDER BY name");
  ASSERT_EQ(indexes.size(), 6u);
  // Ordered by name, the index at place n is key n. sqlite_master keeps the statement's text, so a
  // change of spacing or quoting in it fails here too.
  EXPECT_EQ(indexes[0][0].s, "CREATE INDEX \"contacts_key0\" ON \"contacts\" (\"sortName\" COLLATE NOCASE)");
  EXPECT_EQ(indexes[3][0].s, "CREATE INDEX \"contacts_key3\" ON \"contacts\" (\"number440\")");
  // SQLite uses an index for a text comparison only when the collations agree, so the query has to
  // say NOCASE as the index does. The plan's wording is in the last column.
  const Rows plans = querySqlite("x.db", "EXPLAIN QUERY PLAN SELECT * FROM contacts WHERE sortName = 'abc' COLLATE NOCASE");
  ASSERT_FALSE(plans.empty());
  EXPECT_NE(plans[0].back().s.find("contacts_key0"), std::string::npos) << plans[0].back().s;
  expectDatabaseUnchanged();
}

TEST_F(ExportRoundTrip, TheCodePageChosenDecodesTheTexts) {
  // 0xE4 and 0x9B differ in the three code pages.
  const struct {
    const char* encoding;
    // Expected text in UTF-8. latin1 maps a byte to the code point of the same number, so 0x9B
    // becomes U+009B, written C2 9B.
    const char* text;
  } cases[] = {{"cp437", "Σ¢"}, {"cp850", "õø"}, {"latin1", "ä\xC2\x9B"}};
  std::vector<uint8_t> dt = testsupport::readFile(kDb + ".dt");
  // Skips the 198-byte header and record 1 of 1825 bytes, then 16 bytes into record 2: offset
  // 2039.
  const size_t name1 = 198 + 1825 + 16;  // record 2
  dt[name1] = 0xE4;
  dt[name1 + 1] = 0x9B;
  // Ends the text after two bytes, so the rest of the old name is not exported.
  dt[name1 + 2] = 0;
  testsupport::writeFile(kDb + ".dt", dt);
  for (const auto& c : cases) {
    const Result r = runExport({kDb, "--format", "jsonl", "--encoding", c.encoding});
    ASSERT_EQ(r.code, 0) << r.err;
    const Rows got = readJsonl(kDb + "-contacts.jsonl");
    ASSERT_FALSE(got.empty());
    // Row 0 is record 2, the one patched above; cell 2 is name1, after recno and sortName.
    EXPECT_EQ(got[0][2].s, c.text) << c.encoding;
  }
}

}  // namespace
