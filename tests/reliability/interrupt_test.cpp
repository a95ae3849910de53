// interrupt_test.cpp — programs killed with SIGKILL after their k-th write
// (or in the middle of it), and right after each header write that clears
// the modified mark, then mended.
//
// After each kill: every file written after its last clean header write
// carries the modified mark and lioOpen and btOpen refuse it; every table
// whose files all carry a clean header is complete (its indexes hold exactly
// the keys of its records and pass the structural check). Then dbmend
// runs to the end, and the main and notes tables must pass the structural
// check with every record that lay on disk at the kill still there, with
// its keys in every index, and every free slot on the deletion chain. Each
// program runs with the budgeted page cache and with one of five pages,
// whose pages reach the disk in the middle of the run.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/page_cache.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"
#include "tests/reliability/tables.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

struct Totals {
  int points = 0;
  int cleanTables = 0;  // tables found with every file clean, and checked
  int32_t lost = 0;
};

// The table of a file, from its extension.
bool tableOf(const std::string& path, convert::Table& t) {
  std::string ext = fs::path(path).extension().string();
  if (ext == ".dt" || ext.rfind(".nx", 0) == 0) t = convert::Table::contacts;
  else if (ext == ".not" || ext.rfind(".nt", 0) == 0) t = convert::Table::notes;
  else if (ext == ".log" || ext.rfind(".lo", 0) == 0) t = convert::Table::logs;
  else if (ext == ".rem" || ext.rfind(".re", 0) == 0) t = convert::Table::reminders;
  else return false;
  return true;
}

// The database API must refuse every table one of whose files was left in
// the middle of its writes.
void checkApiRefuses(const Outcome& o, std::vector<std::string>& problems) {
  for (const Written& w : o.files) {
    convert::Table t;
    if (!w.dirty || !tableOf(w.path, t)) continue;
    std::string base = fs::path(w.path).stem().string();
    convert::useTable(t);
    int16_t db = isam::btOpen(base.c_str());
    if (db > 0) {
      problems.push_back(w.path + ": btOpen accepted its table");
      isam::btClose(db);
    }
  }
}

// The main and the notes table of `database` after dbmend: the repair
// checks, then the API opens both and counts every record.
int32_t checkBothTables(const std::string& dir, const std::string& database, const Snapshot& main,
                        const Snapshot& notes, std::vector<std::string>& problems) {
  int32_t lost = checkRepaired(dir + "/" + database + ".dt", ".nx", main, problems);
  lost += checkRepaired(dir + "/" + database + ".not", ".nt", notes, problems);
  const struct { convert::Table table; const Snapshot* snap; } tables[] = {
      {convert::Table::contacts, &main}, {convert::Table::notes, &notes}};
  for (const auto& t : tables) {
    convert::useTable(t.table);
    int16_t db = isam::btOpen((dir + "/" + database).c_str());
    if (db <= 0) {
      problems.push_back(database + ": btOpen refused a mended table: " + isam::btErrorText());
      continue;
    }
    int32_t size = isam::btSize(db);
    if (size != t.snap->recordsInUse() - 1)
      problems.push_back(database + ": btSize " + std::to_string(size) + ", records " +
                         std::to_string(t.snap->recordsInUse() - 1));
    isam::btClose(db);
  }
  return lost;
}

struct Case {
  Program program;
  const char* start;     // fixture state it runs on
  const char* argument;  // the database name it is given
  const char* database;  // the database it writes, which dbmend then mends
  int cachePages;        // pages of the page cache in the interrupted run; 0: the budget
  const char* workers;   // DBMEND_WORKERS in the interrupted run; null: not set
};

// Runs the program of a case with the cache size and workers of the case.
int runCase(const Case& c, const std::string& dir) {
  if (c.cachePages != 0 && isam::cacheSetCapacity(c.cachePages) != 0) return 98;
  // With a small cache dbmend's pages are to be written back in the middle
  // of a build: its indexes go key by key through the cache, not filled at
  // once from held keys (which bypasses the cache).
  buildKeyByKey(c.cachePages != 0);
  useWorkers(c.workers);
  return runStage(c.program, dir, c.argument);
}

class Interruption : public ::testing::TestWithParam<Case> {};

TEST_P(Interruption, KilledRunsAreRefusedThenMendedWithoutLoss) {
  const Case c = GetParam();
  const std::string& start = fixture(c.start);

  // A whole run gives the number of writes to spread the kills over.
  std::string ref = freshDir();
  copyFiles(start, ref);
  Outcome whole = runChild(Plan{}, [&] { return runCase(c, ref); });
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.out << whole.err;
  ASSERT_GT(whole.writes, 10);

  ASSERT_GT(whole.cleanHeaders, 0);
  fs::remove_all(ref);

  // Kills after every k-th write, whole or cut in half, and right after
  // every header write that clears the mark.
  const std::vector<KillPoint> points = killPoints(whole);

  Totals totals;
  for (const KillPoint& point : points) {
    {
      SCOPED_TRACE(std::string(nameOf(c.program)) + " " + point.what);
      std::string dir = freshDir();
      copyFiles(start, dir);
      Outcome o = runChild(point.plan, [&] { return runCase(c, dir); });
      ASSERT_EQ(o.signal, SIGKILL) << o.out << o.err;

      std::vector<std::string> problems;
      checkMarks(o, problems);
      checkApiRefuses(o, problems);
      totals.cleanTables += checkCleanTables(dir, {kDatabase, kTemp}, problems);

      std::string db = dir + "/" + c.database;
      Snapshot main = snapshotOf(db + ".dt");
      Snapshot notes = snapshotOf(db + ".not");
      Outcome mend = runChild(Plan{}, [&] { return runStage(Program::dbmend, dir, c.database); });
      EXPECT_TRUE(mend.exited && mend.exitCode == 0) << mend.out << mend.err;
      int32_t lost = checkBothTables(dir, c.database, main, notes, problems);
      for (const auto& p : problems) ADD_FAILURE() << p;
      totals.points += 1;
      totals.lost += lost;
      fs::remove_all(dir);
    }
  }
  std::printf("[ summary  ] %s%s%s (cache %d pages): %d interruption points (%ld after clean headers), %ld writes in a whole run, "
              "%d clean tables checked, %ld records lost\n",
              nameOf(c.program), c.workers == nullptr ? "" : ", DBMEND_WORKERS=",
              c.workers == nullptr ? "" : c.workers, c.cachePages == 0 ? isam::cacheBudgetCapacity() : c.cachePages, totals.points, long(whole.cleanHeaders), long(whole.writes), totals.cleanTables,
              long(totals.lost));
  EXPECT_EQ(totals.lost, 0);
}

// dbmend itself is killed on the old database, which has free slots; its
// second run must finish the repair.
// dbmend with DBMEND_WORKERS builds the contact indexes in three workers at
// a time, the kill landing in whichever process makes the write, or one
// index at a time.
INSTANTIATE_TEST_SUITE_P(Programs, Interruption,
                         ::testing::Values(Case{Program::mig2, "after1", kDatabase, kTemp, 0, nullptr},
                                           Case{Program::mig3, "after2", kDatabase, kTemp, 0, nullptr},
                                           Case{Program::mig4, "after2", kDatabase, kTemp, 0, nullptr},
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 0, nullptr},
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 0, "3"},
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 0, "1"},
                                           // Pages written back in the middle of the run.
                                           Case{Program::mig2, "after1", kDatabase, kTemp, 5, nullptr},
                                           Case{Program::mig3, "after2", kDatabase, kTemp, 5, nullptr},
                                           Case{Program::mig4, "after2", kDatabase, kTemp, 5, nullptr},
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 5, nullptr},
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 5, "3"}),
                         [](const auto& param) {
                           const Case& c = param.param;
                           return std::string(nameOf(c.program)) +
                                  (c.workers == nullptr ? "" : std::string("Workers") + c.workers) +
                                  (c.cachePages == 0 ? "" : "Cache" + std::to_string(c.cachePages));
                         });

}  // namespace
}  // namespace reliability
