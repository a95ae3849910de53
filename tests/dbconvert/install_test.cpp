// install_test.cpp — dbconvert --install: the converted database under the
// old name and the old files in the backup folder; refusals before any
// work; and an install stopped (SIGKILL) after each of its steps and
// journal records, after which the old database is always whole, the files
// under the name are never a mix of old and new, and a second run finishes
// or undoes the install.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "dbconvert_support.h"
#include "isam/sysio.h"
#include "test_support.h"
#include "dbconvert/install.h"

namespace dbconvert_test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Install, PutsTheConvertedDatabaseInPlace) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  const Outcome r = runDbconvert(dir, {"--install", kName});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  expectInstalled(dir, dir + "/" + kBackup, "install");
  EXPECT_TRUE(contains(r.out, "Installed: CONTACT is the converted database; the old files are in "
                              "CONTACT.before-conversion/\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(dir + "/" + dbconvert::kJournal));
}

TEST(Install, BackupFolderGivenOnTheCommandLine) {
  const std::string dir = freshDir();
  const std::string cwd = freshDir();
  copyFiles(oldFixture(), dir);
  fs::create_directory(cwd + "/empty");
  for (const char* backup : {"kept", "empty"}) {
    const std::string d = freshDir();
    copyFiles(oldFixture(), d);
    const Outcome r = runDbconvert(cwd, {"--install", "--backup", backup, d + "/" + kName});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectInstalled(d, cwd + "/" + backup, backup);
  }
}

TEST(Install, RefusedUpFrontWhenTheBackupFolderWillNotDo) {
  const std::string dir0 = freshDir();
  fs::create_directory(dir0 + "/full");
  testsupport::writeFile(dir0 + "/full/x", {1});
  testsupport::writeFile(dir0 + "/plain", {1});
  struct Case {
    std::string backup;
    const char* reason;
  };
  std::vector<Case> cases = {
      {dir0 + "/full", "it exists and is not empty"},
      {dir0 + "/plain", "it exists and is not a folder"},
      {dir0 + "/none/deeper", "its parent folder does not exist"},
      // /proc is a file system of its own everywhere; the folder is
      // refused before anything would be made in it.
      {"/proc/dbconvert-backup-test", "on another file system"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const Outcome r = runDbconvert(dir, {"--install", "--backup", c.backup, kName});
    EXPECT_EQ(r.exitCode, 1) << c.backup << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_TRUE(filesOf(dir) == oldFiles()) << c.backup;
  }
}

// A file that appears under a new name of the install while it runs (the
// new database has index files the old one lacks): the rename that would
// replace it fails, the steps done are reversed, and the file is left.
void strayFileAtFirstPoint(int point) {
  if (point == 1) testsupport::writeFile("CONTACT.nx5", {7, 7, 7});
}

TEST(Install, AStepThatFailsIsUndoneAndNothingIsReplaced) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  const Outcome r = runDbconvert(dir, {"--install", kName}, [] { dbconvert::setInstallPointHook(strayFileAtFirstPoint); });
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "dbconvert: cannot move {x}{x}xx.nx5 to CONTACT.nx5: File exists\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "the install is undone")) << r.err;
  Files want = oldFiles();
  want["CONTACT.nx5"] = {7, 7, 7};
  EXPECT_TRUE(filesOf(dir) == want);
  EXPECT_FALSE(fs::exists(dir + "/" + kBackup));
}

// ---- stopped installs ----

int killPoint = 0;
void killAtPoint(int point) {
  if (point == killPoint) ::raise(SIGKILL);
}

// Runs dbconvert --install (or a plain second run) with a SIGKILL at
// point k; k 0: no kill.
Outcome runKilledAt(const std::string& dir, int k, bool install) {
  std::vector<std::string> args;
  if (install) args.push_back("--install");
  args.push_back(kName);
  return runDbconvert(dir, args, [k] {
    killPoint = k;
    dbconvert::setInstallPointHook(killAtPoint);
  });
}

// Removes one file of the new database that is still under the temporary
// name, so that the install cannot be finished; false if none is left.
bool spoilFinishing(const std::string& dir) {
  for (const auto& [name, bytes] : withPrefix(filesOf(dir), kTemp)) {
    if (dbconvert::isDatabaseExtension(name.substr(std::strlen(kTemp) - 1))) {
      fs::remove(dir + "/" + name);
      return true;
    }
  }
  return false;
}

TEST(InstallStopped, AtEveryPointASecondRunFinishesOrUndoes) {
  int stops = 0, finished = 0, undone = 0;
  for (int k = 1; k < 200; ++k) {
    const std::string what = "stopped at point " + std::to_string(k);
    const std::string dir = freshDir();
    const std::string backup = dir + "/" + kBackup;
    copyFiles(oldFixture(), dir);
    const Outcome r = runKilledAt(dir, k, true);
    if (r.exitCode == 0) {
      expectInstalled(dir, backup, "not stopped");
      break;
    }
    ASSERT_EQ(r.signal, SIGKILL) << what << "\n" << r.out << r.err;
    ++stops;
    expectOldWhole(dir, backup, what);
    ASSERT_NE(underName(dir), Under::mixed) << what;
    if (!fs::exists(dir + "/" + dbconvert::kJournal)) {
      // Stopped after its last step: the journal is gone, the install done.
      expectInstalled(dir, backup, what);
      continue;
    }

    // The same stop, and the new database's files spoiled before the
    // second run: that run cannot finish, so it undoes.
    const std::string spoiled = freshDir();
    fs::copy(dir, spoiled, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const bool canSpoil = spoilFinishing(spoiled);

    const Outcome again = runKilledAt(dir, 0, false);
    ASSERT_EQ(again.exitCode, 0) << what << "\n" << again.out << again.err;
    ASSERT_TRUE(contains(again.out, "that was stopped is finished")) << what << "\n" << again.out;
    ++finished;
    expectInstalled(dir, backup, what + ", then finished");
    EXPECT_FALSE(fs::exists(dir + "/" + dbconvert::kJournal)) << what;

    if (canSpoil) {
      const Outcome back = runKilledAt(spoiled, 0, false);
      ASSERT_EQ(back.exitCode, 0) << what << "\n" << back.out << back.err;
      ASSERT_TRUE(contains(back.out, "that was stopped is undone")) << what << "\n" << back.out;
      ++undone;
      expectUndone(spoiled, spoiled + "/" + kBackup, what + ", then undone");
    }
  }
  std::printf("[ summary  ] %d stops, %d finished, %d undone\n", stops, finished, undone);
  // The plan, the folder, 11 old and 14 new files moved, the lookup file
  // removed, each with its record, and the journal removed.
  EXPECT_GE(stops, 2 + 2 * (1 + 11 + 14 + 1));
  EXPECT_GT(undone, 20);
}

TEST(InstallStopped, ASecondRunStoppedInTurnIsFinishedOrUndoneByAThird) {
  // Stops in the middle of the old files' moves and of the new ones'.
  for (int first : {6, 40}) {
    for (bool spoil : {false, true}) {
      for (int k = 1; k < 100; ++k) {
        const std::string what = "stopped at " + std::to_string(first) + (spoil ? ", spoiled," : "") +
                                 " then at " + std::to_string(k);
        const std::string dir = freshDir();
        const std::string backup = dir + "/" + kBackup;
        copyFiles(oldFixture(), dir);
        ASSERT_EQ(runKilledAt(dir, first, true).signal, SIGKILL) << what;
        if (spoil) {
          ASSERT_TRUE(spoilFinishing(dir)) << what;
        }
        const Outcome second = runKilledAt(dir, k, false);
        if (second.exitCode == 0) break;
        ASSERT_EQ(second.signal, SIGKILL) << what << "\n" << second.err;
        expectOldWhole(dir, backup, what);
        ASSERT_NE(underName(dir), Under::mixed) << what;
        // Stopped after its last step, the second run needs no third.
        if (fs::exists(dir + "/" + dbconvert::kJournal)) {
          const Outcome third = runKilledAt(dir, 0, false);
          ASSERT_EQ(third.exitCode, 0) << what << "\n" << third.out << third.err;
          EXPECT_TRUE(contains(third.out, spoil ? "is undone" : "is finished")) << what << "\n" << third.out;
        }
        if (spoil)
          expectUndone(dir, backup, what);
        else
          expectInstalled(dir, backup, what);
      }
    }
  }
}

TEST(InstallStopped, JournalsThatCannotBeFollowedChangeNothing) {
  const struct {
    const char* journal;
    const char* message;
  } cases[] = {
      {"dbconvert install 1\ndatabase\tOTHER\nplanned\n", "belongs to a stopped install of OTHER"},
      {"something else\n", "is no install journal of dbconvert"},
      {"dbconvert install 1\ndatabase\tCONTACT\nmove\ta\tb\nplanned\ndone\t2\n", "is no install journal"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const std::string text = c.journal;
    testsupport::writeFile(dir + "/" + dbconvert::kJournal, std::vector<uint8_t>(text.begin(), text.end()));
    const Files before = filesOf(dir);
    const Outcome r = runDbconvert(dir, {"--install", kName});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(filesOf(dir) == before) << c.journal;
  }
}

TEST(InstallStopped, JournalCutBeforeItsPlanEndedUndoesTheConversion) {
  const std::string dir = freshDir();
  copyFiles(byHandFixture(), dir);
  const std::string text = "dbconvert install 1\ndatabase\tCONTACT\nmkdir\tCONTACT.before-conversion\nmove\tCON";
  testsupport::writeFile(dir + "/" + dbconvert::kJournal, std::vector<uint8_t>(text.begin(), text.end()));
  const Outcome r = runDbconvert(dir, {kName});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "had not begun: undone")) << r.out;
  EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty());
  EXPECT_EQ(databaseFilesIn(dir).size(), oldFiles().size());
}

TEST(InstallStopped, JournalCutAtItsCreationIsCleanedUpWithTheTemporaryFiles) {
  // Empty, or cut inside its first two records: the run that made it had
  // made no file; the files of {x}{x}xx are removed, whatever database.
  for (const char* text : {"", "dbconvert inst", "dbconvert install 1\n", "dbconvert install 1\ndatabase\tCONT"}) {
    const std::string dir = freshDir();
    copyFiles(byHandFixture(), dir);
    const std::string t = text;
    testsupport::writeFile(dir + "/" + dbconvert::kJournal, std::vector<uint8_t>(t.begin(), t.end()));
    const Outcome r = runDbconvert(dir, {kName});
    ASSERT_EQ(r.exitCode, 0) << text << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, "had not begun: undone")) << r.out;
    EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty()) << text;
    EXPECT_EQ(databaseFilesIn(dir).size(), oldFiles().size()) << text;
  }
}

TEST(InstallJournal, ANameTakenByALinkAFifoOrAFolderIsRefusedWithoutFollowingIt) {
  const std::string outside = freshDir();
  testsupport::writeFile(outside + "/target", {1, 2, 3});
  const struct {
    const char* what;
    const char* reason;
  } cases[] = {
      {"link to a file", "not a regular file"},
      {"dangling link", "not a regular file"},
      {"fifo", "not a regular file"},
      {"folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const std::string journal = dir + "/" + dbconvert::kJournal;
    const std::string what = c.what;
    int made = -1;
    if (what == "link to a file") made = ::symlink((outside + "/target").c_str(), journal.c_str());
    if (what == "dangling link") made = ::symlink((outside + "/none").c_str(), journal.c_str());
    if (what == "fifo") made = ::mkfifo(journal.c_str(), 0644);
    if (what == "folder") made = ::mkdir(journal.c_str(), 0755);
    ASSERT_EQ(made, 0) << what;
    const fs::file_type kind = fs::symlink_status(journal).type();
    const Outcome r = runDbconvert(dir, {"--install", kName});
    EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.err;
    EXPECT_EQ(r.err, std::string("dbconvert: cannot open {x}{x}xx.jnl: ") + c.reason +
                         "\ndbconvert: nothing was written; CONTACT is unchanged.\n")
        << what;
    EXPECT_TRUE(databaseFilesIn(dir) == oldFiles()) << what;
    EXPECT_EQ(fs::symlink_status(journal).type(), kind) << what;
    EXPECT_EQ(testsupport::readFile(outside + "/target"), (std::vector<uint8_t>{1, 2, 3})) << what;
    EXPECT_FALSE(fs::exists(outside + "/none")) << what;
  }
}

// ---- two runs at once ----

// Shared by the processes: the first run waits at its chosen point until
// the test lets it go on.
struct Gate {
  std::atomic<int> reached;
  std::atomic<int> open;
  std::atomic<int> stageWrites;
  std::atomic<pid_t> first;
};
Gate& gate() {
  static Gate& g = makeShared<Gate>();
  return g;
}
void waitAtGate() {
  gate().reached = 1;
  while (gate().open == 0) ::usleep(1000);
}
int gatePoint = 0;
void waitAtInstallPoint(int point) {
  if (point == gatePoint) waitAtGate();
}
ssize_t waitAtStageWrite(int fd, const void* buf, size_t n, off_t off) {
  if (::getpid() != gate().first && ++gate().stageWrites == 50) waitAtGate();
  return ::pwrite(fd, buf, n, off);
}

bool reachedGate() {
  for (int i = 0; i < 10000 && gate().reached == 0; ++i) ::usleep(1000);
  return gate().reached != 0;
}

// Every file under a directory, its folders included, and its bytes.
Files treeOf(const std::string& dir) {
  Files all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    all[rel] = e.is_regular_file() ? testsupport::readFile(e.path().string()) : std::vector<uint8_t>{'/'};
  }
  return all;
}

TEST(InstallTwoRuns, ASecondRunWhileTheFirstWorksIsRefusedAndChangesNothing) {
  const struct {
    const char* where;
    int installPoint;  // 0: during a stage
  } firsts[] = {{"during a stage", 0}, {"after the plan", 1}, {"in the old files' moves", 6}, {"in the new files' moves", 40}};
  for (const auto& f : firsts) {
    for (bool secondInstalls : {true, false}) {
      const std::string what = std::string("first run ") + f.where + (secondInstalls ? ", second --install" : "");
      const std::string dir = freshDir();
      copyFiles(oldFixture(), dir);
      gate().reached = 0;
      gate().open = 0;
      gate().stageWrites = 0;
      const int point = f.installPoint;
      const Running first = startDbconvert(dir, {"--install", kName}, [point] {
        gate().first = ::getpid();
        if (point == 0) {
          isam::sysio::writeHook = waitAtStageWrite;
        } else {
          gatePoint = point;
          dbconvert::setInstallPointHook(waitAtInstallPoint);
        }
      });
      if (!reachedGate()) {
        ::kill(first.pid, SIGKILL);
        finishDbconvert(first);
        FAIL() << what << ": the first run never reached its point";
      }
      const Files before = treeOf(dir);
      std::vector<std::string> args{kName};
      if (secondInstalls) args.insert(args.begin(), "--install");
      const Outcome second = runDbconvert(dir, args);
      const Files after = treeOf(dir);
      gate().open = 1;
      const Outcome done = finishDbconvert(first);
      EXPECT_EQ(second.exitCode, 1) << what << "\n" << second.out << second.err;
      EXPECT_EQ(second.err, "dbconvert: {x}{x}xx.jnl is in use by another program\n") << what;
      EXPECT_TRUE(before == after) << what << ": the second run changed a file";
      ASSERT_EQ(done.exitCode, 0) << what << "\n" << done.err;
      expectInstalled(dir, dir + "/" + kBackup, what);
      EXPECT_FALSE(fs::exists(dir + "/" + dbconvert::kJournal)) << what;
    }
  }
}

}  // namespace
}  // namespace dbconvert_test
