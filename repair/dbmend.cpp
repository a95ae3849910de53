// dbmend.cpp — dbmend's driver: the program over both tables of a database
// and its run over one data file, the passes in order (repair.cpp) and the
// summary line.
#include "repair/repair.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "isam/bt.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "common/paths.h"
#include "repair/cause.h"
#include "repair/index_build.h"
#include "repair/key_pass.h"
#include "repair/messages.h"
#include "repair/precheck.h"
#include "repair/table_worker.h"

namespace repair {

namespace {

constexpr int kExitFailure = 255;

// The notes table's repair when it runs side by side with the main table's.
TableWorker* companion = nullptr;

// Writes a line to standard error after everything already written to
// standard output, so that both streams keep their order in one log.
void toStderr(const char* text) {
  std::fflush(stdout);
  std::fputs(text, stderr);
}

}  // namespace

void fail() {
  if (companion != nullptr) awaitTableWorker(*companion);
  std::exit(kExitFailure);
}

int16_t repairFile(const std::string& name, const TablePlan* checked) {
  if (!isam::fileExists(name.c_str())) {
    std::printf("file %s doesn't exist\n", name.c_str());
    std::exit(0);
  }
  TablePlan plan;
  if (checked != nullptr)
    plan = *checked;
  else if (precheckTable(name, isam::btIndexExt, plan) != Precheck::ok)
    fail();
  errno = 0;
  const int16_t slot = isam::lioBadOpen(name.c_str());
  if (slot == -1) {
    noteCause(name, errno);
    std::fputs(msg::kBadOpen, stdout);
    printCause(name);
    fail();
  }
  isam::FILEHDR* h = isam::lioHeaderOf(slot);
  const int32_t slots = countRecords(slot);
  if (slots == -1) {
    std::printf(msg::kNoSize, name.c_str());
    fail();
  }
  h->inUse = slots;
  // The keys of the indexes are taken along the walk that relinks the
  // deletion chain, so that the file is read once for both.
  HeldKeys keys = startKeys(h->slotLen, slots, catalogSpans(slot));
  const int32_t freeSlots = rebuildDeletionList(slot, &keys);
  if (freeSlots == -1) {
    std::printf("Delete list rebuild failed. File is royally messed up!\n");
    std::printf("You must go to a backup!\n");
    printCause(name);
    fail();
  }
  h->inUse = slots - freeSlots;
  const int32_t inUse = h->inUse;
  const HeldKeys held = finishKeys(keys, inUse);
  std::vector<IndexKeys> built;
  if (rebuildIndexes(slot, &built, &held) == -1) {
    std::fputs(msg::kRebuildFailed, stdout);
    printCause(name);
    fail();
  }
  errno = 0;
  if (isam::lioClose(slot) == -1) {
    noteCause(name, errno);
    std::printf("File close failed!\n");
    printCause(name);
    fail();
  }
  const int32_t partial = int32_t(std::min<int64_t>(plan.partialBytes, INT32_MAX));
  std::printf("%s\n", repairSummary(name, inUse - 1, freeSlots, partial, built).c_str());
  return 0;
}

namespace {

// One "s" for every count but 1.
const char* plural(long n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string repairSummary(const std::string& name, int32_t records, int32_t freeSlots,
                          int32_t partialBytes, const std::vector<IndexKeys>& built) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %ld record%s in use, %ld free slot%s relinked", name.c_str(),
                long(records), plural(records), long(freeSlots), plural(freeSlots));
  std::string line = text;
  if (partialBytes > 0) {
    std::snprintf(text, sizeof text, ", a partial record of %ld byte%s at the end left as it is",
                  long(partialBytes), plural(partialBytes));
    line += text;
  }
  if (built.empty()) return line + "; no index rebuilt";
  line += "; keys written:";
  for (size_t k = 0; k < built.size(); ++k) {
    std::snprintf(text, sizeof text, "%s %s %ld", k == 0 ? "" : ",", built[k].name.c_str(),
                  long(built[k].keys));
    line += text;
  }
  return line;
}

std::string argumentExtension(const std::string& argument) {
  const size_t leaf = argument.size() - common::baseName(argument).size();
  const size_t dot = argument.find('.', leaf);
  return dot == std::string::npos ? std::string() : argument.substr(dot);
}

void writeUsage(std::FILE* out) {
  std::fflush(stdout);
  std::fputs("Usage: dbmend <database>\n", out);
  std::fputs("Example: DBMEND CONTACT\n", out);
}

std::string workingName(const std::string& database) {
  if (!common::hasFolder(database)) return database;
  if (database.size() + common::kLongestExtension <= size_t(isam::kMaxNameLen)) return database;
  if (::chdir(common::folderOf(database).c_str()) != 0) return database;  // refused as too long by the check
  return common::baseName(database);
}

int dbmend(int argc, const char* const* argv) {
  if (argc != 2) {
    writeUsage(stderr);
    return 0;
  }
  const std::string typed(argv[1]);
  std::string database = typed;
  const std::string extension = argumentExtension(database);
  // A dot in the last part is an extension unless the main data file
  // exists under exactly that name with ".dt" added (CONTACT.v2.dt).
  if (!extension.empty() && !isam::fileExists((database + ".dt").c_str())) {
    toStderr("Enter the name of the database only.\n");
    std::fprintf(stderr, "Do not use extensions i.e. - \"%s\"\n", extension.c_str());
    return 0;
  }
  database = workingName(database);
  struct Run {
    const char* dataExt;
    const char* indexExt;
    const char* banner;
  };
  static constexpr Run runs[] = {
      {common::kTableFiles[0].dataExt, common::kTableFiles[0].indexExt, "working on main data file ... "},
      {common::kTableFiles[1].dataExt, common::kTableFiles[1].indexExt, "\nworking on notes data file ... "},
  };
  // Both tables are checked before the first write to either: a table that
  // cannot be repaired all the way is refused with every file unchanged. A
  // missing main data file is reported by its run, right here; a missing
  // notes file after the main file has been repaired.
  toStderr(runs[0].banner);
  std::fflush(stderr);
  // Both data files are held for the whole run before anything is read or
  // written: a database that another program has open is refused with
  // every file unchanged, and the forked workers work under these locks.
  for (const Run& run : runs) {
    const std::string name = database + run.dataExt;
    // A hold that fails for another cause leaves the locks to the opens.
    if (isam::holdFile(name, isam::LockKind::exclusive) != isam::LockResult::inUse) continue;
    isam::reportInUse(stdout);
    std::fputs(msg::kNothingChanged, stdout);
    fail();
  }
  TablePlan plans[2];
  Precheck checked[2];
  for (int r = 0; r < 2; ++r) {
    const std::string name = database + runs[r].dataExt;
    const Precheck c = checked[r] = precheckTable(name, runs[r].indexExt, plans[r]);
    if (c == Precheck::refused) fail();
    if (c == Precheck::missing && r == 0) {
      isam::btIndexExt = runs[r].indexExt;
      repairFile(name);  // reports the missing file and ends the process
    }
  }
  // With processors to spare, the notes table is mended side by side with
  // the main table, and what its run writes is shown after the main table's.
  TableWorker notes;
  const std::string notesName = database + runs[1].dataExt;
  const bool side = checked[1] == Precheck::ok && sideBySide(plans[0].slots, plans[1].slots) &&
                    startTableWorker(notes, notesName, [&] {
                      isam::btIndexExt = runs[1].indexExt;
                      repairFile(notesName, &plans[1]);
                    });
  if (side) companion = &notes;
  for (int r = 0; r < 2; ++r) {
    isam::btIndexExt = runs[r].indexExt;
    if (r > 0) {
      toStderr(runs[r].banner);
      std::fflush(stderr);
    }
    if (r > 0 && side) {
      companion = nullptr;
      bool completed = false;
      const int code = relayTableWorker(notes, completed);
      if (!completed) return code;
      continue;
    }
    repairFile(database + runs[r].dataExt, checked[r] == Precheck::ok ? &plans[r] : nullptr);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s successfully repaired\n", typed.c_str());
  return 0;
}

}  // namespace repair
