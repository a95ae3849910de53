// fulldisk_test.cpp — programs on a disk that fills up: the write that
// crosses a byte budget is cut short, every later one fails with ENOSPC.
//
// A program whose write was cut or refused must stop with its failure exit
// code (1 for the conversion stages and dbrescue, 255 for dbmend) and a
// message; one whose writes all went through must succeed. Nothing may end by a signal.
// A run that succeeds must leave every table it wrote as whole as a run
// with room to spare (a cut write of a file that was only read, such as
// the header of an old table at its close, loses nothing). mig1 alone goes
// on after it failed to create the notes, letters & calls or reminder
// table, with its message; such a table must then be refused by the
// database API or open empty, so that the stage that needs it stops. After
// a failed dbmend, a second run with room finishes the repair.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/stage.h"
#include "isam/bt.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"
#include "tests/reliability/tables.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// What a run left: per table of the written database, btSize after btOpen,
// -1 when btOpen refuses the table, -2 when btSize finds it inconsistent.
using Sizes = std::map<convert::Table, int32_t>;

Sizes sizesOf(const std::string& dir, const char* database, bool allTables) {
  Sizes sizes;
  std::vector<convert::Table> tables{convert::Table::contacts, convert::Table::notes};
  if (allTables) tables.insert(tables.end(), {convert::Table::logs, convert::Table::reminders});
  for (convert::Table t : tables) {
    convert::useTable(t);
    int16_t db = isam::btOpen((dir + "/" + database).c_str());
    if (db <= 0) {
      sizes[t] = -1;
      continue;
    }
    int32_t n = isam::btSize(db);
    sizes[t] = n < 0 ? -2 : n;
    isam::btClose(db);
  }
  convert::useTable(convert::Table::contacts);
  return sizes;
}

// mig1's messages for a table it goes on without.
bool namesOptionalTable(const std::string& err) {
  for (const char* m : {"ERROR: couldn't create notes ", "ERROR: notes exists\n", "ERROR: couldn't create log",
                        "ERROR: log already exists\n", "ERROR: couldn't create reminder ",
                        "ERROR: reminder  already exists\n"}) {
    if (err.find(m) != std::string::npos) return true;
  }
  return false;
}

struct Case {
  Program program;
  const char* start;
  const char* argument;  // the database name it is given
  const char* written;   // the database it writes
  int failureCode;
  bool goesOnWithoutTables;  // mig1
  const char* workers;       // DBMEND_WORKERS in the runs with a budget; null: not set
  bool keyByKey;             // dbmend's indexes built key by key (buildKeyByKey)
};

class FullDisk : public ::testing::TestWithParam<Case> {};

TEST_P(FullDisk, CutWritesEndInFailureNeverInSuccess) {
  const Case c = GetParam();
  const std::string& start = fixture(c.start);

  std::string ref = freshDir();
  copyFiles(start, ref);
  Outcome whole = runChild(Plan{}, [&] { return runStage(c.program, ref, c.argument); });
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.out << whole.err;
  ASSERT_GT(whole.bytes, 198);
  const bool allTables = c.program != Program::dbmend;
  const Sizes want = sizesOf(ref, c.written, allTables);
  const Snapshot mainBefore = snapshotOf(start + "/" + c.written + ".dt");
  const Snapshot notesBefore = snapshotOf(start + "/" + c.written + ".not");
  fs::remove_all(ref);

  // Budgets: spread over the whole run, at and beside the header size, and
  // one byte short of the whole run.
  std::vector<int64_t> budgets = pointsOf(whole.bytes, 30);
  for (int64_t b : {int64_t(0), int64_t(197), int64_t(198), int64_t(199), whole.bytes - 1}) budgets.push_back(b);

  int points = 0;
  int falseSuccesses = 0;
  for (int64_t budget : budgets) {
    SCOPED_TRACE(std::string(nameOf(c.program)) + " with " + std::to_string(budget) + " bytes of room");
    std::string dir = freshDir();
    copyFiles(start, dir);
    Outcome o = runChild(Plan{Mode::budget, 0, false, budget}, [&] {
      useWorkers(c.workers);
      buildKeyByKey(c.keyByKey);
      return runStage(c.program, dir, c.argument);
    });
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal << "\n" << o.out << o.err;
    if (o.exitCode == 0) {
      // Success: the database is whole, as after a run with room to spare.
      // mig1 may have gone on without a table it names; that table must be
      // refused or empty, so that the stage that needs it stops.
      Sizes got = sizesOf(dir, c.written, allTables);
      bool optional = c.goesOnWithoutTables && namesOptionalTable(o.err);
      bool intact = true;
      for (const auto& [table, size] : want) {
        bool ok = got[table] == size ||
                  (optional && table != convert::Table::contacts && (got[table] == -1 || got[table] == 0));
        if (!ok) {
          ADD_FAILURE() << "table " << int(table) << ": size " << got[table] << ", whole run " << size << "\n"
                        << o.out << o.err;
          intact = false;
        }
      }
      if (!intact) ++falseSuccesses;
    } else {
      EXPECT_TRUE(o.faulted) << "failed with room to spare\n" << o.out << o.err;
      EXPECT_EQ(o.exitCode, c.failureCode) << o.out << o.err;
      EXPECT_FALSE(o.out.empty() && o.err.empty()) << "no message";
      if (c.program == Program::dbmend) {
        // Room again: a second run finishes the repair, losing nothing.
        Outcome again = runChild(Plan{}, [&] { return runStage(Program::dbmend, dir, c.argument); });
        EXPECT_TRUE(again.exited && again.exitCode == 0) << again.out << again.err;
        std::vector<std::string> problems;
        std::string db = dir + "/" + c.written;
        checkRepaired(db + ".dt", ".nx", mainBefore, problems);
        checkRepaired(db + ".not", ".nt", notesBefore, problems);
        for (const auto& p : problems) ADD_FAILURE() << p;
      }
    }
    ++points;
    fs::remove_all(dir);
  }
  std::printf("[ summary  ] %s%s: %d full-disk points, %ld bytes in a whole run, %d false successes\n",
              nameOf(c.program), c.workers == nullptr ? "" : " in workers", points, long(whole.bytes), falseSuccesses);
  EXPECT_EQ(falseSuccesses, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, FullDisk,
                         ::testing::Values(Case{Program::mig1, "old", kDatabase, kTemp, 1, true, nullptr, false},
                                           Case{Program::mig2, "after1", kDatabase, kTemp, 1, false, nullptr, false},
                                           Case{Program::mig3, "after2", kDatabase, kTemp, 1, false, nullptr, false},
                                           Case{Program::mig4, "after2", kDatabase, kTemp, 1, false, nullptr, false},
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 255, false, nullptr, false},
                                           // The index builds in three workers sharing the room.
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 255, false, "3", false},
                                           // Every index key by key, its pages through the cache.
                                           Case{Program::dbmend, "old", kDatabase, kDatabase, 255, false, nullptr, true},
                                           Case{Program::dbrescue, "old", kDatabase, kRescued, 1, false, nullptr, false}),
                         [](const auto& param) {
                           return std::string(nameOf(param.param.program)) +
                                  (param.param.workers == nullptr ? "" : std::string("Workers") + param.param.workers) +
                                  (param.param.keyByKey ? "KeyByKey" : "");
                         });

}  // namespace
}  // namespace reliability
