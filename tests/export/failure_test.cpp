// What the exporter refuses, and what it leaves behind when it cannot
// finish: the message, the exit status, no output file under a final name,
// and a database unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "fixture.h"
#include "test_support.h"

namespace {

using namespace dbexport_test;

// Runs the exporter as a user would and compares its exit status and error text exactly. The
// fixture builds a good database and an empty "out" folder, then a test damages a file, takes one
// away, or hands runExport a size limit or a hook that makes a system call fail. Snapshots are
// taken after the damage and before the run, so a difference afterwards is the exporter's doing.
// Where a loop reuses one database, the spoiled file is put back before the next case, and a last
// plain export often shows that the restored database is accepted again.
const std::string kDb = "SAMPLE";

// The length test has to come first: with a tail longer than s the subtraction would wrap round to
// a huge position and compare would throw.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The scratch folder holds no database, so the exit status shows how far a command line got: 2
// means it was refused as written, 1 means it was accepted and the run then failed on the missing
// tables or folder.
TEST(ExportUsage, OptionsAndTheirErrors) {
  testsupport::ScratchDir dir;
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{}, 2, "dbexport: no database name given\nTry 'dbexport --help'.\n"},
      {{"--x"}, 2, "dbexport: unknown option '--x'\nTry 'dbexport --help'.\n"},
      {{"DB", "-q"}, 2, "dbexport: unknown option '-q'\nTry 'dbexport --help'.\n"},
      {{"DB", "--format", "xml"}, 2, "dbexport: bad value for --format: 'xml'\nTry 'dbexport --help'.\n"},
      // Values in any letter case: past the options to the database.
      {{"DB", "--format=CSV"}, 1, "dbexport: no table of DB found (DB.dt, DB.not, DB.log, DB.rem)\n"},
      {{"DB", "--format", "JsonL", "--encoding", "CP437"}, 1,
       "dbexport: no table of DB found (DB.dt, DB.not, DB.log, DB.rem)\n"},
      {{"DB", "--encoding=CP4370"}, 2, "dbexport: bad value for --encoding: 'CP4370'\nTry 'dbexport --help'.\n"},
      {{"DB", "--encoding", "utf8"}, 2, "dbexport: bad value for --encoding: 'utf8'\nTry 'dbexport --help'.\n"},
      {{"DB", "--out="}, 2, "dbexport: bad value for --out: ''\nTry 'dbexport --help'.\n"},
      {{"DB", "--format"}, 2, "dbexport: option '--format' needs a value\nTry 'dbexport --help'.\n"},
      {{"A", "B"}, 2, "dbexport: unexpected argument 'B'\nTry 'dbexport --help'.\n"},
      {{"NONE"}, 1, "dbexport: no table of NONE found (NONE.dt, NONE.not, NONE.log, NONE.rem)\n"},
      {{"NONE", "--out", "missing"}, 1, "dbexport: missing: not a directory\n"},
      {{"--", "-x"}, 1, "dbexport: no table of -x found (-x.dt, -x.not, -x.log, -x.rem)\n"},
      {{"--", "-x", "--help"}, 2, "dbexport: unexpected argument '--help'\nTry 'dbexport --help'.\n"},
  };
  for (const auto& c : cases) {
    const Result r = runExport(c.args);
    std::string line;
    // The joined arguments only label a failed expectation, since many cases share the same code.
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  const Result help = runExport({"--help"});
  EXPECT_EQ(help.code, 0);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // leaves the rest of the help text free to change.
  EXPECT_EQ(help.out.rfind("Usage: dbexport NAME [--format csv|jsonl|sqlite] [--out PATH]", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  // Help comes before the database name is looked at.
  const Result helpFirst = runExport({"-h", "x"});
  EXPECT_EQ(helpFirst.code, 0);
  EXPECT_EQ(helpFirst.out, help.out);
  EXPECT_EQ(helpFirst.err, "");
  EXPECT_EQ(runExport({"--version"}).out, std::string("dbexport (contactdb) ") + CONTACTDB_EXPECTED_VERSION + "\n");
}

// Gives a test its own database and output folder. dir_ is a member, so it is constructed before
// SetUp makes files and destroyed only after the test has ended.
class ExportFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    makeCurrentDatabase(kDb);
    ASSERT_EQ(::mkdir("out", 0755), 0);
  }
  // Overwrites bytes in place and keeps the file's length, so a case damages only the field it
  // means to. A patch that would reach past the end is recorded as a failure and leaves the file
  // as it was; the assertion returns from this helper only, so the calling test goes on.
  void patch(const std::string& file, size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = testsupport::readFile(file);
    ASSERT_LE(at + bytes.size(), b.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
    testsupport::writeFile(file, b);
  }
  testsupport::ScratchDir dir_;
};

TEST_F(ExportFailure, ADamagedTableIsRefusedBeforeAnyOutput) {
  const std::string advice = "; run 'dbcheck SAMPLE' and then 'dbmend SAMPLE' before exporting\n";
  const struct {
    const char* file;
    size_t at;
    std::vector<uint8_t> bytes;
    std::string err;
  } cases[] = {
      // The modified mark (header offset 10) of a data file or of an index.
      {"SAMPLE.not", 10, {1, 0}, "dbexport: SAMPLE.not: not closed cleanly" + advice},
      {"SAMPLE.nx3", 10, {1, 0}, "dbexport: SAMPLE.nx3: not closed cleanly" + advice},
      {"SAMPLE.re0", 10, {1, 0}, "dbexport: SAMPLE.re0: not closed cleanly" + advice},
      // Key count (offset 16) of an index one short of the 60 notes.
      {"SAMPLE.nt0", 16, {59, 0, 0, 0}, "dbexport: SAMPLE.nt0: 59 keys for 60 records; run 'dbcheck SAMPLE'\n"},
      // Chain head (offset 20) past the last slot (30 reminders + the catalog).
      {"SAMPLE.rem", 20, {40, 0, 0, 0}, "dbexport: SAMPLE.rem: deletion chain broken at slot 40; run 'dbcheck SAMPLE'\n"},
      // Catalog record (record 1, at 198) with 11 indexes.
      {"SAMPLE.log", 198, {11, 0}, "dbexport: SAMPLE.log: catalog record names 11 indexes; run 'dbcheck SAMPLE'\n"},
  };
  for (const auto& c : cases) {
    // The undamaged bytes are kept to be written back below; otherwise the next case would meet
    // two faults and its expected message might not be the one given.
    const std::vector<uint8_t> good = testsupport::readFile(c.file);
    patch(c.file, c.at, c.bytes);
    const auto before = snapshot(".");
    for (const char* format : {"csv", "sqlite"}) {
      // CSV takes a folder and names its files itself, while SQLite takes the path of the one file
      // to make.
      const std::string out = std::string(format) == "csv" ? "out" : "out/x.db";
      const Result r = runExport({kDb, "--format", format, "--out", out});
      EXPECT_EQ(r.code, 1) << c.file << " " << format;
      EXPECT_EQ(r.err, c.err) << format;
      EXPECT_EQ(listDir("out"), std::vector<std::string>{}) << c.file << " " << format;
    }
    EXPECT_TRUE(snapshot(".") == before) << c.file;
    testsupport::writeFile(c.file, good);
  }
  // With the files restored the same database exports, so the refusals above came from the patches
  // and not from the fixture.
  EXPECT_EQ(runExport({kDb, "--out", "out"}).code, 0);
}

TEST_F(ExportFailure, AMissingTableIsLeftOutAndAMissingIndexRefused) {
  // Data file and index go together here. Removing just the index of a table that is present is
  // the refused case at the end of this test.
  ASSERT_EQ(::unlink("SAMPLE.rem"), 0);
  ASSERT_EQ(::unlink("SAMPLE.re0"), 0);
  Result r = runExport({kDb, "--out", "out"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(listDir("out"), (std::vector<std::string>{"SAMPLE-contacts.csv", "SAMPLE-letters_calls.csv",
                                                      "SAMPLE-notes.csv", "SAMPLE-tickler.csv"}));
  EXPECT_EQ(r.out.find("reminders"), std::string::npos) << r.out;

  // Without the contacts the links reference nothing, and the generation is
  // not known.
  ASSERT_EQ(::rename("SAMPLE.dt", "SAMPLE.dt.away"), 0);
  r = runExport({kDb, "--format", "sqlite", "--out", "out/x.db"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("SAMPLE: no contact table, generation not known\n", 0), 0u) << r.out;
  // The reminders are still gone, and tickler, which the CSV run above did write, disappears
  // together with the contact table.
  EXPECT_EQ(shell("sqlite3 out/x.db .tables"), "letters_calls  notes        \n");
  // foreign_key_check prints a row only for a violation, so the single "ok" is integrity_check's
  // answer and also shows that no link is broken.
  EXPECT_EQ(shell("sqlite3 out/x.db 'PRAGMA foreign_key_check' 'PRAGMA integrity_check'"), "ok\n");
  EXPECT_EQ(shell("sqlite3 out/x.db .schema").find("REFERENCES"), std::string::npos);
  ASSERT_EQ(::rename("SAMPLE.dt.away", "SAMPLE.dt"), 0);

  // The folder still holds the files of the two successful exports, which would hide whether the
  // refused run wrote something.
  std::filesystem::remove_all("out");
  ASSERT_EQ(::mkdir("out", 0755), 0);
  ASSERT_EQ(::unlink("SAMPLE.nt0"), 0);
  r = runExport({kDb, "--out", "out"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "dbexport: SAMPLE.nt0: does not exist; run 'dbcheck SAMPLE'\n");
  EXPECT_EQ(listDir("out"), std::vector<std::string>{});
}

TEST_F(ExportFailure, AnOutputThatCannotBeMadeNamesThePath) {
  // One ordinary file serves twice: as the output folder itself, and as the parent of an output
  // path. The first is reported in the exporter's own lower-case words, the second with the
  // system's error text.
  testsupport::writeFile("plain", {'x'});
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{kDb, "--out", "plain"}, "dbexport: plain: not a directory\n"},
      {{kDb, "--format", "jsonl", "--out", "nowhere"}, "dbexport: nowhere: not a directory\n"},
      {{kDb, "--format", "sqlite", "--out", "nowhere/x.db"}, "dbexport: nowhere/x.db: No such file or directory\n"},
      {{kDb, "--format", "sqlite", "--out", "plain/x.db"}, "dbexport: plain/x.db: Not a directory\n"},
  };
  for (const auto& c : cases) {
    const Result r = runExport(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(testsupport::readFile("plain"), std::vector<uint8_t>{'x'});
}

TEST_F(ExportFailure, AnOutputIsNeverAFileOfTheDatabase) {
  // Neither link can be recognised by its name: the hard link shares the index's inode, and the
  // symbolic link bears the name of the contacts output but leads to the notes. The messages must
  // name the file reached, so the third case reports SAMPLE.not although contacts were to be
  // written.
  ASSERT_EQ(::link("SAMPLE.nx2", "out/other-name"), 0);
  ASSERT_EQ(::symlink("../SAMPLE.not", "out/SAMPLE-contacts.csv"), 0);
  const auto before = snapshot(".");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{kDb, "--format", "sqlite", "--out", "SAMPLE.dt"}, "dbexport: SAMPLE.dt: is SAMPLE.dt, a file of the database\n"},
      {{kDb, "--format", "sqlite", "--out", "out/other-name"},
       "dbexport: out/other-name: is SAMPLE.nx2, a file of the database\n"},
      {{kDb, "--out", "out"}, "dbexport: out/SAMPLE-contacts.csv: is SAMPLE.not, a file of the database\n"},
  };
  for (const auto& c : cases) {
    const Result r = runExport(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(snapshot(".") == before);
  // Both links are still in place, so no output was renamed over them and no temporary file was
  // left beside them.
  EXPECT_EQ(listDir("out"), (std::vector<std::string>{"SAMPLE-contacts.csv", "other-name"}));
}

TEST_F(ExportFailure, RecordsOfAnotherSizeOrACutRecordAreRefused) {
  // A contact table of neither generation, and notes of another size.
  const isam::KeyDef keys[] = {{0, 4, 4}, {-1, 0, 0}};
  // The extensions are globals that btCreate takes its file names from, so they have to be set
  // before each call and are set back to the contacts' pair afterwards.
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  ASSERT_EQ(isam::btCreate("ODD", 1000, keys, 1), 1);
  isam::btDataExt = ".not";
  isam::btIndexExt = ".nt";
  ASSERT_EQ(isam::btCreate("ODD", 200, keys, 1), 1);
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  // Both bad tables are reported by one run: the check goes on to the notes after it has refused
  // the contacts.
  Result r = runExport({"ODD", "--out", "out"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "dbexport: ODD.dt: contact records of 1000 bytes belong to neither generation (1825 or 1228)\n"
            "dbexport: ODD.not: records of 200 bytes, not those of a notes table of this generation\n");
  // A last record cut short.
  std::vector<uint8_t> notes = testsupport::readFile("SAMPLE.not");
  // One byte more than a whole number of records is enough; it is the "1 bytes" of the message.
  notes.push_back(0);
  testsupport::writeFile("SAMPLE.not", notes);
  r = runExport({kDb, "--out", "out"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "dbexport: SAMPLE.not: a partial record at the end (1 bytes); run 'dbcheck SAMPLE'\n");
  EXPECT_EQ(listDir("out"), std::vector<std::string>{});
}

TEST_F(ExportFailure, AWriteThatFailsHalfWayLeavesNoOutputFile) {
  // Files may grow to 4096 bytes: the contacts table is larger in every format.
  const struct {
    const char* format;
    const char* out;
    const char* err;
  } cases[] = {
      {"csv", "out", "dbexport: out/SAMPLE-contacts.csv: File too large\n"},
      {"jsonl", "out", "dbexport: out/SAMPLE-contacts.jsonl: File too large\n"},
      {"sqlite", "out/x.db", "dbexport: out/x.db: disk I/O error\n"},
  };
  for (const auto& [format, out, err] : cases) {
    const auto before = snapshot(".");
    // With true as the last argument a write past 4096 bytes fails and the exporter lives to
    // report it and clean up. The killed export at the end of this file uses the same limit with
    // false, and there SIGXFSZ ends the process.
    const Result r = runExport({kDb, "--format", format, "--out", out}, 4096, true);
    EXPECT_EQ(r.code, 1) << format;
    EXPECT_EQ(r.err, err) << format;
    // An empty folder means that the temporary files are gone too, not just that no final name
    // appeared.
    EXPECT_EQ(listDir("out"), std::vector<std::string>{}) << format;
    EXPECT_TRUE(snapshot(".") == before) << format;
  }
}

// The commit or the close of the finished SQLite file fails: the export
// fails with the cause and leaves no output file.
bool isOutputTemp(int fd) { return testsupport::fileNameOf(fd).rfind("x.db.", 0) == 0; }
// Only descriptors whose file name begins with "x.db." are failed, which with its trailing dot
// fits the temporary name and not x.db itself. Others get the real fsync, so the error can come
// only from the output.
int failOutputSync(int fd) {
  if (!isOutputTemp(fd)) return ::fsync(fd);
  errno = EIO;
  return -1;
}
int failOutputClose(int fd) {
  // The name must be looked up before the close, because afterwards the descriptor no longer
  // refers to a file. The output is really closed even though failure is reported, so no
  // descriptor is left open.
  const bool output = isOutputTemp(fd);
  const int rc = ::close(fd);
  if (!output) return rc;
  errno = EIO;
  return -1;
}

TEST_F(ExportFailure, AFailedCommitOrCloseOfTheSqliteFileLeavesNoOutputFile) {
  const struct {
    const char* what;
    void (*setup)();
  } cases[] = {
      {"commit", [] { isam::sysio::syncHook = failOutputSync; }},
      {"close", [] { isam::sysio::closeHook = failOutputClose; }},
  };
  for (const auto& c : cases) {
    const auto before = snapshot(".");
    // The size limit is 0 and the read hook null, so the hook installed by the setup is the only
    // fault; its EIO gives the "Input/output error" expected below.
    const Result r = runExport({kDb, "--format", "sqlite", "--out", "out/x.db"}, 0, true, nullptr, c.setup);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.err, "dbexport: out/x.db: Input/output error\n") << c.what;
    EXPECT_EQ(listDir("out"), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(snapshot(".") == before) << c.what;
  }
}

// True when fd is open on the file of that name.
bool isFile(int fd, const char* name) {
  // Device and inode are compared because a read hook is given only a descriptor. If either call
  // fails the answer is false, and the hook then passes the read through.
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The scan of the notes (reads of more than one record) fails.
ssize_t failNotesScan(int fd, void* buf, size_t n, off_t off) {
  // 259 is the size of one note record, so a read of a single record, such as the catalog in
  // record 1, still succeeds. The 60 notes follow it, hence "records 2 to 61" in the expected
  // message.
  if (n > 259 && isFile(fd, "SAMPLE.not")) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, n, off);
}

// While the contacts are scanned, another program opens and closes the
// contacts' index 2, which changes the open count (offset 194) in its header.
ssize_t touchIndexDuringScan(int fd, void* buf, size_t n, off_t off) {
  // 1825 is the contact record size of one generation, so single-record reads do not trigger the
  // change. The index is altered before the contacts' bytes are returned, and a repeated call
  // writes the same value again.
  if (n > 1825 && isFile(fd, "SAMPLE.dt")) {
    const int w = ::open("SAMPLE.nx2", O_WRONLY);
    const uint8_t count = 0x7F;
    // If the index could not be changed the export would rightly succeed and the case would test
    // nothing, so the process is ended at once.
    if (w < 0 || ::pwrite(w, &count, 1, 194) != 1) std::abort();
    ::close(w);
  }
  return ::pread(fd, buf, n, off);
}

TEST_F(ExportFailure, AReadThatFailsOrAChangeWhileReadingLeavesNoOutputFile) {
  const struct {
    isam::sysio::ReadHook hook;
    const char* err;
  } cases[] = {
      {failNotesScan, "dbexport: SAMPLE.not: records 2 to 61 cannot be read\n"},
      {touchIndexDuringScan, "dbexport: SAMPLE.nx2: changed while it was being exported; export again\n"},
  };
  // Read before the loop because the second hook really alters this index on disk. That is also
  // why this test compares no snapshots: the database does change, though not by the exporter.
  const std::vector<uint8_t> index = testsupport::readFile("SAMPLE.nx2");
  for (const auto& c : cases) {
    for (const char* format : {"csv", "sqlite"}) {
      const std::string out = std::string(format) == "sqlite" ? "out/x.db" : "out";
      const Result r = runExport({kDb, "--format", format, "--out", out}, 0, true, c.hook);
      EXPECT_EQ(r.code, 1) << format;
      EXPECT_EQ(r.err, c.err) << format;
      EXPECT_EQ(listDir("out"), std::vector<std::string>{}) << format;
      // Put back after each run, so that the next one starts from the old open count and sees the
      // change happen while it reads.
      testsupport::writeFile("SAMPLE.nx2", index);
    }
  }
  EXPECT_EQ(runExport({kDb, "--out", "out"}).code, 0);
}

// A slot that carries the deletion marker but is not on the chain is no
// record: the marker bytes would be exported as a contact number.
TEST_F(ExportFailure, AMarkedSlotOffTheChainIsRefused) {
  const struct {
    const char* file;
    int slot;
    int recordSize;
  } cases[] = {
      {"SAMPLE.not", 5, 259},
      {"SAMPLE.not", 61, 259},  // the last slot
      {"SAMPLE.rem", 2, 72},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> good = testsupport::readFile(c.file);
    // Slots count from 1 after the 198 header bytes. Slot 5 of the notes starts at 198 + 4 * 259 =
    // 1234, and slot 61, the last of the catalog plus 60 notes, at 198 + 60 * 259 = 15738. Only
    // the marker is written; the chain in the header is not touched, which makes the two disagree.
    patch(c.file, 198 + size_t(c.slot - 1) * size_t(c.recordSize), {0x1B, 'd', 'e', 'l', 0x1B});
    const auto before = snapshot(".");
    for (const char* format : {"csv", "jsonl", "sqlite"}) {
      const std::string out = std::string(format) == "sqlite" ? "out/x.db" : "out";
      const Result r = runExport({kDb, "--format", format, "--out", out});
      EXPECT_EQ(r.code, 1) << c.file << " " << format;
      EXPECT_EQ(r.err, std::string("dbexport: ") + c.file + ": slot " + std::to_string(c.slot) +
                           " is marked free but not on the deletion chain\n")
          << c.file << " " << format;
      EXPECT_EQ(listDir("out"), std::vector<std::string>{}) << c.file << " " << format;
    }
    EXPECT_TRUE(snapshot(".") == before) << c.file;
    testsupport::writeFile(c.file, good);
  }
  EXPECT_EQ(runExport({kDb, "--out", "out"}).code, 0);
}

TEST_F(ExportFailure, AnExportKilledHalfWayLeavesOnlyTemporaryNames) {
  for (const char* format : {"csv", "sqlite"}) {
    const std::string out = std::string(format) == "sqlite" ? "out/x.db" : "out";
    const Result r = runExport({kDb, "--format", format, "--out", out}, 4096, false);
    // 128 plus the signal number stands for a process ended by that signal, so it had no chance to
    // remove its files.
    EXPECT_EQ(r.code, 128 + SIGXFSZ) << format;
    const std::vector<std::string> left = listDir("out");
    // Something must be left, or the kill came before any output and the check of the names would
    // pass without testing anything.
    EXPECT_FALSE(left.empty()) << format;
    for (const std::string& name : left) {
      EXPECT_TRUE(endsWith(name, ".part")) << name;
      // Cleared so that the SQLite run's list holds only its own leftovers.
      std::filesystem::remove("out/" + name);
    }
  }
}

}  // namespace
