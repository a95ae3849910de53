// stages.cpp — the programs as library calls, and the fixture databases.
#include "tests/reliability/stages.h"

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "convert/lookup.h"
#include "convert/mig1.h"
#include "convert/mig2.h"
#include "convert/mig3.h"
#include "convert/mig4.h"
#include "convert/stage.h"
#include "dates/dates.h"
#include "isam/bt.h"
#include "repair/key_pass.h"
#include "repair/repair.h"
#include "rescue/rescue.h"
#include "tests/reliability/harness.h"
#include "tests/test_support.h"

namespace reliability {

namespace fs = std::filesystem;

// Programs run here as calls inside a child process, on directories that build on one another.
// fixture makes a state on first use, and makeState copies the state before it into a new
// directory and runs one more program there, so asking for after3 first makes old, after1 and
// after2. All directories lie under the one root, which is made once per process.
const char* nameOf(Program p) {
  switch (p) {
    case Program::mig1: return "mig1";
    case Program::mig2: return "mig2";
    case Program::mig3: return "mig3";
    case Program::mig4: return "mig4";
    case Program::dbmend: return "dbmend";
    case Program::dbrescue: return "dbrescue";
  }
  return "?";
}

int runStage(Program p, const std::string& dir, const char* database) {
  // The working directory belongs to the whole process, and the program gets just a bare database
  // name, so the change has to come first. 99 stands for a run that never reached a program.
  if (::chdir(dir.c_str()) != 0) return 99;
  // A program starts with the initial name settings; the checks of this
  // process may have changed them before the fork.
  convert::useTable(convert::Table::contacts);
  // The main functions take a non-const argv, so the names are copied into writable arrays; a
  // database name is cut after 63 characters.
  char prog[16];
  char name[64];
  std::snprintf(prog, sizeof prog, "%s", nameOf(p));
  std::snprintf(name, sizeof name, "%s", database);
  char* argv[] = {prog, name, nullptr};
  char quiet[] = "-q";
  char* rescueArgv[] = {prog, quiet, name, nullptr};
  switch (p) {
    case Program::mig1: return convert::mig1Main(2, argv);
    case Program::mig2: return convert::mig2Main(2, argv);
    case Program::mig3: return convert::mig3Main(2, argv);
    case Program::mig4: return convert::mig4Main(2, argv);
    case Program::dbmend: return repair::dbmend(2, argv);
    case Program::dbrescue: return rescue::dbrescueMain(3, rescueArgv);
  }
  return 99;
}

namespace {

const std::string& root() {
  // The fixture lives as long as the test program.
  static const std::string r = testsupport::makeProgramDir("contactdb-rel");
  return r;
}

void makeState(const std::string& state, const std::string& dir) {
  fs::create_directories(dir);
  // The program changes its files in place, so it works on a copy and the earlier state stays
  // usable. It needs a child because runStage changes directory and the program may end the
  // process.
  auto stageFrom = [&](const char* prev, Program p) {
    copyFiles(fixture(prev), dir);
    Outcome o = runChild(Plan{}, [&] { return runStage(p, dir, kDatabase); });
    if (!o.exited || o.exitCode != 0) {
      ADD_FAILURE() << "fixture " << state << ": " << nameOf(p) << " failed:\n" << o.out << o.err;
    }
  };
  if (state == "old") {
    int rc = runProgram(MKOLDDB_PATH, {dir + "/" + kDatabase, "--seed", "7", "--contacts", "40", "--notes",
                                       "70", "--logs", "70", "--free", "5"});
    if (rc != 0) ADD_FAILURE() << "mkolddb failed with " << rc;
  } else if (state == "after1") {
    stageFrom("old", Program::mig1);
  } else if (state == "after2") {
    stageFrom("after1", Program::mig2);
  } else if (state == "after3") {
    stageFrom("after2", Program::mig3);
  } else {
    ADD_FAILURE() << "no fixture state " << state;
  }
}

}  // namespace

// The entry is added after makeState returns, since that call adds earlier states to the same map.
// A std::map does not move its elements, so the returned reference stays valid.
const std::string& fixture(const std::string& state) {
  static std::map<std::string, std::string> made;
  auto it = made.find(state);
  if (it != made.end()) return it->second;
  std::string dir = root() + "/" + state;
  makeState(state, dir);
  return made.emplace(state, dir).first->second;
}

std::string freshDir() {
  static int serial = 0;
  std::string dir = root() + "/run" + std::to_string(++serial);
  fs::create_directories(dir);
  return dir;
}

// The two extensions are globals of the isam library, set before the table is made and put back at
// the end. The checks are EXPECT, not ASSERT, because an early return would skip putting them
// back.
void makeUniqueTable(const std::string& base, const char* dataExt, const char* indexExt, int16_t size) {
  isam::btDataExt = dataExt;
  isam::btIndexExt = indexExt;
  // The row with offset -1 ends the key list.
  const isam::KeyDef keys[] = {{0, 4, 4}, {-1, 0, 0}};
  EXPECT_EQ(isam::btCreate(base.c_str(), size, keys, 0), 1);
  const int16_t db = isam::btOpen(base.c_str());
  EXPECT_GT(db, 0);
  std::vector<uint8_t> rec(static_cast<size_t>(size));
  for (uint8_t n = 1; n <= 30; ++n) {
    // The filler letter follows the key: 7 gives 'h', and 26 gives 'a' again. The first four bytes
    // are then overwritten with the key, low byte first.
    std::fill(rec.begin(), rec.end(), uint8_t('a' + n % 26));
    rec[0] = n;
    rec[1] = rec[2] = rec[3] = 0;
    EXPECT_EQ(isam::btAdd(db, rec.data()), 1);
    // btDelete takes no record number, so it has to follow the add of the record it removes.
    if ((n == 7 || n == 20) && isam::btDelete(db) != 1) ADD_FAILURE() << "record " << int(n) << " not deleted";
  }
  EXPECT_EQ(isam::btClose(db), 1);
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
}

const std::string& uniqueFixture() {
  static const std::string dir = [] {
    std::string d = freshDir();
    makeUniqueTable(d + "/" + kUnique, ".not", ".nt", 259);
    return d;
  }();
  return dir;
}

void useWorkers(const char* workers) {
  if (workers != nullptr)
    ::setenv("DBMEND_WORKERS", workers, 1);
  else
    ::unsetenv("DBMEND_WORKERS");
}

void buildKeyByKey(bool on) { repair::setKeyBudget(on ? 0 : repair::kKeyBudget); }

}  // namespace reliability
