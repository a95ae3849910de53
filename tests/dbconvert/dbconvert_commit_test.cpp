// dbconvert_commit_test.cpp — one fsync or one close failing at each point
// of a `dbconvert --install` run (the stages' commits, the journal's, the
// files' before the plan, the folders' after the renames): the run is never
// a success over a call that touched what it had written; a failed run ends
// with exit 1, the old database is whole under the name or in the backup
// folder, never mixed with the new one, and every table whose files all
// carry a clean header is complete.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/harness.h"
#include "tests/reliability/tables.h"
#include "tests/dbconvert/dbconvert_support.h"
#include "dbconvert/dbconvert.h"

namespace dbconvert_test {
namespace {

reliability::Outcome runInstall(const std::string& dir, const reliability::Plan& plan) {
  return reliability::runChild(plan, [&] {
    if (::chdir(dir.c_str()) != 0) return 99;
    const char* argv[] = {"dbconvert", "-q", "--install", kName, nullptr};
    return dbconvert::dbconvertMain(4, argv);
  });
}

TEST(DbconvertCommitFailure, AFailedSyncOrCloseIsNeverASuccess) {
  const std::string wholeDir = freshDir();
  copyFiles(oldFixture(), wholeDir);
  const reliability::Outcome whole = runInstall(wholeDir, reliability::Plan{});
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.err;
  ASSERT_GT(whole.syncs, 10);
  ASSERT_GT(whole.closes, 0);
  const std::vector<reliability::KillPoint> plans = reliability::failedCallPoints(whole, 24, 12);
  int failures = 0;
  for (const auto& [plan, what] : plans) {
    SCOPED_TRACE(what);
    const std::string dir = freshDir();
    copyFiles(oldFixture(), dir);
    const reliability::Outcome o = runInstall(dir, plan);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    ASSERT_FALSE(o.failedCall.empty()) << "the call that was to fail was not made";
    if (o.exitCode == 0) {
      EXPECT_FALSE(o.failedCallWritten) << "a success over the failed " << o.failedCall << "\n" << o.err;
      continue;
    }
    ++failures;
    EXPECT_EQ(o.exitCode, 1) << o.err;
    EXPECT_NE(underName(dir), Under::mixed) << o.err;
    expectOldWhole(dir, dir + "/" + kBackup, what);
    std::vector<std::string> problems;
    reliability::checkCleanTables(dir, {kName, "{x}{x}xx"}, problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
  }
  std::printf("[ summary  ] %ld fsyncs and %ld closes in a whole run, %zu failed calls, %d failures\n",
              long(whole.syncs), long(whole.closes), plans.size(), failures);
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace dbconvert_test
