// migsum.cpp — the summary of a conversion.
#include "convert/migsum.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lock.h"
#include "tools/cli.h"

namespace convert {

namespace {

// Room for a record of any size a data file may declare, so that a table of
// another record size cannot overrun it.
uint8_t anyRecord[kAnyRecord];

int32_t recordsOf(const char* name, Table t) {
  useTable(t);
  const int16_t db = isam::btOpen(name);
  if (db <= 0) return -1;
  const int32_t n = isam::btSize(db);
  // A close that fails may leave the table's header off the disk.
  if (isam::btClose(db) != 1) return -1;
  return n < 0 ? -1 : n;
}

// Walks table `t` of `name` in index 0 order, as the stages do, handing
// every record and its number to `each`; false when the table cannot be
// opened or walked.
bool walkTable(const char* name, Table t, const std::function<void(const uint8_t*, int32_t)>& each) {
  useTable(t);
  const int16_t db = isam::btOpen(name);
  if (db <= 0) return false;
  const int32_t n = isam::btSize(db);
  bool ok = n >= 0;
  if (ok) {
    Walk w = beginWalk(db, n);
    ok = walkStep(w, anyRecord);
    for (int32_t i = 0; ok && i < n; ++i) {
      each(anyRecord, w.at);
      ok = walkStep(w, anyRecord);
    }
  }
  ok = isam::btClose(db) == 1 && ok;
  return ok;
}

// Old records of a table whose contact link (at offset 0) is not in the
// lookup table; -1 when the table cannot be walked.
int32_t droppedOf(const char* name, Table t) {
  // The contact link is the first field of a note and of a letters & calls
  // record alike.
  static_assert(NoteRec::contactRec.off == LogRec::contactRec.off);
  int32_t dropped = 0;
  const bool ok = walkTable(name, t, [&dropped](const uint8_t* rec, int32_t) {
    if (lkpFind(isam::getS32(rec + NoteRec::contactRec.off)) == 0) ++dropped;
  });
  return ok ? dropped : -1;
}

// 1 when the lookup table's old record numbers are distinct and are exactly
// the old contacts' record numbers, 0 when not, -1 when the old contacts
// cannot be walked.
int lookupMatchesOldContacts(const char* name) {
  std::vector<int32_t> old;
  old.reserve(lkpCount);
  if (!walkTable(name, Table::contacts, [&old](const uint8_t*, int32_t r) { old.push_back(r); }))
    return -1;
  std::vector<int32_t> named;
  named.reserve(lkpCount);
  for (uint16_t i = 0; i < lkpCount; ++i) named.push_back(lkpTable[i].oldRec);
  std::sort(old.begin(), old.end());
  std::sort(named.begin(), named.end());
  // The walk reaches no record twice, so equal sorted lists also mean that
  // no old record number is named twice.
  return old == named ? 1 : 0;
}

// Used tickler slots of the new contacts; -1 when they cannot be walked.
int32_t usedTicklerSlots() {
  int32_t used = 0;
  const bool ok = walkTable(kTempName, Table::contacts, [&used](const uint8_t* c, int32_t) {
    for (int i = 0; i < kTicklerSlots; ++i)
      if (isam::get32(c + ContactRec::slot(i) + TicklerSlot::when.off) != 0) ++used;
  });
  return ok ? used : -1;
}

void printCount(std::FILE* out, int32_t v) {
  if (v < 0)
    std::fprintf(out, "%10s", "-");
  else
    std::fprintf(out, "%10ld", long(v));
}

const char kUsage[] =
    "Usage: migsum <database>\n"
    "After mig1..mig4: the records of each table in the old database and in\n"
    "the converted one ({x}{x}xx), the notes and letters & calls dropped for\n"
    "lack of a contact, and whether the lookup file names each old contact once.\n"
    "Exit code 0 when every count agrees, 1 when not, 2 on a usage error.\n"
    "  -h, --help   this text\n"
    "  --version    the release\n";

}  // namespace

ConversionSummary summarizeConversion(const char* name) {
  ConversionSummary s;
  s.contactsBefore = recordsOf(name, Table::contacts);
  s.notesBefore = recordsOf(name, Table::notes);
  s.logsBefore = recordsOf(name, Table::logs);
  s.contactsAfter = recordsOf(kTempName, Table::contacts);
  s.notesAfter = recordsOf(kTempName, Table::notes);
  s.logsAfter = recordsOf(kTempName, Table::logs);
  s.reminders = recordsOf(kTempName, Table::reminders);
  s.ticklerSlots = usedTicklerSlots();
  if (lkpReadFile(kLookupFile, newContactSlots()) == LkpStatus::ok) {
    s.lookupEntries = lkpCount;
    s.lookupMatches = lookupMatchesOldContacts(name);
    s.notesDropped = droppedOf(name, Table::notes);
    s.logsDropped = droppedOf(name, Table::logs);
  }
  return s;
}

bool summaryConsistent(const ConversionSummary& s) {
  const int32_t all[] = {s.contactsBefore, s.contactsAfter, s.notesBefore,  s.notesAfter,
                         s.notesDropped,   s.logsBefore,    s.logsAfter,    s.logsDropped,
                         s.ticklerSlots,   s.reminders,     s.lookupEntries};
  for (int32_t v : all)
    if (v < 0) return false;
  return s.lookupMatches == 1 && s.contactsAfter == s.contactsBefore &&
         s.lookupEntries == s.contactsBefore && s.notesAfter == s.notesBefore - s.notesDropped &&
         s.logsAfter == s.logsBefore - s.logsDropped && s.reminders == s.ticklerSlots;
}

void printSummary(const char* name, const ConversionSummary& s, std::FILE* out) {
  std::fprintf(out, "conversion of %s into %s\n", name, kTempName);
  std::fprintf(out, "%-16s%10s%10s%10s\n", "table", "before", "after", "dropped");
  const struct {
    const char* title;
    int32_t before, after, dropped;
  } rows[] = {
      {"contacts", s.contactsBefore, s.contactsAfter,
       s.contactsBefore < 0 || s.lookupEntries < 0 ? -1 : s.contactsBefore - s.lookupEntries},
      {"notes", s.notesBefore, s.notesAfter, s.notesDropped},
      {"letters & calls", s.logsBefore, s.logsAfter, s.logsDropped},
      {"reminders", s.ticklerSlots, s.reminders, -1},
  };
  for (const auto& r : rows) {
    std::fprintf(out, "%-16s", r.title);
    printCount(out, r.before);
    printCount(out, r.after);
    printCount(out, r.dropped);
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "lookup file: each old contact once: %s\n",
               s.lookupMatches == 1 ? "yes" : "NO");
  std::fprintf(out, "every table: after = before - dropped: %s\n",
               summaryConsistent(s) ? "yes" : "NO");
}

int migsumMain(int argc, const char* const* argv) {
  if (argc == 2 && cli::isHelp(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    cli::printVersion("migsum");
    return 0;
  }
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && argv[i][1] != 0) return cli::unknownOption("migsum", argv[i]);
  if (argc != 2) {
    std::fprintf(stderr, "Usage: migsum <database>\n");
    std::fprintf(stderr, "Try 'migsum --help'.\n");
    return 2;
  }
  // Every table it opens is held before the first: a database that another
  // program changes gives no counts to sum up.
  const bool held = holdTables(argv[1], {Table::contacts, Table::notes, Table::logs},
                               {Table::contacts, Table::notes, Table::logs, Table::reminders});
  const ConversionSummary s = held ? summarizeConversion(argv[1]) : ConversionSummary{};
  if (!isam::inUseName().empty()) {
    std::fprintf(stderr, "migsum: %s\n", isam::inUseText(isam::inUseName()).c_str());
    return 1;
  }
  printSummary(argv[1], s, stdout);
  return summaryConsistent(s) ? 0 : 1;
}

}  // namespace convert
