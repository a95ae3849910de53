// commit_test.cpp — programs whose fsync or close of a store file fails:
// each ends with its failure exit code and its message, never in success.
// With every call failing, and with one call failing at each point of a
// run (the n-th fsync or close of all its processes): then too the run
// ends in failure, unless the file of the failed call was never written,
// and every table whose files all carry a clean header is complete.
#include <filesystem>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"
#include "tests/reliability/tables.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

struct Case {
  Program program;
  const char* start;  // fixture state it runs on
  bool failSync;      // else every close fails
  int failureCode;
  const char* message;  // a line of its failure output
  const char* workers;  // DBMEND_WORKERS; null: not set
};

constexpr char kCloseFailed[] = "ERROR: Cannot close {x}{x}xx: btClose: index file close failed\n";
constexpr char kMarkFailed[] = "FATAL ERROR - OUT OF DISK SPACE!\n";
constexpr char kChainFailed[] = "Delete list rebuild failed. File is royally messed up!\n";
constexpr char kOldCloseFailed[] = "ERROR: Cannot close CONTACT: btClose: index file close failed\n";

class CommitFailure : public ::testing::TestWithParam<Case> {};

TEST_P(CommitFailure, ProgramFailsWithItsMessage) {
  const Case c = GetParam();
  std::string dir = freshDir();
  copyFiles(fixture(c.start), dir);
  Plan plan;
  plan.failSync = c.failSync;
  plan.failClose = !c.failSync;
  Outcome o = runChild(plan, [&] {
    useWorkers(c.workers);
    return runStage(c.program, dir, kDatabase);
  });
  ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
  EXPECT_EQ(o.exitCode, c.failureCode) << o.out << o.err;
  EXPECT_NE((o.out + o.err).find(c.message), std::string::npos) << "out:\n" << o.out << "err:\n" << o.err;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommitFailure,
    // With every fsync failing, a program fails at the first commit: that
    // of a file it creates (mig1), or the mark of the first file it writes.
    ::testing::Values(Case{Program::mig1, "old", true, 1, "ERROR: {x}{x}xx already exists\n", nullptr},
                      // The first close is that of the old database, which
                      // the stage opened to count its contacts.
                      Case{Program::mig1, "old", false, 1, kOldCloseFailed, nullptr},
                      Case{Program::mig2, "after1", true, 1, "FATAL ERROR ADDING CONTACTS - OUT OF DISK SPACE!\n", nullptr},
                      Case{Program::mig2, "after1", false, 1, kOldCloseFailed, nullptr},
                      Case{Program::mig3, "after2", true, 1, kMarkFailed, nullptr},
                      Case{Program::mig3, "after2", false, 1, kCloseFailed, nullptr},
                      Case{Program::mig4, "after2", true, 1, kMarkFailed, nullptr},
                      Case{Program::mig4, "after2", false, 1, kCloseFailed, nullptr},
                      Case{Program::dbmend, "old", true, 255, kChainFailed, nullptr},
                      Case{Program::dbmend, "old", false, 255, "index create failed\nindex build failed on index 0\n", nullptr},
                      // The index builds in workers: the failure of the first
                      // one is reported as when it runs in this process.
                      Case{Program::dbmend, "old", true, 255, kChainFailed, "3"},
                      Case{Program::dbmend, "old", false, 255, "index create failed\nindex build failed on index 0\n", "3"}),
    [](const auto& param) {
      return std::string(nameOf(param.param.program)) + (param.param.failSync ? "Fsync" : "Close") +
             (param.param.workers == nullptr ? "" : std::string("Workers") + param.param.workers);
    });

// A program and the state it starts from, for one failed call at a time.
struct OneCase {
  Program program;
  const char* start;
  int failureCode;
  const char* workers;
};

class OneCommitFailure : public ::testing::TestWithParam<OneCase> {};

TEST_P(OneCommitFailure, EachFailedCallEndsInFailureAndLeavesNoCleanTableIncomplete) {
  const OneCase c = GetParam();
  auto run = [&](const Plan& plan) {
    std::string dir = freshDir();
    copyFiles(fixture(c.start), dir);
    Outcome o = runChild(plan, [&] {
      useWorkers(c.workers);
      return runStage(c.program, dir, kDatabase);
    });
    return std::make_pair(o, dir);
  };
  auto [whole, wholeDir] = run(Plan{});
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.out << whole.err;
  ASSERT_GT(whole.syncs, 0);
  ASSERT_GT(whole.closes, 0);
  fs::remove_all(wholeDir);

  const std::vector<KillPoint> plans = failedCallPoints(whole, 16, 16);
  int failures = 0, cleanTables = 0;
  for (const auto& [plan, what] : plans) {
    SCOPED_TRACE(what);
    auto [o, dir] = run(plan);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    ASSERT_FALSE(o.failedCall.empty()) << "the call that was to fail was not made";
    if (o.exitCode == 0) {
      EXPECT_FALSE(o.failedCallWritten) << "a success over the failed " << o.failedCall << "\n" << o.out << o.err;
    } else {
      ++failures;
      EXPECT_EQ(o.exitCode, c.failureCode) << o.out << o.err;
    }
    std::vector<std::string> problems;
    checkMarks(o, problems);
    cleanTables += checkCleanTables(dir, {kDatabase, kTemp, kRescued}, problems);
    for (const auto& p : problems) ADD_FAILURE() << p;
    fs::remove_all(dir);
  }
  std::printf("[ summary  ] %s%s%s: %ld fsyncs and %ld closes in a whole run, %zu failed calls, %d failures, "
              "%d clean tables checked\n",
              nameOf(c.program), c.workers == nullptr ? "" : ", DBMEND_WORKERS=", c.workers == nullptr ? "" : c.workers,
              long(whole.syncs), long(whole.closes), plans.size(), failures, cleanTables);
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, OneCommitFailure,
                         ::testing::Values(OneCase{Program::mig1, "old", 1, nullptr},
                                           OneCase{Program::mig2, "after1", 1, nullptr},
                                           OneCase{Program::mig3, "after2", 1, nullptr},
                                           OneCase{Program::mig4, "after2", 1, nullptr},
                                           OneCase{Program::dbmend, "old", 255, nullptr},
                                           OneCase{Program::dbmend, "old", 255, "3"},
                                           OneCase{Program::dbrescue, "old", 1, nullptr}),
                         [](const auto& param) {
                           const OneCase& c = param.param;
                           return std::string(nameOf(c.program)) +
                                  (c.workers == nullptr ? "" : std::string("Workers") + c.workers);
                         });

}  // namespace
}  // namespace reliability
