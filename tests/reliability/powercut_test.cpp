// powercut_test.cpp — every program run once with its file calls recorded,
// then every state a power cut could leave (powercut.h) checked:
//   - every table whose files all carry a clean header is complete: the
//     counters and the deletion chain of its data file add up, and each
//     index holds exactly the keys of the records in use and passes the
//     structural check;
//   - every other table is refused by btOpen, and a contacts or notes table
//     is cured by dbmend (run on a copy): the table is then clean and
//     complete. A data file without a header of its own or without its
//     catalog record (a table cut in the middle of its creation, before
//     its header or its catalog reached the disk) cannot be mended, nor
//     can the notes of a database without a contacts table (dbmend ends at
//     the missing contacts file); such tables are counted apart;
//   - the old database of a conversion is unchanged, but for the
//     bookkeeping that an open writes into a header (the file headers of
//     the old database are rewritten by the stages' closes); the database
//     dbrescue reads is unchanged byte for byte;
//   - after dbconvert --install, the files under the user's name are the
//     complete old database, the complete new one (as the run left it), or
//     there is a journal, and the next dbconvert run finishes or undoes
//     the install, in success, leaving the one or the other and no
//     journal; with the new one under the name, the old one is whole in
//     the backup folder;
//   - a power cut after a run that ended in success keeps every file the
//     run left, with its bytes (a store file's header may lack the
//     bookkeeping of an open that only read it): what the next program
//     counts on is durable once a program has ended.
// The counts of states per program and model, and of the tables found
// clean, refused and cured, are printed as "[ summary  ]" lines.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "isam/lio.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/powercut.h"
#include "tests/reliability/stages.h"
#include "tests/reliability/tables.h"
#include "tests/test_support.h"
#include "tools/dbconvert.h"
#include "tools/header_keep.h"
#include "tools/install.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using powercut::Cut;
using powercut::Model;

constexpr size_t kShownProblems = 12;
constexpr int kHeader = 198;  // file header of the store's files
constexpr int kTypeAt = 2;    // 16-bit type, 6 for a data file
constexpr int kSlotLenAt = 6;
constexpr int kDataType = 6;

// What a run must leave of the database it started from.
enum class Source {
  changed,    // the program changes it (dbmend)
  converted,  // a conversion only reads it; the stages' closes rewrite the headers' bookkeeping
  readOnly,   // read through read-only descriptors: byte for byte
  installed,  // dbconvert --install: the old or the new database under the name
};

struct Case {
  const char* name;
  const std::string& (*start)();
  int (*run)(const std::string& dir);
  std::vector<std::string> databases;  // the databases whose tables are judged
  Source source;
  int writePoints;  // sampled writes for the torn-write and folder models
};

struct Tally {
  int clean = 0;      // tables with every file clean (checked complete)
  int refused = 0;    // other tables, refused by btOpen
  int cured = 0;      // refused contacts and notes tables that dbmend made clean and complete
  int headerless = 0; // refused contacts and notes tables of a database with a data file lacking its header or catalog
  int noContacts = 0; // refused notes tables of a database without contacts, which dbmend leaves alone
  int finished = 0;   // journals the next run finished
  int undone = 0;     // journals the next run undid
  int old = 0, fresh = 0;  // install states with the old or the new database under the name
};

Bytes fileBytes(const std::string& path) { return testsupport::readFile(path); }

uint16_t le16(const Bytes& b, size_t at) { return b.size() < at + 2 ? 0 : uint16_t(b[at] | b[at + 1] << 8); }

// A data file with a header of its own and the catalog slot behind it:
// what dbmend needs to mend a table.
bool mendable(const std::string& data) {
  const Bytes b = fileBytes(data);
  const int slotLen = int16_t(le16(b, kSlotLenAt));
  return b.size() >= size_t(kHeader) && le16(b, kTypeAt) == kDataType && slotLen > 0 &&
         int16_t(le16(b, 0)) == slotLen && b.size() >= size_t(kHeader + slotLen);
}

int16_t openTable(const std::string& base, const TableFiles& t) {
  isam::btDataExt = t.data;
  isam::btIndexExt = t.prefix;
  const int16_t db = isam::btOpen(base.c_str());
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  return db;
}

bool mendedTable(const TableFiles& t) { return std::strcmp(t.data, ".dt") == 0 || std::strcmp(t.data, ".not") == 0; }

// The tables of each database named, in the state `dir`; `before` holds
// the files the run started from, whose data files had all they need.
void checkTables(const std::string& dir, const std::vector<std::string>& databases,
                 const std::map<std::string, Bytes>& before, Tally& tally, std::vector<std::string>& problems) {
  const std::string copy = freshDir();
  copyFiles(dir, copy);
  for (const std::string& database : databases) {
    std::vector<const TableFiles*> toMend;
    for (const TableFiles& t : kTableFiles) {
      const std::string data = copy + "/" + database + t.data;
      if (!fs::exists(data)) continue;
      if (checkCleanTable(data, t.prefix, problems)) {
        tally.clean += 1;
        continue;
      }
      const int16_t db = openTable(copy + "/" + database, t);
      if (db > 0) {
        problems.push_back(database + t.data + ": not every file clean, yet btOpen accepted the table");
        isam::btClose(db);
        continue;
      }
      tally.refused += 1;
      if (mendedTable(t)) toMend.push_back(&t);
    }
    if (toMend.empty()) continue;
    // dbmend mends the notes table after the contacts table, and ends at
    // once (in success) where the contacts data file is missing.
    if (!fs::exists(copy + "/" + database + ".dt")) {
      tally.noContacts += int(toMend.size());
      continue;
    }
    // dbmend checks every data file it mends before its first write: one
    // without its header or catalog stops it for the whole database.
    bool headerless = false;
    for (const TableFiles& t : kTableFiles) {
      const std::string data = copy + "/" + database + t.data;
      if (!mendedTable(t) || !fs::exists(data) || mendable(data)) continue;
      headerless = true;
      // Only a table the run is making may lack them.
      if (before.count(database + t.data) != 0)
        problems.push_back(database + t.data + ": the run found it whole, and a power cut leaves it without its "
                           "header or catalog");
    }
    if (headerless) {
      tally.headerless += int(toMend.size());
      continue;
    }
    const std::string mended = freshDir();
    copyFiles(dir, mended);
    const Outcome o = runChild(Plan{}, [&] { return runStage(Program::dbmend, mended, database.c_str()); });
    if (!o.exited || o.exitCode != 0)
      problems.push_back(database + ": dbmend failed (exit " + std::to_string(o.exitCode) + "): " + o.out + o.err);
    for (const TableFiles* t : toMend) {
      std::vector<std::string> found;
      if (!checkCleanTable(mended + "/" + database + t->data, t->prefix, found) || !found.empty()) {
        problems.push_back(database + t->data + ": refused, and dbmend did not make it clean and complete" +
                           (found.empty() ? std::string() : ": " + found.front()));
      } else {
        tally.cured += 1;
      }
    }
    fs::remove_all(mended);
  }
  fs::remove_all(copy);
}

// The files of database `name` in `dir`, by name.
std::map<std::string, Bytes> databaseFilesOf(const std::string& dir, const std::string& name) {
  std::map<std::string, Bytes> files;
  for (const auto& [file, bytes] : filesOf(dir)) {
    if (file.size() > name.size() && file.compare(0, name.size(), name) == 0 &&
        dbconvert::isDatabaseExtension(file.substr(name.size())))
      files[file] = bytes;
  }
  return files;
}

// The same file, but for the bookkeeping an open writes into a store file's
// header.
bool sameButBookkeeping(const Bytes& was, const Bytes& now) {
  if (was == now) return true;
  if (was.size() != now.size() || was.size() < size_t(kHeader)) return false;
  return std::equal(was.begin() + kHeader, was.end(), now.begin() + kHeader) &&
         dbconvert::onlyOpenBookkeeping(was.data(), now.data());
}

// Problems for every file of `want` that `now` lacks or holds otherwise.
void compareFiles(const std::map<std::string, Bytes>& want, const std::map<std::string, Bytes>& now, bool exact,
                  const char* what, std::vector<std::string>& problems) {
  for (const auto& [name, bytes] : want) {
    auto it = now.find(name);
    if (it == now.end()) problems.push_back(name + ": " + what + " lacks it");
    else if (exact ? it->second != bytes : !sameButBookkeeping(bytes, it->second))
      problems.push_back(name + ": " + what + " holds it changed");
  }
}

// Every file under `dir` (in its folders too) by its path there.
std::map<std::string, Bytes> treeOf(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = fileBytes(e.path().string());
  return files;
}

enum class Under { old, fresh, neither };

// What lies under the user's name `name` in `dir`.
Under underName(const std::string& dir, const std::map<std::string, Bytes>& old,
                const std::map<std::string, Bytes>& fresh) {
  const auto now = databaseFilesOf(dir, kDatabase);
  std::vector<std::string> none;
  auto sameSet = [&](const std::map<std::string, Bytes>& want) {
    if (now.size() != want.size()) return false;
    for (const auto& [file, bytes] : want) {
      auto it = now.find(file);
      if (it == now.end()) return false;
    }
    return true;
  };
  if (sameSet(old)) {
    compareFiles(old, now, false, "", none);
    if (none.empty()) return Under::old;
  }
  none.clear();
  if (sameSet(fresh)) {
    compareFiles(fresh, now, true, "", none);
    if (none.empty()) return Under::fresh;
  }
  return Under::neither;
}

int runDbconvert(const std::string& dir, std::vector<const char*> args) {
  if (::chdir(dir.c_str()) != 0) return 99;
  args.insert(args.begin(), "dbconvert");
  return dbconvert::dbconvertMain(int(args.size()), args.data());
}

// With the new database under the name, the old one is whole in the backup
// folder.
constexpr char kBackup[] = "CONTACT.before-conversion";

void checkBackup(const std::string& dir, const std::map<std::string, Bytes>& old, std::vector<std::string>& problems) {
  const std::string backup = dir + "/" + kBackup;
  if (!fs::is_directory(backup)) {
    problems.push_back(std::string("the new database is installed, but there is no ") + kBackup);
    return;
  }
  compareFiles(old, databaseFilesOf(backup, kDatabase), false, "the backup folder", problems);
}

// The install states: the old database, the new one (and the old one in the
// backup folder), or a journal that the next run finishes or undoes into
// one of them.
void checkInstall(const std::string& dir, const std::map<std::string, Bytes>& old,
                  const std::map<std::string, Bytes>& fresh, Tally& tally, std::vector<std::string>& problems) {
  const bool journal = fs::exists(dir + "/" + dbconvert::kJournal);
  if (!journal) {
    const Under u = underName(dir, old, fresh);
    if (u == Under::old) tally.old += 1;
    if (u == Under::fresh) {
      tally.fresh += 1;
      checkBackup(dir, old, problems);
    }
    if (u == Under::old || u == Under::fresh) return;
    problems.push_back("no journal, and neither the complete old nor the complete new database under the name");
    return;
  }
  const std::string next = freshDir();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::path to = next / e.path().lexically_relative(dir);
    if (e.is_directory()) fs::create_directories(to);
    else fs::copy_file(e.path(), to);
  }
  const Outcome o = runChild(Plan{}, [&] { return runDbconvert(next, {"-q", kDatabase}); });
  const Under u = underName(next, old, fresh);
  if (fs::exists(next + "/" + dbconvert::kJournal)) problems.push_back("the next run left the journal: " + o.err);
  if (!o.exited || o.exitCode != 0)
    problems.push_back("the next run over the journal failed (exit " + std::to_string(o.exitCode) + "): " + o.err);
  if (u == Under::neither)
    problems.push_back("after the next run (exit " + std::to_string(o.exitCode) +
                       "), neither the complete old nor the complete new database under the name: " + o.err);
  if (u == Under::fresh) {
    tally.finished += 1;
    checkBackup(next, old, problems);
  }
  if (u == Under::old) tally.undone += 1;
  fs::remove_all(next);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, EveryStateIsCompleteOrRefusedAndCured) {
  const Case c = GetParam();
  const std::string& start = c.start();
  const auto before = filesOf(start);
  std::map<std::string, Bytes> old;
  for (const auto& [name, bytes] : databaseFilesOf(start, c.databases.front())) old[name] = bytes;

  const std::string dir = freshDir();
  copyFiles(start, dir);
  const powercut::Recording r = powercut::record(dir, [&] { return c.run(dir); });
  ASSERT_TRUE(r.outcome.exited && r.outcome.exitCode == 0) << r.outcome.out << r.outcome.err;
  ASSERT_GT(r.syncs, 0);
  ASSERT_GT(r.writes, 10);
  const auto fresh = databaseFilesOf(dir, kDatabase);
  const auto made = treeOf(dir);

  Tally tally;
  std::vector<std::string> faults, problems;
  size_t failedStates = 0;
  const powercut::StateCounts counts = powercut::forEachState(
      r, c.writePoints,
      [&](const Cut& cut, const std::string& state) {
        std::vector<std::string> found;
        // A run that ended in success has made what it wrote durable: a
        // power cut after it keeps every file as the run left it (a store
        // file's header may lack the bookkeeping of a read-only open).
        if (cut.atEnd) compareFiles(made, treeOf(state), false, "a power cut after the run", found);
        checkTables(state, c.databases, before, tally, found);
        switch (c.source) {
          case Source::changed: break;
          case Source::converted: compareFiles(old, filesOf(state), false, "the old database", found); break;
          case Source::readOnly: compareFiles(before, filesOf(state), true, "the database read", found); break;
          case Source::installed: checkInstall(state, old, fresh, tally, found); break;
        }
        if (found.empty()) return;
        failedStates += 1;
        for (const std::string& f : found)
          if (problems.size() < kShownProblems) problems.push_back(cut.what + ": " + f);
      },
      faults);
  fs::remove_all(dir);

  std::printf("[ summary  ] %s: %zu events (%ld writes, %ld syncs of files, %ld of folders, %ld folder changes)\n",
              c.name, r.events.size(), long(r.writes), long(r.syncs), long(r.folderSyncs), long(r.folderChanges));
  int states = 0;
  for (int m = 0; m < powercut::kModels; ++m) {
    std::printf("[ summary  ] %s, %s: %d cuts, %d distinct states checked\n", c.name, powercut::nameOf(Model(m)),
                counts.cuts[m], counts.distinct[m]);
    states += counts.distinct[m];
  }
  std::printf("[ summary  ] %s: %d states, %zu with problems; tables: %d clean and complete, %d refused, %d of them "
              "cured by dbmend, %d with a data file lacking the header or catalog to mend from, %d without a contacts table",
              c.name, states, failedStates, tally.clean, tally.refused, tally.cured, tally.headerless, tally.noContacts);
  if (c.source == Source::installed)
    std::printf("; under the name: %d old, %d new; journals: %d finished, %d undone", tally.old, tally.fresh,
                tally.finished, tally.undone);
  std::printf("\n");

  for (const std::string& f : faults) ADD_FAILURE() << "replay: " << f;
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(failedStates, 0u) << "states with problems (the first " << kShownProblems << " problems are shown)";
  // The cuts land both where tables are whole and where they are not.
  EXPECT_GT(states, 0);
  EXPECT_GT(tally.refused, 0);
}

int stageRun(Program p, const std::string& dir) { return runStage(p, dir, kDatabase); }

const std::string& oldFixture() { return fixture("old"); }
const std::string& after1() { return fixture("after1"); }
const std::string& after2() { return fixture("after2"); }
const std::string& after3() { return fixture("after3"); }

// The database with a unique index, with a contacts table of such records
// beside its notes, so that dbmend can mend both.
const std::string& uniqueBoth() {
  static const std::string dir = [] {
    std::string d = freshDir();
    copyFiles(uniqueFixture(), d);
    makeUniqueTable(d + "/" + kUnique, ".dt", ".nx", 64);
    return d;
  }();
  return dir;
}

// Each program and the state it starts from. Write points: 40 sampled
// writes per run for the torn-write and folder models, on top of every
// sync and every change of a folder.
const Case kCases[] = {
    {"mig1", oldFixture, [](const std::string& d) { return stageRun(Program::mig1, d); }, {kDatabase, kTemp},
     Source::converted, 40},
    {"mig2", after1, [](const std::string& d) { return stageRun(Program::mig2, d); }, {kDatabase, kTemp},
     Source::converted, 40},
    {"mig3", after2, [](const std::string& d) { return stageRun(Program::mig3, d); }, {kDatabase, kTemp},
     Source::converted, 40},
    {"mig4", after3, [](const std::string& d) { return stageRun(Program::mig4, d); }, {kDatabase, kTemp},
     Source::converted, 40},
    {"dbmendWorkers1", oldFixture,
     [](const std::string& d) {
       useWorkers("1");
       return stageRun(Program::dbmend, d);
     },
     {kDatabase}, Source::changed, 40},
    {"dbmendWorkers3", oldFixture,
     [](const std::string& d) {
       useWorkers("3");
       return stageRun(Program::dbmend, d);
     },
     {kDatabase}, Source::changed, 40},
    {"dbrescueBlocks", oldFixture, [](const std::string& d) { return stageRun(Program::dbrescue, d); },
     {kDatabase, kRescued}, Source::readOnly, 40},
    {"dbrescueByRecord", uniqueBoth, [](const std::string& d) { return runStage(Program::dbrescue, d, kUnique); },
     {kUnique, std::string(kUnique) + "-rescued"}, Source::readOnly, 40},
    {"dbconvert", oldFixture, [](const std::string& d) { return runDbconvert(d, {"-q", kDatabase}); },
     {kDatabase, kTemp}, Source::converted, 40},
    {"dbconvertInstall", oldFixture,
     [](const std::string& d) { return runDbconvert(d, {"-q", "--install", kDatabase}); }, {kDatabase, kTemp},
     Source::installed, 40},
};

INSTANTIATE_TEST_SUITE_P(Programs, PowerCut, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace reliability
