// interrupt_test.cpp — an import killed at every write of its tables, or
// stopped by a full disk, or by SIGTERM, leaves the folder as it was (with
// at most the unfinished build, which the next run removes); one killed
// while it puts the files in place leaves the old names or the new ones,
// never a mix, and the next run finishes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/dbimport.h"
#include "import/place.h"
#include "isam/sysio.h"
#include "tests/import/import_fixture.h"
#include "tests/reliability/harness.h"
#include "tests/test_support.h"

namespace import_test {
namespace {

namespace fs = std::filesystem;
using State = std::map<std::string, Bytes>;

int importBody(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"dbimport"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return dbimport::dbimportMain(int(argv.size() - 1), argv.data());
}

// The state without what the interrupted run left in NEW.importing.
State withoutWork(State s) {
  for (auto it = s.begin(); it != s.end();)
    it = it->first.rfind("NEW.importing", 0) == 0 ? s.erase(it) : std::next(it);
  return s;
}

void restore(const State& before) {
  for (const std::string& f : filesHere())
    if (before.count(f) == 0 && before.count(f + "/") == 0) fs::remove_all(f);
}

// The files of the database NEW with their bytes.
State databaseNew() {
  State s;
  for (const auto& [f, b] : stateHere())
    if (f.rfind("NEW.", 0) == 0 && f.find('/') == std::string::npos) s[f] = b;
  return s;
}

struct Fixture {
  State before;
  std::vector<Bytes> contacts;  // of a complete import
  int64_t writes = 0;
  int64_t bytes = 0;
};

Fixture prepare(const std::vector<std::string>& args) {
  Fixture x;
  makeExported("csv", 40, 11);
  x.before = stateHere();
  reliability::Plan count;
  const reliability::Outcome whole = reliability::runChild(count, [&] { return importBody(args); });
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  x.writes = whole.writes;
  x.bytes = whole.bytes;
  x.contacts = recordsOf("NEW.dt");
  restore(x.before);
  return x;
}

const std::vector<std::string> kArgs = {"NEW", "--from", "csv", "exp/SRC"};

TEST(ImportInterrupted, KilledAtEveryWriteLeavesTheFolderAndTheNextRunImports) {
  testsupport::ScratchDir dir;
  const Fixture x = prepare(kArgs);
  ASSERT_GT(x.writes, 20);
  for (int64_t k = 1; k <= x.writes; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(x.writes));
    reliability::Plan plan;
    plan.mode = reliability::Mode::killAt;
    plan.killAt = k;
    plan.tornKill = k % 2 == 0;
    const reliability::Outcome o = reliability::runChild(plan, [&] { return importBody(kArgs); });
    ASSERT_EQ(o.signal, SIGKILL);
    ASSERT_TRUE(withoutWork(stateHere()) == x.before);
    const Result again = runImport(kArgs);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("removed ./NEW.importing"), std::string::npos) << again.err;
    ASSERT_TRUE(recordsOf("NEW.dt") == x.contacts);
    restore(x.before);
  }
}

TEST(ImportInterrupted, AFullDiskLeavesTheFolderAsItWas) {
  testsupport::ScratchDir dir;
  const Fixture x = prepare(kArgs);
  std::vector<int64_t> budgets = reliability::pointsOf(x.bytes - 1, 60);
  budgets.push_back(0);
  for (int64_t b : budgets) {
    SCOPED_TRACE("disk full after " + std::to_string(b) + " of " + std::to_string(x.bytes) + " bytes");
    reliability::Plan plan;
    plan.mode = reliability::Mode::budget;
    plan.budget = b;
    const reliability::Outcome o = reliability::runChild(plan, [&] { return importBody(kArgs); });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exitCode, 1) << o.err;
    EXPECT_NE(o.err.find("nothing was written"), std::string::npos) << o.err;
    ASSERT_TRUE(stateHere() == x.before);
  }
}

// One fsync or one close fails, at each point of a whole run in turn (the
// commits of the tables, of their folder, of the plan and of the files
// placed): the run fails, or it succeeds only when the failed call touched
// nothing it had written; the folder is as it was (at most with the
// unfinished build) or holds the whole import, and the next run ends with
// the whole import.
TEST(ImportInterrupted, AFailedSyncOrCloseIsNeverASuccess) {
  testsupport::ScratchDir dir;
  const Fixture x = prepare(kArgs);
  reliability::Plan count;
  const reliability::Outcome whole = reliability::runChild(count, [&] { return importBody(kArgs); });
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  restore(x.before);
  ASSERT_GT(whole.syncs, 10);
  ASSERT_GT(whole.closes, 0);
  const std::vector<reliability::KillPoint> plans = reliability::failedCallPoints(whole, 24, 12);
  int failures = 0;
  for (const auto& [plan, what] : plans) {
    SCOPED_TRACE(what);
    const reliability::Outcome o = reliability::runChild(plan, [&] { return importBody(kArgs); });
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    ASSERT_FALSE(o.failedCall.empty()) << "the call that was to fail was not made";
    if (o.exitCode == 0) {
      EXPECT_FALSE(o.failedCallWritten) << "a success over the failed " << o.failedCall << "\n" << o.err;
    } else {
      ++failures;
      EXPECT_EQ(o.exitCode, 1) << o.err;
      const bool asBefore = withoutWork(stateHere()) == x.before;
      const bool imported = !asBefore && recordsOf("NEW.dt") == x.contacts;
      EXPECT_TRUE(asBefore || imported) << "neither the folder as it was nor the whole import\n" << o.err;
    }
    const Result again = runImport(kArgs);
    if (again.code != 0) {
      EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
    }
    ASSERT_TRUE(recordsOf("NEW.dt") == x.contacts) << again.err;
    restore(x.before);
  }
  EXPECT_GT(failures, 0);
}

// SIGTERM arrives during the k-th write (the hook raises it): the import
// stops at its next look and removes what it built.
int64_t termAt = 0;
std::atomic<int64_t> seen{0};
ssize_t termHook(int fd, const void* buf, size_t n, off_t off) {
  if (++seen == termAt) ::raise(SIGTERM);
  return ::pwrite(fd, buf, n, off);
}

TEST(ImportInterrupted, SigtermAtAnyWriteLeavesTheFolderAsItWas) {
  testsupport::ScratchDir dir;
  Fixture x = prepare(kArgs);
  int64_t writes = 0;
  for (int64_t k : std::vector<int64_t>{-1}) {
    termAt = k;
    seen = 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open("/dev/null", O_WRONLY);
      ::dup2(e, 1);
      ::dup2(e, 2);
      isam::sysio::writeHook = termHook;
      const int rc = importBody(kArgs);
      spit("writes", std::to_string(seen.load()));
      ::_exit(rc);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    writes = std::stoll(slurp("writes"));
    fs::remove("writes");
    restore(x.before);
  }
  ASSERT_GT(writes, 20);
  for (int64_t k : reliability::pointsOf(writes, 30)) {
    SCOPED_TRACE("SIGTERM at write " + std::to_string(k));
    termAt = k;
    seen = 0;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open("term.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      isam::sysio::writeHook = termHook;
      ::_exit(importBody(kArgs));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    const std::string err = slurp("term.err");
    fs::remove("term.err");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1) << err;
    EXPECT_NE(err.find("dbimport: interrupted; nothing was written"), std::string::npos) << "[" << err << "]";
    ASSERT_TRUE(stateHere() == x.before);
  }
}

// Killed after each durable step of putting the files in place (the place
// hook ends the process there): the names under the folder are all old or
// all new, and the next run finishes the import.
int stopAt = 0;
void stopHook(int point) {
  if (point == stopAt) ::_exit(77);
}

TEST(ImportInterrupted, StoppedWhilePutInPlaceIsFinishedByTheNextRun) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "with --replace" : "new name");
    testsupport::ScratchDir dir;
    Fixture x = prepare(kArgs);
    std::vector<std::string> args = kArgs;
    State old;
    if (replace) {
      ASSERT_EQ(runImport(kArgs).code, 0);
      spit("exp/SRC-notes.csv", slurp("exp/SRC-notes.csv").substr(0, slurp("exp/SRC-notes.csv").find("\r\n") + 2));
      old = databaseNew();
      x.before = stateHere();
      args.push_back("--replace");
    }
    bool finished = false;
    for (stopAt = 1; !finished; ++stopAt) {
      SCOPED_TRACE("stopped after step " + std::to_string(stopAt));
      ASSERT_LT(stopAt, 100);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
          ::_exit(99);
        dbimport::setPlacePointHook(stopHook);
        ::_exit(importBody(args));
      }
      int st = 0;
      ::waitpid(pid, &st, 0);
      ASSERT_TRUE(WIFEXITED(st));
      finished = WEXITSTATUS(st) != 77;
      if (finished) {
        EXPECT_EQ(WEXITSTATUS(st), 0);
      } else {
        // A data file under its name has its index files there, of the same
        // database; the header file comes only with the whole database.
        const State now = databaseNew();
        const auto isOld = [&](const std::string& f) {
          return f != "NEW.hdr" && old.count(f) && old.at(f) == now.at(f);  // the header is the same in both
        };
        const struct {
          const char* data;
          std::vector<const char*> indexes;
        } tables[] = {{"NEW.dt", {"NEW.nx0", "NEW.nx1", "NEW.nx2", "NEW.nx3", "NEW.nx4", "NEW.nx5"}},
                      {"NEW.not", {"NEW.nt0"}}, {"NEW.log", {"NEW.lo0"}}, {"NEW.rem", {"NEW.re0"}}};
        for (const auto& t : tables) {
          if (now.count(t.data) == 0) continue;
          for (const char* ix : t.indexes) {
            ASSERT_EQ(now.count(ix), 1u) << t.data << " without " << ix;
            EXPECT_EQ(isOld(ix), isOld(t.data)) << ix;
          }
        }
        if (now.count("NEW.hdr")) {
          EXPECT_EQ(now.size(), 14u);
          for (const auto& [f, b] : now) {
            if (f != "NEW.hdr") {
              EXPECT_EQ(isOld(f), isOld("NEW.dt")) << f;
            }
          }
        }
        if (fs::exists("NEW.importing")) {
          const Result again = runImport(args);
          EXPECT_EQ(again.code, 0) << again.err;
          EXPECT_NE(again.err.find("finished the import"), std::string::npos) << again.err;
        }
      }
      EXPECT_TRUE(recordsOf("NEW.dt") == x.contacts);
      EXPECT_FALSE(fs::exists("NEW.importing"));
      if (replace) {
        for (const auto& [f, b] : old) EXPECT_TRUE(slurp("NEW.before-import/" + f) == std::string(b.begin(), b.end())) << f;
        EXPECT_TRUE(recordsOf("NEW.not").empty());
      }
      restore(x.before);
      for (const auto& [f, b] : old) spit(f, std::string(b.begin(), b.end()));
    }
    EXPECT_GT(stopAt, 4);
  }
}

}  // namespace
}  // namespace import_test

namespace import_test {
namespace {

// What a stopped build can leave in NEW.importing is removed by the next
// run, which then imports; anything dbimport does not make there stops it.
TEST(ImportInterrupted, LeftoversOfAStoppedBuild) {
  testsupport::ScratchDir dir;
  makeExported("csv", 10, 16);
  const struct {
    std::vector<std::string> files;  // in NEW.importing
    int code;
    const char* message;
  } cases[] = {
      {{}, 0, "dbimport: removed ./NEW.importing, left by an import that was stopped before it was complete"},
      {{"NEW.dt", "NEW.nx0", "plan.part"}, 0, "dbimport: removed ./NEW.importing"},  // a plan cut short
      {{"NEW.dt", "notes.txt"}, 1, "dbimport: ./NEW.importing: holds notes.txt, which dbimport did not make"},
      {{"NEW.hdr", "plan"}, 1, "./NEW.importing/plan: not a plan of dbimport"},  // a whole plan, but not ours
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all("NEW.importing");
    for (const std::string& f : filesHere())
      if (f.rfind("NEW.", 0) == 0) fs::remove(f);
    fs::create_directory("NEW.importing");
    for (const std::string& f : c.files) spit("NEW.importing/" + f, "cut");
    const Result r = runImport(kArgs);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.code == 0) {
      EXPECT_FALSE(fs::exists("NEW.importing"));
      EXPECT_EQ(recordsOf("NEW.dt").size(), 10u);
    } else {
      EXPECT_TRUE(fs::exists("NEW.importing/" + c.files.back()));
    }
  }
}

}  // namespace
}  // namespace import_test

namespace import_test {
namespace {

// A first import held while it builds (at a write of its tables) or while it
// puts its files in place (after its plan): a second import of the same NAME
// must not take NEW.importing for the leftovers of a stopped run; it is
// refused and changes nothing, and the first then completes.
void waitFor(const char* file) {
  while (!fs::exists(file)) ::usleep(2000);
}
int64_t holdAtWrite = 0;
std::atomic<int64_t> writesSeen{0};
ssize_t holdingWrite(int fd, const void* buf, size_t n, off_t off) {
  if (++writesSeen == holdAtWrite) {
    spit("held", "");
    waitFor("go");
  }
  return ::pwrite(fd, buf, n, off);
}
void holdingPoint(int point) {
  if (point == 1) {
    spit("held", "");
    waitFor("go");
  }
}

TEST(ImportInterrupted, ASecondImportLeavesAnImportAtWorkAlone) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "held after its plan" : "held at a write of its tables");
    testsupport::ScratchDir dir;
    const Fixture x = prepare(kArgs);
    holdAtWrite = x.writes / 2;
    writesSeen = 0;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open("/dev/null", O_WRONLY);
      ::dup2(e, 1);
      ::dup2(e, 2);
      if (inPlace)
        dbimport::setPlacePointHook(holdingPoint);
      else
        isam::sysio::writeHook = holdingWrite;
      ::_exit(importBody(kArgs));
    }
    waitFor("held");
    const Result second = runImport(kArgs);
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_EQ(second.err, "dbimport: ./NEW.importing: in use by another dbimport\n");
    EXPECT_TRUE(fs::exists("NEW.importing"));
    spit("go", "");
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(fs::exists("NEW.importing"));
    EXPECT_TRUE(recordsOf("NEW.dt") == x.contacts);
    EXPECT_EQ(databaseNew().size(), 14u);
  }
}

}  // namespace
}  // namespace import_test
