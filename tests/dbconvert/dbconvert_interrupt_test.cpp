// dbconvert_interrupt_test.cpp — SIGINT, SIGTERM and SIGHUP at every phase
// of dbconvert and dbconvert --install (during a stage, after the last
// stage, during the install): the run ends with 128 + the signal, under the
// name stands the complete old database or the complete new one, no
// "{x}{x}xx.*" file is left and no process of the run is left running. And
// a dbconvert killed outright takes its stage with it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "dbconvert_support.h"
#include "isam/sysio.h"
#include "dbconvert/header_keep.h"
#include "dbconvert/install.h"

namespace dbconvert_test {
namespace {

namespace fs = std::filesystem;

// Counters every process of a run shares: the writes of the stages (the
// children) and the reads of dbconvert itself.
struct Counts {
  std::atomic<int> stageWrites;
  std::atomic<int> ownReads;
  std::atomic<int> readsBeforeLastStageWrite;
  std::atomic<int> target;  // the write or read to signal at; 0: none
  std::atomic<int> signal;
  std::atomic<pid_t> dbconvert;
};

Counts& counts() {
  static Counts& c = makeShared<Counts>();
  return c;
}

void resetCounts(int target, int sig) {
  Counts& c = counts();
  c.stageWrites = 0;
  c.ownReads = 0;
  c.readsBeforeLastStageWrite = 0;
  c.target = target;
  c.signal = sig;
  c.dbconvert = 0;
}

// In a stage: the signal goes to dbconvert at the target write.
ssize_t signalAtStageWrite(int fd, const void* buf, size_t n, off_t off) {
  Counts& c = counts();
  if (::getpid() != c.dbconvert) {
    c.readsBeforeLastStageWrite = c.ownReads.load();
    if (++c.stageWrites == c.target && c.dbconvert > 0) ::kill(c.dbconvert, c.signal);
  }
  return ::pwrite(fd, buf, n, off);
}

// In dbconvert: the signal to itself at the target read.
ssize_t signalAtOwnRead(int fd, void* buf, size_t n, off_t off) {
  Counts& c = counts();
  if (::getpid() == c.dbconvert && ++c.ownReads == c.target && c.dbconvert > 0) ::kill(c.dbconvert, c.signal);
  return ::pread(fd, buf, n, off);
}

int installPointSignal = 0;
int installPointTarget = 0;
void signalAtInstallPoint(int point) {
  if (point == installPointTarget) ::raise(installPointSignal);
}

enum class Phase { stage, afterStages, install };

struct Case {
  Phase phase;
  int at;  // the stage write, dbconvert's read or the install point
  int sig;
  bool install;
};

Outcome runWith(const std::string& dir, const Case& c) {
  std::vector<std::string> args;
  if (c.install) args.push_back("--install");
  args.push_back(kName);
  resetCounts(c.phase == Phase::install ? 0 : c.at, c.sig);
  return runDbconvert(dir, args, [c] {
    counts().dbconvert = ::getpid();
    if (c.phase == Phase::stage) isam::sysio::writeHook = signalAtStageWrite;
    if (c.phase == Phase::afterStages) isam::sysio::readHook = signalAtOwnRead;
    if (c.phase == Phase::install) {
      installPointSignal = c.sig;
      installPointTarget = c.at;
      dbconvert::setInstallPointHook(signalAtInstallPoint);
    }
  });
}

// Every process the run left, adopted by this one (a subreaper): the
// number still running; then they are waited for, so that none reaches
// into the next run.
int leftRunning() {
  int running = 0;
  int status = 0;
  for (pid_t p; (p = ::waitpid(-1, &status, WNOHANG)) != 0;) {
    if (p < 0) return 0;
  }
  ++running;
  while (::waitpid(-1, &status, 0) > 0) {
  }
  return running;
}

// An undisturbed run of dbconvert --install, counted: the stages' writes,
// dbconvert's own reads, and how many of those came before the last write
// of a stage (the reads after it check and count the new database and put
// back the headers).
struct Measured {
  int stageWrites, ownReads, readsBeforeLastStageWrite;
};
const Measured& measured() {
  static const Measured m = [] {
    const std::string whole = freshDir();
    copyFiles(oldFixture(), whole);
    resetCounts(0, 0);
    const Outcome r = runDbconvert(whole, {"--install", kName}, [] {
      counts().dbconvert = ::getpid();
      isam::sysio::readHook = signalAtOwnRead;
      isam::sysio::writeHook = signalAtStageWrite;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Measured{counts().stageWrites.load(), counts().ownReads.load(), counts().readsBeforeLastStageWrite.load()};
  }();
  return m;
}

std::string nameOf(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

class DbconvertInterrupted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  static void TearDownTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// One run interrupted as `c` says; what it must leave.
void expectStopped(const Case& c, const std::string& what, bool& sawInstalled) {
  const std::string dir = freshDir();
  const std::string backup = dir + "/" + kBackup;
  copyFiles(oldFixture(), dir);
  const Outcome r = runWith(dir, c);
  ASSERT_EQ(r.signal, 0) << what;
  EXPECT_EQ(r.exitCode, 128 + c.sig) << what << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("dbconvert: interrupted by signal"), std::string::npos) << what << "\n" << r.err;
  EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty()) << what;
  EXPECT_EQ(leftRunning(), 0) << what;
  const Under under = underName(dir);
  if (under == Under::fresh) {
    // The install was complete when the signal came.
    ASSERT_TRUE(c.install) << what;
    expectInstalled(dir, backup, what);
    sawInstalled = true;
  } else {
    EXPECT_EQ(under, Under::old) << what;
    expectUndone(dir, backup, what);
  }
}

TEST_F(DbconvertInterrupted, DuringAStageTheStageIsStoppedAndNothingIsLeft) {
  const int total = measured().stageWrites;
  ASSERT_GT(total, 100);
  bool installed = false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Early in mig1, then through the later stages.
    for (int at : {3, total / 4, total / 2, total - 10}) {
      for (bool install : {false, true}) {
        const Case c{Phase::stage, at, sig, install};
        const std::string what = nameOf(sig) + " at stage write " + std::to_string(at) + (install ? " --install" : "");
        expectStopped(c, what, installed);
        EXPECT_GE(counts().stageWrites.load(), at) << what << ": the run ended before the write";
      }
    }
  }
  EXPECT_FALSE(installed);
}

TEST_F(DbconvertInterrupted, AfterTheLastStageNothingIsInstalled) {
  const int total = measured().ownReads;
  const int beforeEnd = measured().readsBeforeLastStageWrite;
  ASSERT_GT(total - beforeEnd, 20);
  bool installed = false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int k = 1; k <= 6; ++k) {
      const int at = beforeEnd + 1 + (total - beforeEnd - 1) * k / 6;
      for (bool install : {false, true}) {
        const std::string what =
            nameOf(sig) + " at read " + std::to_string(at) + " of " + std::to_string(total) + (install ? " --install" : "");
        expectStopped({Phase::afterStages, at, sig, install}, what, installed);
      }
    }
  }
  EXPECT_FALSE(installed);
}

TEST_F(DbconvertInterrupted, DuringTheInstallItIsUndoneOrFinishedNeverHalfDone) {
  int undone = 0, finished = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int at = 1; at < 200; ++at) {
      // Every point with SIGTERM, a sample with the other two.
      if (sig != SIGTERM && at % 7 != 1) continue;
      const std::string what = nameOf(sig) + " at install point " + std::to_string(at);
      const std::string dir = freshDir();
      copyFiles(oldFixture(), dir);
      const Outcome r = runWith(dir, {Phase::install, at, sig, true});
      if (r.exitCode == 0) break;  // past the last point
      bool installed = false;
      const std::string backup = dir + "/" + kBackup;
      ASSERT_EQ(r.exitCode, 128 + sig) << what << "\n" << r.err;
      EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty()) << what;
      if (underName(dir) == Under::fresh) {
        expectInstalled(dir, backup, what);
        installed = true;
      } else {
        ASSERT_EQ(underName(dir), Under::old) << what;
        expectUndone(dir, backup, what);
      }
      (installed ? finished : undone) += 1;
    }
  }
  std::printf("[ summary  ] %d undone, %d finished\n", undone, finished);
  EXPECT_GT(undone, 40);
  EXPECT_GE(finished, 1);
}

// ---- dbconvert killed outright ----

// The stage kills dbconvert, then waits (10 s at most) for the signal its
// parent's death sends it: on a loaded machine it could otherwise finish its
// work before that signal arrives. A stage that outlives the wait goes on
// and ends by itself, which the test reports.
ssize_t killDbconvertAtStageWrite(int fd, const void* buf, size_t n, off_t off) {
  Counts& c = counts();
  if (::getpid() != c.dbconvert && ++c.stageWrites == c.target && c.dbconvert > 0) {
    ::kill(c.dbconvert, SIGKILL);
    for (int i = 0; i < 1000; ++i) ::usleep(10000);
  }
  return ::pwrite(fd, buf, n, off);
}

TEST_F(DbconvertInterrupted, AStageDiesWithDbconvertAndTheNextRunCleansUp) {
  const std::string dir = freshDir();
  copyFiles(oldFixture(), dir);
  resetCounts(measured().stageWrites / 2, SIGKILL);
  const Outcome r = runDbconvert(dir, {kName}, [] {
    counts().dbconvert = ::getpid();
    isam::sysio::writeHook = killDbconvertAtStageWrite;
  });
  ASSERT_EQ(r.signal, SIGKILL);
  // The stage, adopted here, was killed too.
  int status = 0;
  const pid_t stage = ::waitpid(-1, &status, 0);
  ASSERT_GT(stage, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the stage ended with status " << status;
  EXPECT_TRUE(fs::exists(dir + "/" + dbconvert::kJournal));

  const Outcome again = runDbconvert(dir, {kName});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("had not begun: undone"), std::string::npos) << again.out;
  // A process killed outright cannot put back the old headers: they keep
  // the bookkeeping of the stage's open, every other byte as it was.
  const Files now = filesOf(dir);
  ASSERT_EQ(now.size(), oldFiles().size());
  for (const auto& [name, bytes] : oldFiles()) {
    ASSERT_TRUE(now.count(name)) << name;
    const std::vector<uint8_t>& got = now.at(name);
    ASSERT_EQ(got.size(), bytes.size()) << name;
    const size_t head = name == "CONTACT.hdr" || bytes.size() < 198 ? 0 : 198;
    EXPECT_TRUE(std::equal(got.begin() + long(head), got.end(), bytes.begin() + long(head))) << name;
    if (head > 0) {
      EXPECT_TRUE(dbconvert::onlyOpenBookkeeping(bytes.data(), got.data())) << name;
    }
  }
}

}  // namespace
}  // namespace dbconvert_test
