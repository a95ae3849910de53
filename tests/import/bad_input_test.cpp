// bad_input_test.cpp — every value checked before anything is written:
// each bad value reported with its file, line and column, nothing written;
// with --skip-bad the valid rows imported and the others listed.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/import/import_fixture.h"
#include "tests/test_support.h"

namespace import_test {
namespace {

// Edits a CSV file with Python's csv module: `code` runs with `rows` (the
// data rows as lists), `head` (the header) and `col(name)` (its index).
const char kEdit[] = R"(import csv, sys
path = sys.argv[1]
with open(path, newline='', encoding='utf-8') as f:
    r = list(csv.reader(f))
head, rows = r[0], r[1:]
col = head.index
exec(sys.argv[2])
with open(path, 'w', newline='', encoding='utf-8') as f:
    w = csv.writer(f)
    w.writerow(head)
    w.writerows(rows)
)";

// Rewrites exp/SRC-<table>.csv in place by running the given Python code on it. The code may also
// write small files such as "victim" or "count" into the current folder, which is how values
// picked in Python get back to the test. The ASSERT leaves just this function, so a caller runs on
// after a failed edit.
void edit(const std::string& table, const std::string& code) {
  spit("edit.py", kEdit);
  std::string out;
  std::string quoted;
  // The code travels inside single quotes in a shell command, so a single quote in it has to close
  // the quoting, add an escaped quote and open it again: col('kind') becomes col('\''kind'\'').
  // Double quotes, dollar signs and line ends need no such treatment there.
  for (char c : code) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  ASSERT_EQ(runProgram("python3 edit.py exp/SRC-" + table + ".csv '" + quoted + "'", &out), 0) << out;
}

// True when no entry of the current folder starts with the name and a dot. The dot keeps "NEW"
// from matching "NEW2.dt", and since filesHere also lists folders, a left-over NEW.before-import
// would count too.
bool nothingOf(const std::string& name) {
  for (const std::string& f : filesHere())
    if (f.rfind(name + ".", 0) == 0) return false;
  return true;
}

TEST(BadInput, EachProblemNamedWithItsPlaceAndNothingWritten) {
  testsupport::ScratchDir dir;
  makeExported("csv", 30, 5);
  // The edits change the export in place, so a copy is kept and unpacked before each case. This
  // also stops the test when makeExported failed, as tar then finds no exp folder.
  ASSERT_EQ(runProgram("tar cf clean.tar exp"), 0);
  const struct {
    const char* table;
    const char* code;    // the edit
    const char* where;   // expected in the message: file:line: column
    const char* what;
  } cases[] = {
      {"contacts", "rows[0][col('name1')] = 'x' * 21", "SRC-contacts.csv:2: column name1",
       "longer than its field (at most 20 characters)"},
      {"contacts", "rows[1][col('name2')] = 'Euro \\u20ac'", "SRC-contacts.csv:3: column name2",
       "the character U+20AC is not in the code page"},
      {"contacts", "rows[2][col('number440')] = '4294967296'", "SRC-contacts.csv:4: column number440",
       "out of range"},
      {"contacts", "rows[0][col('value1086')] = '40000'", "SRC-contacts.csv:2: column value1086", "out of range"},
      {"contacts", "rows[0][col('noteCount')] = 'many'", "SRC-contacts.csv:2: column noteCount",
       "not a whole number"},
      {"contacts", "rows[1][col('recno')] = rows[0][col('recno')]", "SRC-contacts.csv:3: column recno",
       "is there twice"},
      {"contacts", "i = col('name2'); head.pop(i); [r.pop(i) for r in rows]", "SRC-contacts.csv:1: column name2",
       "a required column is missing"},
      {"contacts", "head.append('name1'); [r.append('x') for r in rows]", "SRC-contacts.csv:1: column name1",
       "the column is there twice"},
      {"tickler", "rows[0][col('when')] = '2019-13-01T00:00:00'", "SRC-tickler.csv:2: column when",
       "not a date from 1900-01-01 to 2079-06-05"},
      {"tickler", "rows[1][col('when')] = '1899-12-31T00:00:00'", "SRC-tickler.csv:3: column when",
       "not a date from 1900-01-01 to 2079-06-05"},
      {"tickler", "rows.append(list(rows[0]))", "SRC-tickler.csv:", "is there twice"},
      {"tickler", "rows[0][col('slot')] = '15'", "SRC-tickler.csv:2: column slot", "out of range"},
      {"reminders", "rows[0][col('when')] = 'yesterday'", "SRC-reminders.csv:2: column when",
       "not a date and time YYYY-MM-DDTHH:MM:SS"},
      {"notes", "rows[0][col('contactRec')] = '9999'", "SRC-notes.csv:2: column contactRec",
       "names the contact 9999, which is not in the import"},
      {"letters_calls", "rows[0][col('contactRec')] = '9999'", "SRC-letters_calls.csv:2: column contactRec",
       "names the contact 9999, which is not in the import"},
      {"letters_calls", "rows[0][col('kind')] = 'SR'", "SRC-letters_calls.csv:2: column kind",
       "longer than its field (at most 1 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(runProgram("rm -rf exp && tar xf clean.tar"), 0);
    edit(c.table, c.code);
    const Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
    EXPECT_EQ(r.code, 1) << r.err;
    // The place must follow the program name and the path directly, so it is searched as one
    // string. The problem text is looked for on its own.
    EXPECT_NE(r.err.find(std::string("dbimport: exp/") + c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    // Later cases import to the same name, so this also confirms that they start without a
    // database; one left behind would be refused for existing, whatever the edit.
    EXPECT_TRUE(nothingOf("NEW"));
  }
}

TEST(BadInput, AHundredLinesPerFileThenTheCountOfTheRest) {
  testsupport::ScratchDir dir;
  makeExported("csv", 60, 6);
  // Each row gets exactly one bad value, so the number of problems equals the number of rows,
  // which the code leaves in the file "count".
  edit("tickler", "n = len(rows)\nfor r in rows: r[col('when')] = 'soon'\nopen('count', 'w').write(str(n))");
  const int n = std::stoi(slurp("count"));
  // With 100 rows or fewer the limit would not be reached and n - 100 below would make no sense.
  ASSERT_GT(n, 100);
  const Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
  EXPECT_EQ(r.code, 1);
  int lines = 0;
  // The searched prefix is 30 characters long, so the line number starts at offset 30 and its
  // closing colon is at offset 31 or later. Just the matches whose next colon begins ": column "
  // are counted. The closing line with the number of further problems has a space in place of the
  // line number and is thus left out. Stepping by one moves the search past the current match.
  for (size_t at = 0; (at = r.err.find("dbimport: exp/SRC-tickler.csv:", at)) != std::string::npos; ++at)
    if (r.err.compare(r.err.find(':', at + 31), 9, ": column ") == 0) ++lines;
  EXPECT_EQ(lines, 100) << r.err;
  // The remainder is exact: 130 bad rows would give 100 lines and "30 more problems not shown".
  EXPECT_NE(r.err.find("dbimport: exp/SRC-tickler.csv: " + std::to_string(n - 100) + " more problems not shown"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(nothingOf("NEW"));
}

TEST(BadInput, SkipBadImportsTheValidRowsAndListsTheOthers) {
  testsupport::ScratchDir dir;
  makeExported("csv", 40, 7);
  // The contact of the first note gets a name too long; its notes, letters,
  // tickler rows and reminders go with it.
  edit("notes", "open('victim', 'w').write(rows[0][col('contactRec')])");
  // Taking the contact from a note guarantees at least one dependent row, so the rejection has
  // something to spread to.
  const std::string victim = slurp("victim");
  // A name of 30 characters exceeds the field's 20. The row is found by its record number, since
  // its position among the contacts is not known here; __setitem__ is used because an assignment
  // cannot stand inside a list comprehension.
  edit("contacts", "[r.__setitem__(col('name1'), 'y' * 30) for r in rows if r[col('recno')] == '" + victim + "']");
  const Result r = runImport({"NEW", "--from", "csv", "exp/SRC", "--skip-bad"});
  // Exit code 3 means that the import was done but rows were rejected, unlike 1, where nothing is
  // written.
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.out.find("contacts: 40 read, 39 imported, 1 rejected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rejected rows: NEW.rejected.csv"), std::string::npos) << r.out;
  const std::string listed = slurp("NEW.rejected.csv");
  EXPECT_EQ(listed.rfind("file,place,column,problem\r\n", 0), 0u) << listed;
  EXPECT_NE(listed.find("exp/SRC-contacts.csv,line "), std::string::npos) << listed;
  EXPECT_NE(listed.find(",name1,longer than its field"), std::string::npos) << listed;
  EXPECT_NE(listed.find("exp/SRC-notes.csv,line 2,contactRec,\"names the contact " + victim + ", which"), std::string::npos)
      << listed;
  EXPECT_EQ(recordsOf("NEW.dt").size(), 39u);
  std::string out;
  // Dropping a contact with its dependents must not leave dangling references or counts behind, so
  // the finished database also has to pass the separate checker.
  EXPECT_EQ(runProgram(std::string(DBCHECK_PATH) + " NEW", &out), 0) << out;

  // The list cannot be written (a folder in its way): the database is in
  // place all the same, so the exit still says rows were rejected, and the
  // problems go to standard error instead.
  std::filesystem::create_directory("NEW2.rejected.csv");
  // A new name is needed, as NEW now exists and would be refused. The export still holds the same
  // bad contact, so the counts are the same as before.
  const Result r2 = runImport({"NEW2", "--from", "csv", "exp/SRC", "--skip-bad"});
  EXPECT_EQ(r2.code, 3) << r2.err;
  EXPECT_NE(r2.err.find("dbimport: the rejected rows cannot be listed: NEW2.rejected.csv: "), std::string::npos)
      << r2.err;
  EXPECT_NE(r2.err.find("dbimport: exp/SRC-contacts.csv:"), std::string::npos) << r2.err;
  EXPECT_NE(r2.err.find(": column name1: longer than its field"), std::string::npos) << r2.err;
  EXPECT_EQ(recordsOf("NEW2.dt").size(), 39u);
}

// A file whose columns cannot be told apart is no row's fault: --skip-bad
// does not import around it.
TEST(BadInput, AColumnTwiceOrMissingFailsEvenWithSkipBad) {
  testsupport::ScratchDir dir;
  makeExported("csv", 10, 15);
  ASSERT_EQ(runProgram("tar cf clean.tar exp"), 0);
  for (const char* code : {"head.append('name1'); [r.append('x') for r in rows]",
                           "i = col('kind'); head.pop(i); [r.pop(i) for r in rows]"}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(runProgram("rm -rf exp && tar xf clean.tar"), 0);
    // The table is derived from the edit itself: the code that mentions "kind" is for
    // letters_calls, the other for contacts. A further edit in the list needs a matching choice
    // here.
    edit(std::string(code).find("kind") != std::string::npos ? "letters_calls" : "contacts", code);
    const Result r = runImport({"NEW", "--from", "csv", "exp/SRC", "--skip-bad"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_TRUE(nothingOf("NEW"));
  }
}

TEST(BadInput, AnExistingDatabaseIsRefusedUnlessReplaced) {
  testsupport::ScratchDir dir;
  makeExported("csv", 10, 8);
  ASSERT_EQ(runImport({"NEW", "--from", "csv", "exp/SRC"}).code, 0);
  // Taken before the refused run, so that the comparison afterwards reveals a changed, added or
  // removed file anywhere below the current folder.
  const std::map<std::string, Bytes> before = stateHere();
  Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the database exists"), std::string::npos) << r.err;
  EXPECT_EQ(stateHere(), before);
  // Must be read before --replace puts new files under the same name.
  const std::vector<Bytes> first = recordsOf("NEW.dt");
  edit("contacts", "rows[0][col('name1')] = 'Changed'");
  r = runImport({"NEW", "--from", "csv", "exp/SRC", "--replace"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(recordsOf("NEW.dt").size(), first.size());
  EXPECT_FALSE(recordsOf("NEW.dt") == first);
  int moved = 0;
  // Old files are expected under their own names and byte for byte in the backup folder. A missing
  // one reads as an empty string and so differs from an original that has contents.
  for (const auto& [file, bytes] : before) {
    if (file.rfind("NEW.", 0) != 0) continue;
    ++moved;
    EXPECT_TRUE(slurp("NEW.before-import/" + file) == std::string(bytes.begin(), bytes.end())) << file;
  }
  // Guards the loop above: without a count it would also pass if no file name had matched.
  EXPECT_EQ(moved, 14);
  // A second replace would need the backup folder: refused.
  r = runImport({"NEW", "--from", "csv", "exp/SRC", "--replace"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("NEW.before-import: exists already"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace import_test

namespace import_test {
namespace {

// Reads a little-endian number: CD 81 01 00 gives 98765. The top byte is made unsigned before the
// shift so that a value of 80 hex or more does not reach the sign bit of an int. The caller must
// make sure that at + 3 lies within the record.
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}

// dbexport writes an invalid stamp as an empty date column and its number in
// the integer column XRaw beside it; XRaw wins when not empty. Exports made
// before XRaw have no such column and the number in the date column itself.
TEST(BadInput, RawStampColumnBesideTheDateColumn) {
  testsupport::ScratchDir dir;
  makeExported("csv", 20, 12);
  ASSERT_EQ(runProgram("tar cf clean.tar exp"), 0);
  // The second value is a packed stamp: the day number in the upper 16 bits and the time in steps
  // of two seconds below. 1900-01-01 is day 1, and 23:59:58 is 86398 seconds, thus 43199 steps.
  // The third shows the raw number winning over the valid date 2000-01-01 beside it.
  const uint32_t want[3] = {0xFFFFFFFFu, 1u << 16 | 43199, 98765};
  // The date column stands directly left of whenRaw, hence i - 1. In the second form i is taken
  // before the column is removed, so i - 1 still names the date column afterwards.
  const struct {
    const char* form;
    const char* code;
  } forms[] = {
      {"with whenRaw",
       "i = col('whenRaw')\nrows[0][i - 1] = ''\nrows[0][i] = '4294967295'\n"
       "rows[1][i - 1] = '1900-01-01T23:59:58'\nrows[1][i] = ''\n"
       "rows[2][i - 1] = '2000-01-01T00:00:00'\nrows[2][i] = '98765'\n"},
      {"before whenRaw",
       "i = col('whenRaw')\nhead.pop(i)\n[r.pop(i) for r in rows]\nrows[0][i - 1] = '4294967295'\n"
       "rows[1][i - 1] = '1900-01-01T23:59:58'\nrows[2][i - 1] = '98765'\n"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    // The database of the previous form has to go as well, or the import would be refused because
    // it exists.
    ASSERT_EQ(runProgram("rm -rf exp NEW.* && tar xf clean.tar"), 0);
    // The rows say which contact and slot they belong to; the first three pairs are written out so
    // that the stamps can be found in the imported records.
    edit("tickler", std::string(f.code) +
                        "open('slots', 'w').write(' '.join(rows[k][col('contact')] + ' ' + rows[k][col('slot')] "
                        "for k in range(3)))");
    long c[3], s[3];
    ASSERT_EQ(std::sscanf(slurp("slots").c_str(), "%ld %ld %ld %ld %ld %ld", &c[0], &s[0], &c[1], &s[1], &c[2], &s[2]),
              6);
    const Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<Bytes> recs = recordsOf("NEW.dt");  // a converted database: record n is recs[n - 2]
    // Stamps lie 47 bytes apart from offset 1112 on: contact 5 with slot 2 is recs[3], offset
    // 1206. The index holds because there are no deleted slots, which recordsOf would leave out.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(get32(recs[size_t(c[k] - 2)], size_t(1112 + 47 * s[k])), want[k]) << k;
  }
  // The export is still in the second form, without whenRaw, so this tests a text in the date
  // column that is neither a date nor a number.
  edit("tickler", "rows[3][col('when')] = 'soon'");
  ASSERT_EQ(runProgram("rm -f NEW.*"), 0);
  const Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("SRC-tickler.csv:5: column when: not a date and time"), std::string::npos) << r.err;
  ASSERT_EQ(runProgram("rm -rf exp && tar xf clean.tar"), 0);
  // The fresh copy has whenRaw again. A bad number there must be reported under its own column
  // instead of falling back to the date.
  edit("tickler", "rows[3][col('whenRaw')] = 'soon'");
  const Result raw = runImport({"NEW", "--from", "csv", "exp/SRC"});
  EXPECT_EQ(raw.code, 1);
  EXPECT_NE(raw.err.find("SRC-tickler.csv:5: column whenRaw: not a whole number"), std::string::npos) << raw.err;
}

// An SQLite input names its table and row.
TEST(BadInput, SqliteProblemsNameTableAndRow) {
  testsupport::ScratchDir dir;
  makeExported("sqlite", 20, 13);
  std::string out;
  // OFFSET 2 picks the third note, reported as row 3, and the first contact is row 1. With 20
  // contacts generated, 777 names none of them. Both faults are planted in one run to show that
  // the check continues after the first.
  ASSERT_EQ(runProgram("sqlite3 exp/SRC.sqlite \"UPDATE notes SET contactRec = 777 WHERE rowid = (SELECT rowid FROM "
                       "notes ORDER BY rowid LIMIT 1 OFFSET 2); UPDATE contacts SET code248 = 'ABCDE' WHERE rowid = "
                       "(SELECT rowid FROM contacts ORDER BY rowid LIMIT 1)\"",
                       &out),
            0)
      << out;
  const Result r = runImport({"NEW", "--from", "sqlite", "exp/SRC.sqlite"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("dbimport: exp/SRC.sqlite: table notes row 3: column contactRec: names the contact 777"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("dbimport: exp/SRC.sqlite: table contacts row 1: column code248: longer than its field"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(nothingOf("NEW"));
}

}  // namespace
}  // namespace import_test
