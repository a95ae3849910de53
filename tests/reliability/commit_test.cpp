// commit_test.cpp — programs whose fsync or close of a store file fails:
// each ends with its failure exit code and its message, never in success.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"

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
    ::testing::Values(Case{Program::mig1, "old", true, 1, "ERROR: couldn't btcreate {x}{x}xx\n", nullptr},
                      // btCreate answers 0 for a data file it could not make,
                      // which mig1 reports as an existing one.
                      Case{Program::mig1, "old", false, 1, "ERROR: {x}{x}xx already exists\n", nullptr},
                      Case{Program::mig2, "after1", true, 1, kCloseFailed, nullptr},
                      Case{Program::mig2, "after1", false, 1, kCloseFailed, nullptr},
                      Case{Program::mig3, "after2", true, 1, kCloseFailed, nullptr},
                      Case{Program::mig3, "after2", false, 1, kCloseFailed, nullptr},
                      Case{Program::mig4, "after2", true, 1, kCloseFailed, nullptr},
                      Case{Program::mig4, "after2", false, 1, kCloseFailed, nullptr},
                      Case{Program::dbmend, "old", true, 255, "index close failed\nindex build failed on index 0\n", nullptr},
                      Case{Program::dbmend, "old", false, 255, "index create failed\nindex build failed on index 0\n", nullptr},
                      // The index builds in workers: the failure of the first
                      // one is reported as when it runs in this process.
                      Case{Program::dbmend, "old", true, 255, "index close failed\nindex build failed on index 0\n", "3"},
                      Case{Program::dbmend, "old", false, 255, "index create failed\nindex build failed on index 0\n", "3"}),
    [](const auto& param) {
      return std::string(nameOf(param.param.program)) + (param.param.failSync ? "Fsync" : "Close") +
             (param.param.workers == nullptr ? "" : std::string("Workers") + param.param.workers);
    });

}  // namespace
}  // namespace reliability
