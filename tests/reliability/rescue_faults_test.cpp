// rescue_faults_test.cpp — dbrescue killed, and dbrescue on a disk that
// fills up, in both ways it saves a table: the old database's tables in
// blocks (every index accepts duplicates), with the budgeted page cache and
// with one of five pages; a table with a unique index record by record.
//
// Killed with SIGKILL after its k-th write (or in the middle of it), and
// right after each header write that clears the modified mark: not a byte
// of the original database changed; every file of the new database written
// after its last clean header write carries the mark and is refused; every
// table of the new database whose files all carry a clean header is
// complete (counters, deletion chain, one entry per record in every index,
// the structural check) and holds the original's records at their record
// numbers; every other table is refused by btOpen.
//
// On a full disk (the write that crosses a byte budget cut short, every
// later one refused): a run that succeeds leaves every table as a run with
// room does; one that fails ends with 1 and a message, the original
// unchanged and every new table complete or refused as above.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "isam/page_cache.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"
#include "tests/reliability/tables.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// A problem for every file of the original database (`original`: the
// files and their bytes) that dir no longer holds as it was.
void checkOriginal(const std::map<std::string, Bytes>& original, const std::string& dir,
                   std::vector<std::string>& problems) {
  const auto now = filesOf(dir);
  for (const auto& [name, bytes] : original) {
    auto it = now.find(name);
    if (it == now.end() || it->second != bytes) problems.push_back(name + ": the original changed");
  }
}

struct Found {
  int complete = 0;  // tables with every file clean, checked
  int refused = 0;   // tables refused by btOpen
};

// The tables of the new database `out` in `dir` (checked on a copy, since
// the checks open the files), against the original database `base`.
Found checkNewTables(const std::string& dir, const std::string& base, const std::string& out,
                     std::vector<std::string>& problems) {
  const std::string copy = freshDir();
  copyFiles(dir, copy);
  Found found;
  for (const auto& t : kTableFiles) {
    const std::string data = copy + "/" + out + t.data;
    if (!fs::exists(data)) continue;
    if (checkCleanTable(data, t.prefix, problems)) {
      found.complete += 1;
      // Each record where the original holds it, byte for byte.
      const Snapshot now = snapshotOf(data), was = snapshotOf(copy + "/" + base + t.data);
      for (size_t i = 1; i < now.slots.size(); ++i) {
        if (now.isFree(i)) continue;
        if (i >= was.slots.size() || now.slots[i] != was.slots[i])
          problems.push_back(data + ": record " + std::to_string(i + 1) + " is not the original's");
      }
      continue;
    }
    isam::btDataExt = t.data;
    isam::btIndexExt = t.prefix;
    const int16_t db = isam::btOpen((copy + "/" + out).c_str());
    if (db > 0) {
      problems.push_back(data + ": a table not all clean, yet btOpen accepted it");
      isam::btClose(db);
    } else {
      found.refused += 1;
    }
  }
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  fs::remove_all(copy);
  return found;
}

struct Case {
  const char* what;
  const std::string& (*start)();
  const char* database;
  int cachePages;  // pages of the page cache; 0: the budget
};

const std::string& oldFixture() { return fixture("old"); }

int runCase(const Case& c, const std::string& dir) {
  if (c.cachePages != 0 && isam::cacheSetCapacity(c.cachePages) != 0) return 98;
  return runStage(Program::dbrescue, dir, c.database);
}

class RescueInterruption : public ::testing::TestWithParam<Case> {};

TEST_P(RescueInterruption, OriginalUnchangedNewTablesCompleteOrRefused) {
  const Case c = GetParam();
  const std::string& start = c.start();
  const std::string out = std::string(c.database) + "-rescued";
  const auto original = filesOf(start);

  std::string ref = freshDir();
  copyFiles(start, ref);
  Outcome whole = runChild(Plan{}, [&] { return runCase(c, ref); });
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.out << whole.err;
  ASSERT_GT(whole.writes, 10);
  ASSERT_GT(whole.cleanHeaders, 0);
  fs::remove_all(ref);

  const std::vector<KillPoint> points = killPoints(whole);

  Found total;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(std::string(c.what) + ", " + point.what);
    std::string dir = freshDir();
    copyFiles(start, dir);
    Outcome o = runChild(point.plan, [&] { return runCase(c, dir); });
    ASSERT_EQ(o.signal, SIGKILL) << o.out << o.err;

    std::vector<std::string> problems;
    checkOriginal(original, dir, problems);
    checkMarks(o, problems);
    const Found found = checkNewTables(dir, c.database, out, problems);
    total.complete += found.complete;
    total.refused += found.refused;
    for (const auto& p : problems) ADD_FAILURE() << p;
    fs::remove_all(dir);
  }
  std::printf("[ summary  ] dbrescue, %s: %zu interruption points (%ld after clean headers), %ld writes in a whole "
              "run, %d complete tables checked, %d tables refused\n",
              c.what, points.size(), long(whole.cleanHeaders), long(whole.writes), total.complete, total.refused);
  // Kills land both where a table is whole and where it is not.
  EXPECT_GT(total.complete, 0);
  EXPECT_GT(total.refused, 0);
}

const auto kCases = ::testing::Values(Case{"in blocks", oldFixture, kDatabase, 0},
                                      // Index pages written back in the middle of a build.
                                      Case{"in blocks, cache of 5 pages", oldFixture, kDatabase, 5},
                                      Case{"record by record", uniqueFixture, kUnique, 0});

std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return std::string(param.param.start == oldFixture ? "Blocks" : "ByRecord") +
         (param.param.cachePages == 0 ? "" : "Cache" + std::to_string(param.param.cachePages));
}

INSTANTIATE_TEST_SUITE_P(Tables, RescueInterruption, kCases, caseName);

// btSize of every table of the new database, -1 where btOpen refuses it.
std::map<std::string, int32_t> sizesOf(const std::string& dir, const std::string& out) {
  std::map<std::string, int32_t> sizes;
  for (const auto& t : kTableFiles) {
    if (!fs::exists(dir + "/" + out + t.data)) continue;
    isam::btDataExt = t.data;
    isam::btIndexExt = t.prefix;
    const int16_t db = isam::btOpen((dir + "/" + out).c_str());
    sizes[t.data] = db > 0 ? isam::btSize(db) : -1;
    if (db > 0) isam::btClose(db);
  }
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  return sizes;
}

class RescueFullDisk : public ::testing::TestWithParam<Case> {};

TEST_P(RescueFullDisk, FailsWithItsMessageOrSavesAsWithRoom) {
  const Case c = GetParam();
  const std::string& start = c.start();
  const std::string out = std::string(c.database) + "-rescued";
  const auto original = filesOf(start);

  std::string ref = freshDir();
  copyFiles(start, ref);
  Outcome whole = runChild(Plan{}, [&] { return runCase(c, ref); });
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.out << whole.err;
  ASSERT_GT(whole.bytes, 198);
  const auto want = sizesOf(ref, out);
  fs::remove_all(ref);

  std::vector<int64_t> budgets = pointsOf(whole.bytes, 30);
  for (int64_t b : {int64_t(0), int64_t(197), int64_t(198), int64_t(199), whole.bytes - 1}) budgets.push_back(b);
  int failures = 0;
  Found total;
  for (int64_t budget : budgets) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(budget) + " bytes of room");
    std::string dir = freshDir();
    copyFiles(start, dir);
    Outcome o = runChild(Plan{Mode::budget, 0, false, budget}, [&] { return runCase(c, dir); });
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal << "\n" << o.out << o.err;
    std::vector<std::string> problems;
    checkOriginal(original, dir, problems);
    if (o.exitCode == 0) {
      EXPECT_EQ(sizesOf(dir, out), want) << "a success that saved less than a run with room";
    } else {
      failures += 1;
      EXPECT_TRUE(o.faulted) << "failed with room to spare\n" << o.out << o.err;
      EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
      EXPECT_NE(o.err.find("dbrescue: "), std::string::npos) << "no message\n" << o.out << o.err;
      const Found found = checkNewTables(dir, c.database, out, problems);
      total.complete += found.complete;
      total.refused += found.refused;
    }
    for (const auto& p : problems) ADD_FAILURE() << p;
    fs::remove_all(dir);
  }
  std::printf("[ summary  ] dbrescue, %s: %zu full-disk points, %ld bytes in a whole run, %d failed runs, "
              "%d complete tables and %d refused ones after them\n",
              c.what, budgets.size(), long(whole.bytes), failures, total.complete, total.refused);
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, RescueFullDisk, kCases, caseName);

}  // namespace
}  // namespace reliability
