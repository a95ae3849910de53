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
//   - after dbimport (into a new name, and with --replace over a
//     database), the name holds nothing or the old database, or the
//     complete imported one (as the run left it), or there is
//     NAME.importing, and the next dbimport finishes the import (with its
//     plan) or removes it and imports anew, in success, leaving the
//     imported database (the same records) and no NAME.importing; every
//     old file is whole, under the name or in NAME.before-import. A cut
//     between the removal of the plan and that of the folder leaves the
//     imported database beside an empty NAME.importing: the next run
//     removes it and refuses to import over the database (exit 1), which
//     it leaves as it is;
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
#include "dbconvert/dbconvert.h"
#include "dbconvert/header_keep.h"
#include "dbconvert/install.h"
#ifdef CONTACTDB_HAVE_IMPORT
#include "import/dbimport.h"
#include "export/dbexport.h"
#endif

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
  imported,   // dbimport: nothing (a new name) or the old database, or the imported one, under the name
};

struct Case {
  const char* name;
  const std::string& (*start)();
  int (*run)(const std::string& dir);
  std::vector<std::string> databases;  // the databases whose tables are judged
  Source source;
  int writePoints;  // sampled writes for the torn-write and folder models
  bool replace = false;  // dbimport --replace over the database of `start`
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
  int removed = 0;    // stopped imports without a plan, which the next run removed before importing
  int emptyWork = 0;  // the imported database in place beside an empty NAME.importing (its plan removed)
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

// The same file but for its header (where a run that makes the file again
// stamps its own time).
bool sameRecords(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && a.size() >= size_t(kHeader) && std::equal(a.begin() + kHeader, a.end(), b.begin() + kHeader);
}

// What lies under the user's name `name` in `dir`.
Under underName(const std::string& dir, const std::map<std::string, Bytes>& old,
                const std::map<std::string, Bytes>& fresh, const std::string& name = kDatabase,
                bool freshHeaders = true) {
  const auto now = databaseFilesOf(dir, name);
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
    if (freshHeaders) {
      compareFiles(fresh, now, true, "", none);
      if (none.empty()) return Under::fresh;
    } else if (std::all_of(fresh.begin(), fresh.end(), [&](const auto& f) { return sameRecords(f.second, now.at(f.first)); })) {
      return Under::fresh;
    }
  }
  return Under::neither;
}

int runDbconvert(const std::string& dir, std::vector<const char*> args) {
  if (::chdir(dir.c_str()) != 0) return 99;
  args.insert(args.begin(), "dbconvert");
  return dbconvert::dbconvertMain(int(args.size()), args.data());
}

// A fresh folder with every file and folder of `dir`.
std::string copyOfTree(const std::string& dir) {
  const std::string copy = freshDir();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::path to = copy / e.path().lexically_relative(dir);
    if (e.is_directory()) fs::create_directories(to);
    else fs::copy_file(e.path(), to);
  }
  return copy;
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
  const std::string next = copyOfTree(dir);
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

#ifdef CONTACTDB_HAVE_IMPORT
// The database an import makes, and the one --replace moves aside.
constexpr char kImportNew[] = "NEW";
constexpr char kImportedName[] = "CONTACT";  // the export's source, and the name --replace imports over

// The export of the fixture database (made once), as the PATH of --from csv.
const std::string& exported();

int runDbimport(const std::string& dir, const char* name, bool replace) {
  if (::chdir(dir.c_str()) != 0) return 99;
  std::vector<const char*> args{"dbimport", name, "--from", "csv", exported().c_str()};
  if (replace) args.push_back("--replace");
  args.push_back(nullptr);
  return dbimport::dbimportMain(int(args.size() - 1), args.data());
}

const char* importedName(const Case& c) { return c.replace ? kImportedName : kImportNew; }

// Every file of the old database is whole, under the name or in
// NAME.before-import (where --replace moves it).
void checkOldKept(const std::string& dir, const std::string& name, const std::map<std::string, Bytes>& old,
                  std::vector<std::string>& problems) {
  const auto here = databaseFilesOf(dir, name);
  const std::string backup = dir + "/" + name + ".before-import";
  const auto moved = fs::is_directory(backup) ? databaseFilesOf(backup, name) : std::map<std::string, Bytes>{};
  for (const auto& [file, bytes] : old) {
    auto h = here.find(file);
    auto m = moved.find(file);
    const bool inPlace = h != here.end() && sameButBookkeeping(bytes, h->second);
    const bool aside = m != moved.end() && sameButBookkeeping(bytes, m->second);
    if (!inPlace && !aside) problems.push_back(file + ": the old database lost it, or holds it changed");
  }
}

// Nothing or the old database under the name, or the imported one; or what
// a stopped import left in NAME.importing, which the next run finishes
// (with a plan) or removes before it imports: it ends in success, leaving
// the imported database.
void checkImport(const std::string& dir, const Case& c, const std::map<std::string, Bytes>& old,
                 const std::map<std::string, Bytes>& fresh, Tally& tally, std::vector<std::string>& problems) {
  const std::string name = importedName(c);
  const std::map<std::string, Bytes> none;
  const std::map<std::string, Bytes>& before = c.replace ? old : none;
  if (c.replace) checkOldKept(dir, name, old, problems);
  const std::string work = dir + "/" + name + ".importing";
  if (!fs::exists(work)) {
    const Under u = underName(dir, before, fresh, name, true);
    if (u == Under::old) {
      tally.old += 1;
      // A --replace run refuses to start over a backup folder: one left
      // beside the old database would stop the user's next import.
      if (fs::exists(dir + "/" + name + ".before-import"))
        problems.push_back("the old database under the name, beside " + name + ".before-import");
    }
    if (u == Under::fresh) tally.fresh += 1;
    if (u == Under::neither)
      problems.push_back("no " + name + ".importing, and neither " + (c.replace ? "the old" : "nothing") +
                         " nor the complete imported database under the name");
    return;
  }
  const bool plan = fs::exists(work + "/plan");
  const std::string next = copyOfTree(dir);
  // A cut between the removal of the plan and that of the folder leaves
  // the imported database whole under the name and NAME.importing empty.
  // The next run removes the folder, takes it for an import stopped while
  // it built, and refuses (exit 1) to import over the database that is
  // there: nothing is lost, the name keeps the imported database.
  if (!plan && fs::is_empty(work) && underName(dir, before, fresh, name, true) == Under::fresh) {
    const Outcome o = runChild(Plan{}, [&] { return runDbimport(next, name.c_str(), c.replace); });
    if (!o.exited || o.exitCode != 1) problems.push_back("the next run beside an empty " + name + ".importing: exit " +
                                                         std::to_string(o.exitCode) + ": " + o.err);
    if (fs::exists(next + "/" + name + ".importing") || underName(next, before, fresh, name, true) != Under::fresh)
      problems.push_back("the next run beside an empty " + name + ".importing changed what is under the name: " + o.err);
    if (c.replace) checkOldKept(next, name, old, problems);
    tally.emptyWork += 1;
    fs::remove_all(next);
    return;
  }
  const Outcome o = runChild(Plan{}, [&] { return runDbimport(next, name.c_str(), c.replace); });
  if (!o.exited || o.exitCode != 0)
    problems.push_back(std::string("the next run over a stopped import failed (exit ") + std::to_string(o.exitCode) +
                       "): " + o.err);
  if (fs::exists(next + "/" + name + ".importing")) problems.push_back("the next run left " + name + ".importing");
  // The next run may import anew: the same records, its own headers.
  if (underName(next, before, fresh, name, false) != Under::fresh)
    problems.push_back("after the next run over a stopped import" + std::string(plan ? " with its plan" : "") +
                       ", not the complete imported database under the name: " + o.err);
  if (c.replace) checkOldKept(next, name, old, problems);
  (plan ? tally.finished : tally.removed) += 1;
  fs::remove_all(next);
}
#endif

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
  const auto fresh = databaseFilesOf(dir, c.source == Source::imported ? c.databases.front() : kDatabase);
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
          case Source::imported:
#ifdef CONTACTDB_HAVE_IMPORT
            checkImport(state, c, old, fresh, tally, found);
#endif
            break;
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
  if (c.source == Source::imported)
    std::printf("; under the name: %d %s, %d imported; stopped imports: %d finished, %d removed; %d imported beside "
                "an empty NAME.importing", tally.old, c.replace ? "old" : "empty", tally.fresh, tally.finished,
                tally.removed, tally.emptyWork);
  std::printf("\n");

  for (const std::string& f : faults) ADD_FAILURE() << "replay: " << f;
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(failedStates, 0u) << "states with problems (the first " << kShownProblems << " problems are shown)";
  // The cuts land both where tables are whole and where they are not.
  EXPECT_GT(states, 0);
  if (c.source != Source::imported) {
    EXPECT_GT(tally.refused, 0);
    return;
  }
  // An import puts only whole, synced tables under the name; the cuts land
  // before it, after it, and on a stopped import with and without a plan.
  EXPECT_GT(tally.old, 0);
  EXPECT_GT(tally.fresh, 0);
  EXPECT_GT(tally.finished, 0);
  EXPECT_GT(tally.removed, 0);
  if (c.replace) {
    EXPECT_NE(old, fresh) << "the import makes the same files as the database it replaces";
  }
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

#ifdef CONTACTDB_HAVE_IMPORT
// The fixture database of the current generation (dbconvert --install of
// the old one), under its own name only.
const std::string& converted() {
  static const std::string dir = [] {
    const std::string d = freshDir();
    copyFiles(oldFixture(), d);
    const Outcome o = runChild(Plan{}, [&] { return runDbconvert(d, {"-q", "--install", kDatabase}); });
    EXPECT_TRUE(o.exited && o.exitCode == 0) << o.err;
    const std::string only = freshDir();
    for (const auto& [file, bytes] : databaseFilesOf(d, kDatabase)) testsupport::writeFile(only + "/" + file, bytes);
    fs::remove_all(d);
    return only;
  }();
  return dir;
}

// The fixture database but for its first contact: what --replace replaces
// differs from what it imports.
const std::string& replaced() {
  static const std::string dir = [] {
    const std::string d = freshDir();
    copyFiles(converted(), d);
    const int16_t db = isam::btOpen((d + "/" + kDatabase).c_str());
    EXPECT_GT(db, 0);
    Bytes rec(size_t(le16(fileBytes(d + "/" + kDatabase + ".dt"), 0)));
    EXPECT_EQ(isam::btStart(db, rec.data()), 1);
    EXPECT_EQ(isam::btDelete(db), 1);
    EXPECT_EQ(isam::btClose(db), 1);
    return d;
  }();
  return dir;
}

const std::string& exported() {
  static const std::string path = [] {
    const std::string out = freshDir();
    const Outcome o = runChild(Plan{}, [&] {
      if (::chdir(converted().c_str()) != 0) return 99;
      const char* args[] = {"dbexport", kDatabase, "--format", "csv", "--out", out.c_str(), nullptr};
      return dbexport::dbexportMain(6, args);
    });
    EXPECT_TRUE(o.exited && o.exitCode == 0) << o.err;
    return out + "/" + kDatabase;
  }();
  return path;
}
#endif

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
    {"dbmendKeyByKey", oldFixture,
     [](const std::string& d) {
       useWorkers("1");
       buildKeyByKey(true);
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
#ifdef CONTACTDB_HAVE_IMPORT
    {"dbimportNew", converted, [](const std::string& d) { return runDbimport(d, kImportNew, false); },
     {kImportNew}, Source::imported, 40},
    {"dbimportReplace", replaced, [](const std::string& d) { return runDbimport(d, kImportedName, true); },
     {kImportedName}, Source::imported, 40, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Programs, PowerCut, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace reliability
