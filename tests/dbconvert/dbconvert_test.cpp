// dbconvert_test.cpp — the whole conversion in one command: the same files
// as the four stages run by hand, the right counts, the progress lines, the
// command line, and every failure ending in exit 1 with the old database
// byte for byte as it was and no temporary file left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "dbconvert_support.h"
#include "isam/sysio.h"
#include "test_support.h"
#include "dbconvert/dbconvert.h"
#include "dbconvert/install.h"

namespace dbconvert_test {
namespace {

namespace fs = std::filesystem;

// ---- the files decoded by hand: header, slots, deletion markers ----

constexpr size_t kHeader = 198;

// Record numbers of the records in use of a data file (slot 1, the
// catalog, left out).
std::vector<uint32_t> liveRecords(const std::vector<uint8_t>& file) {
  std::vector<uint32_t> live;
  const size_t slot = testsupport::le16(file, 6);
  for (size_t n = 2; kHeader + n * slot <= file.size(); ++n) {
    const uint8_t* p = file.data() + kHeader + (n - 1) * slot;
    const bool freed = p[0] == 0x1B && p[1] == 'd' && p[2] == 'e' && p[3] == 'l' && p[4] == 0x1B;
    if (!freed) live.push_back(uint32_t(n));
  }
  return live;
}

// Records of a notes or letters & calls file whose contact (the 32-bit
// link at offset 0) is not a live record of the contacts file.
int32_t droppedFrom(const std::vector<uint8_t>& table, const std::vector<uint8_t>& contacts) {
  const std::vector<uint32_t> c = liveRecords(contacts);
  const std::set<uint32_t> live(c.begin(), c.end());
  const size_t slot = testsupport::le16(table, 6);
  int32_t dropped = 0;
  for (uint32_t n : liveRecords(table)) {
    if (live.count(testsupport::le32(table, kHeader + (n - 1) * slot)) == 0) ++dropped;
  }
  return dropped;
}

// The numbers of a row of the summary table ("notes  70  65  5").
std::vector<long> rowOf(const std::string& out, const std::string& title) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, title.size(), title) != 0 || line.size() < 16 || line[title.size()] != ' ') continue;
    std::istringstream nums(line.substr(16));
    std::vector<long> v;
    std::string f;
    while (nums >> f) v.push_back(f == "-" ? -1 : std::stol(f));
    return v;
  }
  return {};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the conversion ----

TEST(Dbconvert, LeavesTheFilesOfTheStagesRunByHandAndCountsRight) {
  const Files old = filesOf(oldFixture());
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  const Outcome r = runDbconvert(dir, {kName});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const Files after = filesOf(dir);
  const Files byHand = withPrefix(filesOf(byHandFixture()), kTemp);
  const Files made = withPrefix(after, kTemp);
  ASSERT_EQ(made.size(), 15u);  // header, 4 data files, 9 index files, lookup file
  ASSERT_EQ(byHand.size(), made.size());
  for (const auto& [name, bytes] : byHand) {
    ASSERT_TRUE(made.count(name)) << name;
    EXPECT_TRUE(made.at(name) == bytes) << name << " differs from the stages' own";
  }
  // The old database is as it was, headers included.
  for (const auto& [name, bytes] : old) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";

  // The counts, decoded from the files.
  const auto& dt = old.at("CONTACT.dt");
  const int32_t contacts = int32_t(liveRecords(dt).size());
  const int32_t notes = int32_t(liveRecords(old.at("CONTACT.not")).size());
  const int32_t logs = int32_t(liveRecords(old.at("CONTACT.log")).size());
  const int32_t notesDropped = droppedFrom(old.at("CONTACT.not"), dt);
  const int32_t logsDropped = droppedFrom(old.at("CONTACT.log"), dt);
  const int32_t reminders = int32_t(liveRecords(byHand.at("{x}{x}xx.rem")).size());
  ASSERT_EQ(contacts, 35);  // 40 made, 5 deleted
  ASSERT_GT(notesDropped, 0);
  ASSERT_GT(logsDropped, 0);
  EXPECT_EQ(rowOf(r.out, "contacts"), (std::vector<long>{contacts, contacts, 0}));
  EXPECT_EQ(rowOf(r.out, "notes"), (std::vector<long>{notes, notes - notesDropped, notesDropped}));
  EXPECT_EQ(rowOf(r.out, "letters & calls"), (std::vector<long>{logs, logs - logsDropped, logsDropped}));
  // One reminder per used tickler slot; nothing dropped.
  EXPECT_EQ(rowOf(r.out, "reminders"), (std::vector<long>{reminders, reminders, -1}));
  EXPECT_TRUE(contains(r.out, "lookup file: each old contact once: yes")) << r.out;
  EXPECT_TRUE(contains(r.out, "every table: after = before - dropped: yes")) << r.out;

  // The stages' own messages, then one line per stage: mig2 walks the
  // contacts twice, mig3 and mig4 their table and then the contacts.
  for (const char* m : {"Creating new temporary database\n", "Transferring contact information\n",
                        "Transferring notes\n", "Patching up letters & calls\n"})
    EXPECT_TRUE(contains(r.err, m)) << m << "\n" << r.err;
  const struct {
    const char* stage;
    long records;
  } lines[] = {{"mig1", 0}, {"mig2", 2L * contacts}, {"mig3", long(notes) + contacts}, {"mig4", long(logs) + contacts}};
  for (const auto& l : lines) {
    char want[64];
    std::snprintf(want, sizeof want, "\n%s: %ld records in ", l.stage, l.records);
    EXPECT_TRUE(contains("\n" + r.err, want)) << want << "\n" << r.err;
  }
  EXPECT_FALSE(contains(r.err, "\r")) << "a stage's own counter came through";
}

TEST(Dbconvert, QuietKeepsTheMessagesWithoutProgress) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  const Outcome r = runDbconvert(dir, {"-q", kName});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "Transferring notes\n")) << r.err;
  EXPECT_FALSE(contains(r.err, " records in ")) << r.err;
  EXPECT_FALSE(contains(r.err, "\r")) << r.err;
  EXPECT_TRUE(contains(r.out, "every table: after = before - dropped: yes")) << r.out;
}

TEST(Dbconvert, WorksInTheDirectoryOfTheName) {
  const std::string dir = freshDir();
  const std::string elsewhere = freshDir();
  copyFiles(oldFixture(), dir);
  const Outcome r = runDbconvert(elsewhere, {dir + "/" + kName});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(withPrefix(filesOf(dir), kTemp).size(), 15u);
  EXPECT_TRUE(filesOf(elsewhere).empty());
}

TEST(Dbconvert, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // a part of standard output
    const char* err;  // a part of standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: dbconvert [-q] [--install [--backup DIR]] NAME\n", ""},
      {{"-h"}, 0, "Usage: dbconvert", ""},
      {{"--version"}, 0, "dbconvert (contactdb) " CONTACTDB_EXPECTED_VERSION "\n", ""},
      {{}, 2, "", "dbconvert: no database name given\nTry 'dbconvert --help'.\n"},
      {{"--fast", kName}, 2, "", "dbconvert: unknown option '--fast'\nTry 'dbconvert --help'.\n"},
      {{kName, "OTHER"}, 2, "", "dbconvert: unexpected argument 'OTHER'\n"},
      {{"--backup", "B", kName}, 2, "", "dbconvert: --backup goes with --install\n"},
      {{"--install", kName, "--backup"}, 2, "", "dbconvert: option '--backup' needs a folder\n"},
      {{"{x}{x}xx"}, 2, "", "dbconvert: bad database name: '{x}{x}xx' is the name the conversion writes\n"},
      {{"sub/"}, 2, "", "dbconvert: bad database name: 'sub/'"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    const Outcome r = runDbconvert(dir, c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, c.exitCode) << shown << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << shown << "\n" << r.out;
    EXPECT_TRUE(contains(r.err, c.err)) << shown << "\n" << r.err;
    EXPECT_TRUE(filesOf(dir).empty()) << shown;
  }
}

// ---- failures ----

// After a failed run: exit 1, the old files as they were, and of the
// temporary files only those that were there before.
void expectUntouched(const Outcome& r, const std::string& dir, const Files& before, const std::string& what) {
  EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.out << r.err;
  const Files after = filesOf(dir);
  for (const auto& [name, bytes] : before) {
    ASSERT_TRUE(after.count(name)) << what << ": " << name << " is gone";
    EXPECT_TRUE(after.at(name) == bytes) << what << ": " << name << " changed";
  }
  for (const auto& [name, bytes] : after) EXPECT_TRUE(before.count(name)) << what << ": " << name << " left behind";
}

TEST(DbconvertFailure, StaleTemporaryFilesAreNamedAndLeftAlone) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  testsupport::writeFile(dir + "/{x}{x}xx.nt0", {1, 2, 3});
  const Files before = filesOf(dir);
  const Outcome r = runDbconvert(dir, {"--install", kName});
  expectUntouched(r, dir, before, "stale file");
  EXPECT_TRUE(contains(r.err, "{x}{x}xx.nt0")) << r.err;
  EXPECT_TRUE(contains(r.err, "Move them away or delete them")) << r.err;
}

TEST(DbconvertFailure, DamagedOldDatabaseStopsBeforeAnyWrite) {
  const struct {
    const char* file;
    size_t at;      // byte to change
    const char* advice;
  } cases[] = {
      // The root page of index 2 of the contacts: its entry count.
      {"CONTACT.nx2", kHeader + 0, "run dbmend CONTACT"},
      // The key count in the header of the letters & calls index, which
      // dbmend does not rebuild.
      {"CONTACT.lo0", 16, "restore from a backup"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    std::vector<uint8_t> bytes = testsupport::readFile(dir + "/" + c.file);
    ASSERT_GT(bytes.size(), c.at);
    bytes[c.at] ^= 0x5A;
    testsupport::writeFile(dir + "/" + c.file, bytes);
    const Files before = filesOf(dir);
    const Outcome r = runDbconvert(dir, {kName});
    expectUntouched(r, dir, before, c.file);
    EXPECT_TRUE(contains(r.err, c.file)) << r.err;
    EXPECT_TRUE(contains(r.err, c.advice)) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was written")) << r.err;
  }
}

TEST(DbconvertFailure, MissingLettersAndCallsTableStopsBeforeAnyWrite) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  fs::remove(dir + "/CONTACT.log");
  fs::remove(dir + "/CONTACT.lo0");
  const Files before = filesOf(dir);
  const Outcome r = runDbconvert(dir, {kName});
  expectUntouched(r, dir, before, "no letters & calls");
  EXPECT_TRUE(contains(r.err, "missing CONTACT.log")) << r.err;
}

// Kills a stage process (not dbconvert's own) at its 36th write: mig1
// writes fewer (31), so mig2 (39) is the one.
pid_t dbconvertPid = 0;
int stageWrites = 0;
ssize_t killStageAtWrite(int fd, const void* buf, size_t n, off_t off) {
  if (::getpid() != dbconvertPid && ++stageWrites == 36) ::raise(SIGKILL);
  return ::pwrite(fd, buf, n, off);
}

TEST(DbconvertFailure, AStageKilledBySignalRemovesWhatTheRunMade) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  const Outcome r = runDbconvert(dir, {kName}, [] {
    dbconvertPid = ::getpid();
    isam::sysio::writeHook = killStageAtWrite;
  });
  expectUntouched(r, dir, filesOf(oldFixture()), "killed stage");
  EXPECT_TRUE(contains(r.err, "dbconvert: mig2 was stopped by signal 9")) << r.err;
}

TEST(DbconvertFailure, FullDiskAtEachStageRemovesWhatTheRunMade) {
  const Files before = filesOf(oldFixture());
  const std::string whole = freshDir();
  copyFiles(oldFixture(), whole);
  setDiskBudget(-1);
  const Outcome counted = runDbconvert(whole, {kName}, useDiskBudget);
  ASSERT_EQ(counted.exitCode, 0) << counted.err;
  const int64_t total = diskBytesUsed();
  ASSERT_GT(total, 100000);

  std::set<std::string> failedStages;
  // The run's journal takes its first records before the stages begin.
  const int64_t journal = int64_t(std::strlen("dbconvert install 1\ndatabase\tCONTACT\n"));
  std::vector<int64_t> budgets{0, journal - 1, journal + 197, journal + 198, journal + 199, 6000, total - 1};
  for (int i = 1; i <= 24; ++i) budgets.push_back(total * i / 25);
  for (int64_t b : budgets) {
    const std::string what = "room for " + std::to_string(b) + " bytes";
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    setDiskBudget(b);
    const Outcome r = runDbconvert(dir, {kName}, useDiskBudget);
    ASSERT_TRUE(diskFilled()) << what;
    ASSERT_EQ(r.signal, 0) << what;
    expectUntouched(r, dir, before, what);
    for (const char* stage : {"mig1", "mig2", "mig3", "mig4"}) {
      if (contains(r.err, std::string("dbconvert: ") + stage + " failed")) failedStages.insert(stage);
    }
    if (b < journal)
      EXPECT_TRUE(contains(r.err, "dbconvert: cannot write {x}{x}xx.jnl: No space left on device\n"
                                  "dbconvert: nothing was written; CONTACT is unchanged.\n"))
          << what << "\n" << r.err;
    else
      EXPECT_TRUE(contains(r.err, "are removed and CONTACT is unchanged")) << what << "\n" << r.err;
  }
  // The budgets reached every stage.
  EXPECT_EQ(failedStages, (std::set<std::string>{"mig1", "mig2", "mig3", "mig4"}));
}

}  // namespace
}  // namespace dbconvert_test

namespace dbconvert_test {
namespace {

// ---- the progress bar on a terminal ----

// Slows every write of the stages, 1.5 ms for each 512 bytes begun (the
// stages write adjacent records together), so that the bar is drawn
// several times.
ssize_t slowWrite(int fd, const void* buf, size_t n, off_t off) {
  ::usleep(useconds_t(1500 * ((n + 511) / 512)));
  return ::pwrite(fd, buf, n, off);
}

// Runs dbconvert with standard error on a terminal (a pseudo-terminal
// whose other side this process reads); what the terminal showed.
std::string onTerminal(const std::string& dir, std::string& out, int& exitCode) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "";
  const std::string slave = ::ptsname(master);
  char outName[] = "/tmp/dbconvert-out-XXXXXX";
  const int outFd = ::mkstemp(outName);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ::dup2(tty, 2);
    ::dup2(outFd, 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    isam::sysio::writeHook = slowWrite;
    const char* argv[] = {"dbconvert", kName, nullptr};
    const int rc = dbconvert::dbconvertMain(2, argv);
    std::fflush(nullptr);
    ::_exit(rc);
  }
  std::string shown;
  char buf[4096];
  while (true) {
    const ssize_t r = ::read(master, buf, sizeof buf);  // EIO once the child is gone
    if (r <= 0) break;
    shown.append(buf, size_t(r));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(outFd);
  const std::vector<uint8_t> o = testsupport::readFile(outName);
  out.assign(o.begin(), o.end());
  ::unlink(outName);
  // The terminal ends each line with a carriage return and a line feed.
  std::string lines;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n') continue;
    lines += shown[i];
  }
  return lines;
}

TEST(DbconvertProgress, OneBarPerStageOnATerminalClearedBeforeEachMessage) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  std::string out;
  int exitCode = -1;
  const std::string shown = onTerminal(dir, out, exitCode);
  ASSERT_EQ(exitCode, 0) << shown;
  EXPECT_TRUE(contains(out, "every table: after = before - dropped: yes")) << out;
  // Each frame: "\r" + "migN [" + 30 marks + "] D of T R/s M:SS left",
  // padded to 80 characters; T is the stage's records (35 contacts, 70
  // notes, 70 letters & calls: 70, 105, 105) and D grows.
  std::map<std::string, std::vector<long>> done;
  size_t at = 0;
  while ((at = shown.find("\rmig", at)) != std::string::npos) {
    const std::string frame = shown.substr(at + 1, 80);
    at += 1;
    if (frame.size() < 6 || frame[4] != ' ' || frame[5] != '[') continue;
    char stage[8] = {};
    char marks[40] = {};
    char left[16] = {};
    long d = 0, t = 0, rate = 0;
    const int got =
        std::sscanf(frame.c_str(), "%4s [%30[#-]] %ld of %ld %ld/s %15s left", stage, marks, &d, &t, &rate, left);
    ASSERT_EQ(got, 6) << "frame: '" << frame << "'";
    // Time left: minutes and seconds, or "-:--" before a rate is known.
    long minutes = 0, seconds = 0;
    const bool known = std::sscanf(left, "%ld:%2ld", &minutes, &seconds) == 2 && seconds < 60;
    EXPECT_TRUE(known || (std::string(left) == "-:--" && rate == 0)) << frame;
    EXPECT_EQ(std::strlen(marks), 30u) << frame;
    const long want = std::string(stage) == "mig2" ? 70 : 105;
    EXPECT_EQ(t, want) << frame;
    EXPECT_LE(d, t) << frame;
    EXPECT_EQ(long(std::count(marks, marks + 30, '#')), d * 30 / t) << frame;
    done[stage].push_back(d);
  }
  // The bar is drawn every tenth of a second: a stage over the small fixture
  // may be over after its first frame.
  for (const char* stage : {"mig2", "mig3", "mig4"}) {
    ASSERT_GE(done[stage].size(), 1u) << stage << "\n" << shown;
    EXPECT_TRUE(std::is_sorted(done[stage].begin(), done[stage].end())) << stage;
  }
  // A message after a bar starts on a cleared line: a carriage return, 79
  // blanks and another carriage return come before it.
  const std::string cleared = "\r" + std::string(79, ' ') + "\r";
  for (const char* m : {"Patching up notes\n", "Transferring letters & calls\n", "mig3: 105 records in "}) {
    const size_t p = shown.find(m);
    ASSERT_NE(p, std::string::npos) << m;
    const bool fresh = p == 0 || shown[p - 1] == '\n' || (p >= cleared.size() && shown.compare(p - cleared.size(), cleared.size(), cleared) == 0);
    EXPECT_TRUE(fresh) << m << " glued to what came before";
  }
}

}  // namespace
// ---- dbconvert's own failures: each a failure, named, nothing installed ----

// The path a descriptor of this process names ("" if none).
std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : "";
}

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The journal is made unnamed and linked later, so that its descriptor's
// path never names it: it is told by its file.
bool isJournal(int fd) {
  struct stat open{}, named{};
  return ::fstat(fd, &open) == 0 && ::stat("{x}{x}xx.jnl", &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// The old header of CONTACT.nx0, which only the put-back writes again (an
// open's close writes the bookkeeping of that open).
std::vector<uint8_t> oldIndexHeader;
ssize_t failPutBack(int fd, const void* buf, size_t n, off_t off) {
  if (off == 0 && n == oldIndexHeader.size() && std::memcmp(buf, oldIndexHeader.data(), n) == 0 &&
      endsWith(pathOf(fd), "/CONTACT.nx0")) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

TEST(DbconvertFailure, AFailedHeaderPutBackFailsTheRunAndInstallsNothing) {
  const Files old = filesOf(oldFixture());
  oldIndexHeader.assign(old.at("CONTACT.nx0").begin(), old.at("CONTACT.nx0").begin() + 198);
  for (bool install : {false, true}) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    std::vector<std::string> args{kName};
    if (install) args.insert(args.begin(), "--install");
    const Outcome r = runDbconvert(dir, args, [] { isam::sysio::writeHook = failPutBack; });
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "dbconvert: cannot put back the header of CONTACT.nx0: Input/output error\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "CONTACT is unchanged")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing is installed")) << r.err;
    EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty());
    EXPECT_FALSE(fs::exists(dir + "/" + kBackup));
    // Every other old file is as it was.
    Files now = filesOf(dir);
    Files want = old;
    now.erase("CONTACT.nx0");
    want.erase("CONTACT.nx0");
    EXPECT_TRUE(now == want);
  }
}

// Another program changes an old file while the stages read it: a byte of
// a record, of an index page, or of the header file.
struct Change {
  const char* file;
  off_t at;
};
Change change;
pid_t dbconvertProcess = 0;
// Shared by the stages of a run: the change is made once.
std::atomic<bool>* changeMade = &makeShared<std::atomic<bool>>();
ssize_t changeOldFileInAStage(int fd, const void* buf, size_t n, off_t off) {
  if (::getpid() != dbconvertProcess && !changeMade->exchange(true)) {
    const int other = ::open(change.file, O_RDWR);
    uint8_t b = 0;
    if (other >= 0 && ::pread(other, &b, 1, change.at) == 1) {
      b ^= 0x55;
      if (::pwrite(other, &b, 1, change.at) != 1) std::abort();
    }
    ::close(other);
  }
  return ::pwrite(fd, buf, n, off);
}

TEST(DbconvertFailure, AnOldFileChangedWhileOnlyReadFailsTheRunAndInstallsNothing) {
  const Change cases[] = {
      {"CONTACT.not", 198 + 40},   // a byte of the first note
      {"CONTACT.nx0", 198 + 10},   // a byte of an index page
      {"CONTACT.dt", 198 + 2 * 1228 + 5},  // a byte of a contact (slot 3)
      {"CONTACT.hdr", 100},        // the header file, only read
  };
  for (const Change& c : cases) {
    for (bool install : {false, true}) {
      const std::string what = std::string(c.file) + (install ? " --install" : "");
      const std::string dir = freshDir();
      copyFiles(oldFixture(), dir);
      std::vector<std::string> args{kName};
      if (install) args.insert(args.begin(), "--install");
      changeMade->store(false);
      const Outcome r = runDbconvert(dir, args, [c] {
        change = c;
        dbconvertProcess = ::getpid();
        isam::sysio::writeHook = changeOldFileInAStage;
      });
      EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.out << r.err;
      EXPECT_TRUE(contains(r.err, std::string("dbconvert: ") + c.file + " was changed while it was only to be read\n"))
          << what << "\n" << r.err;
      EXPECT_TRUE(contains(r.err, "nothing is installed")) << what << "\n" << r.err;
      EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty()) << what;
      EXPECT_FALSE(fs::exists(dir + "/" + kBackup)) << what;
      // The changed file is left as the other program made it.
      EXPECT_FALSE(testsupport::readFile(dir + "/" + c.file) == oldFiles().at(c.file)) << what;
    }
  }
}

// The lock another program meets on CONTACT.nx0 while its header is put
// back (-1: not put back).
std::atomic<int>* lockAtPutBack = &makeShared<std::atomic<int>>();
ssize_t seeLockAtPutBack(int fd, const void* buf, size_t n, off_t off) {
  if (::getpid() == dbconvertProcess && off == 0 && n == oldIndexHeader.size() &&
      std::memcmp(buf, oldIndexHeader.data(), n) == 0 && endsWith(pathOf(fd), "/CONTACT.nx0"))
    lockAtPutBack->store(testsupport::lockSeen("CONTACT.nx0", false));
  return ::pwrite(fd, buf, n, off);
}

TEST(DbconvertFailure, AHeaderIsPutBackUnderTheFilesLock) {
  const Files old = filesOf(oldFixture());
  oldIndexHeader.assign(old.at("CONTACT.nx0").begin(), old.at("CONTACT.nx0").begin() + 198);
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  lockAtPutBack->store(-1);
  const Outcome r = runDbconvert(dir, {kName}, [] {
    dbconvertProcess = ::getpid();
    isam::sysio::writeHook = seeLockAtPutBack;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(lockAtPutBack->load(), F_WRLCK) << "-1: not put back; " << F_UNLCK << ": put back unlocked";
  EXPECT_TRUE(databaseFilesIn(dir) == old);
}

// While the last stage writes the new letters & calls, another program
// spoils the lookup file that only the count reads after it: cuts it inside
// its count, or holds it locked (a process of its own, which outlives the
// stage by a few seconds).
bool lookupHeld = false;
ssize_t spoilLookupInTheLastStage(int fd, const void* buf, size_t n, off_t off) {
  // mig1 makes the empty table before the lookup file exists.
  if (::getpid() != dbconvertProcess && endsWith(pathOf(fd), "/{x}{x}xx.log") &&
      ::access("{x}{x}xx.xxx", F_OK) == 0 && !changeMade->exchange(true)) {
    if (!lookupHeld) {
      if (::truncate("{x}{x}xx.xxx", 1) != 0) std::abort();
    } else {
      const int other = ::open("{x}{x}xx.xxx", O_RDWR);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (other < 0 || ::fcntl(other, F_OFD_SETLK, &l) != 0) std::abort();
      if (::fork() == 0) {
        // Only the lookup file: the stage's own files stay the stage's.
        for (int d = 0; d < 1024; ++d)
          if (d != other) ::close(d);
        ::sleep(4);
        ::_exit(0);
      }
      ::close(other);
    }
  }
  return ::pwrite(fd, buf, n, off);
}

TEST(DbconvertFailure, ACountThatCannotBeTakenIsNamedWithItsFileAndCause) {
  const struct {
    bool held;
    const char* message;
  } cases[] = {
      {false, "dbconvert: {x}{x}xx.xxx: the file is cut inside its count (1 byte)\n"},
      {true, "dbconvert: {x}{x}xx.xxx is in use by another program\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    changeMade->store(false);
    const Outcome r = runDbconvert(dir, {kName}, [c] {
      lookupHeld = c.held;
      dbconvertProcess = ::getpid();
      isam::sysio::writeHook = spoilLookupInTheLastStage;
    });
    EXPECT_EQ(r.exitCode, 1) << c.message << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    EXPECT_FALSE(contains(r.err, "do not add up")) << r.err;
    EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty()) << c.message;
    EXPECT_TRUE(databaseFilesIn(dir) == oldFiles()) << c.message;
  }
}

// A second run that finds the journal takes it for a stopped install: the
// journal must never stand under its name before its first records are
// in it (an empty journal is one cut at its creation).
std::atomic<int>* journalSeenAtHead = &makeShared<std::atomic<int>>();
ssize_t seeJournalAtItsHead(int fd, const void* buf, size_t n, off_t off) {
  if (::getpid() == dbconvertProcess && off == 0 && n >= 19 && std::memcmp(buf, "dbconvert install 1", 19) == 0)
    journalSeenAtHead->store(::access("{x}{x}xx.jnl", F_OK) == 0 ? 1 : 0);
  return ::pwrite(fd, buf, n, off);
}

TEST(DbconvertJournal, NoOtherRunCanFindTheJournalBeforeItsFirstRecords) {
  for (bool install : {false, true}) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    std::vector<std::string> args{kName};
    if (install) args.insert(args.begin(), "--install");
    journalSeenAtHead->store(-1);
    const Outcome r = runDbconvert(dir, args, [] {
      dbconvertProcess = ::getpid();
      isam::sysio::writeHook = seeJournalAtItsHead;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(journalSeenAtHead->load(), 0) << (install ? "--install" : "") << ": -1 unwritten, 1 named too early";
    EXPECT_FALSE(fs::exists(dir + "/{x}{x}xx.jnl"));
    if (install)
      expectInstalled(dir, dir + "/" + kBackup, "--install");
    else
      EXPECT_TRUE(databaseFilesIn(dir) == oldFiles());
  }
}

// The journal's records and syncs, and the syncs of the files an install
// moves, failing one at a time.
enum class Fault { planWrite, fileSync, planSync };
Fault fault;
bool faulted = false;
ssize_t failPlanWrite(int fd, const void* buf, size_t n, off_t off) {
  if (fault == Fault::planWrite && isJournal(fd) && n >= 5 &&
      std::memcmp(buf, "mkdir", 5) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}
int failInstallSync(int fd) {
  const std::string path = pathOf(fd);
  const bool readOnly = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
  const bool hit = (fault == Fault::fileSync && readOnly && endsWith(path, "/{x}{x}xx.dt")) ||
                   (fault == Fault::planSync && isJournal(fd) && ::lseek(fd, 0, SEEK_END) > 60);
  if (::getpid() == dbconvertProcess && hit && !faulted) {
    faulted = true;
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST(DbconvertFailure, AFailedJournalWriteOrFileSyncBeforeTheInstallRemovesTheConvertedFiles) {
  const struct {
    Fault fault;
    const char* message;
  } cases[] = {
      {Fault::planWrite, "dbconvert: cannot write {x}{x}xx.jnl: No space left on device\n"},
      {Fault::fileSync, "dbconvert: cannot sync {x}{x}xx.dt to the disk: Input/output error\n"},
      {Fault::planSync, "dbconvert: cannot write {x}{x}xx.jnl: Input/output error\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const Outcome r = runDbconvert(dir, {"--install", kName}, [c] {
      fault = c.fault;
      dbconvertProcess = ::getpid();
      isam::sysio::writeHook = failPlanWrite;
      isam::sysio::syncHook = failInstallSync;
    });
    expectUntouched(r, dir, oldFiles(), c.message);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "the install could not begin; the files of {x}{x}xx.* this run made are removed and "
                                "CONTACT is unchanged.\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir + "/" + kBackup));
  }
}

// A step's record that cannot be written (once, outright or cut short):
// the install is undone; a stop after it leaves a journal the next run
// follows (the part of the record that reached it is taken back).
bool recordFailed = false;
bool recordCut = false;
ssize_t failThirdStepRecord(int fd, const void* buf, size_t n, off_t off) {
  if (!recordFailed && n == 7 && std::memcmp(buf, "done\t3\n", 7) == 0 && isJournal(fd)) {
    recordFailed = true;
    if (recordCut) return ::pwrite(fd, buf, 3, off);
    errno = ENOSPC;
    return -1;
  }
  if (recordFailed && recordCut && n == 4 && std::memcmp(buf, "e\t3\n", 4) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}
// The install points from the first one after the failed record, counted
// from 1; a stop at the chosen one.
int stopAfterFailure = 0;
void killAfterTheFailedRecord(int point) {
  static int first = 0;
  if (recordFailed && first == 0) first = point;
  if (recordFailed && point - first + 1 == stopAfterFailure) ::raise(SIGKILL);
}

TEST(DbconvertFailure, AStepRecordThatCannotBeWrittenUndoesTheInstall) {
  for (bool cut : {false, true}) {
    const std::string what = cut ? "cut short" : "failed";
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const Outcome r = runDbconvert(dir, {"--install", kName}, [cut] {
      recordCut = cut;
      isam::sysio::writeHook = failThirdStepRecord;
    });
    expectUntouched(r, dir, oldFiles(), what);
    EXPECT_TRUE(contains(r.err, "dbconvert: cannot write {x}{x}xx.jnl: No space left on device\n"
                                "dbconvert: the install is undone: CONTACT is the old database, the converted files "
                                "are removed\n"))
        << what << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir + "/" + kBackup)) << what;
  }
  // Stopped at each point after the failed record: the journal is whole.
  for (int k = 1; k <= 12; ++k) {
    const std::string what = "cut short, stopped " + std::to_string(k) + " points later";
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const Outcome r = runDbconvert(dir, {"--install", kName}, [k] {
      recordCut = true;
      stopAfterFailure = k;
      isam::sysio::writeHook = failThirdStepRecord;
      dbconvert::setInstallPointHook(killAfterTheFailedRecord);
    });
    if (r.signal != SIGKILL) break;
    if (!fs::exists(dir + "/" + dbconvert::kJournal)) {
      // Stopped after the undo's last step.
      expectUndone(dir, dir + "/" + kBackup, what);
      continue;
    }
    const Outcome again = runDbconvert(dir, {kName});
    EXPECT_EQ(again.exitCode, 0) << what << "\n" << again.err;
    // Before the undo was recorded the next run finishes; after, it undoes.
    if (contains(again.out, "that was stopped is finished")) {
      expectInstalled(dir, dir + "/" + kBackup, what);
    } else {
      EXPECT_TRUE(contains(again.out, "that was stopped is undone")) << what << "\n" << again.out << again.err;
      expectUndone(dir, dir + "/" + kBackup, what);
    }
  }
}

// The folder sync after the journal's removal, the last step of a run.
int failFolderSyncWithoutJournal(int fd) {
  struct stat st{};
  if (::getpid() == dbconvertProcess && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access("{x}{x}xx.jnl", F_OK) != 0) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST(DbconvertFailure, AFailedFolderSyncAfterTheJournalsRemovalIsAFailureNamed) {
  for (bool install : {false, true}) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    std::vector<std::string> args{kName};
    if (install) args.insert(args.begin(), "--install");
    const Outcome r = runDbconvert(dir, args, [] {
      dbconvertProcess = ::getpid();
      isam::sysio::syncHook = failFolderSyncWithoutJournal;
    });
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "dbconvert: cannot sync the folder of {x}{x}xx.jnl to the disk after its removal: "
                                "Input/output error\n"))
        << r.err;
  }
}

}  // namespace dbconvert_test
