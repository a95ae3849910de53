// migsum.cpp — the summary of a conversion.
#include "convert/migsum.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "isam/codec.h"
#include "isam/lock.h"
#include "isam/rotable.h"
#include "common/cli.h"
#include "common/paths.h"

namespace convert {

namespace {

// A table of the old or the new database, read through the storage layer's
// read-only table: no byte of any file changes. A table that cannot be read
// whole is named in the summary's problems with the cause.
struct Source {
  isam::RoTable t;
  bool ok = false;
};

void probe(ConversionSummary& s, Source& src, const char* name, Table table) {
  std::string why;
  const std::string base(name);
  // A record cut off after the last whole slot is no record: the stages
  // walk such a table as well.
  const isam::Probe p = isam::probeTable(base + dataExtOf(table), base + indexExtOf(table), src.t, why, true);
  src.ok = p == isam::Probe::ok;
  if (!src.ok) s.problems.push_back(why);
}

// Reads every record of `src` in slot order into `each`; false (the cause
// noted) when one cannot be read.
bool walk(ConversionSummary& s, const Source& src, const std::function<void(const uint8_t*, int32_t)>& each) {
  if (!src.ok) return false;
  isam::Scan scan;
  int32_t recno = 0;
  const uint8_t* rec = nullptr;
  std::string why;
  int got = 0;
  while ((got = isam::scanNext(src.t, scan, recno, rec, why)) == 1) each(rec, recno);
  if (got < 0) s.problems.push_back(why);
  return got == 0;
}

int32_t recordsOf(const Source& src) { return src.ok ? src.t.records : -1; }

// Old records of a table whose contact link (at offset 0) is not in the
// lookup table; -1 when the table cannot be read.
int32_t droppedOf(ConversionSummary& s, const Source& src) {
  // The contact link is the first field of a note and of a letters & calls
  // record alike.
  static_assert(NoteRec::contactRec.off == LogRec::contactRec.off);
  if (src.ok && src.t.recordSize < NoteRec::contactRec.off + 4) return -1;
  int32_t dropped = 0;
  const bool ok = walk(s, src, [&dropped](const uint8_t* rec, int32_t) {
    if (lkpFind(isam::getS32(rec + NoteRec::contactRec.off)) == 0) ++dropped;
  });
  return ok ? dropped : -1;
}

// 1 when the lookup table's old record numbers are distinct and are exactly
// the old contacts' record numbers, 0 when not, -1 when the old contacts
// cannot be read.
int lookupMatchesOldContacts(ConversionSummary& s, const Source& contacts) {
  std::vector<int32_t> old;
  old.reserve(lkpCount);
  if (!walk(s, contacts, [&old](const uint8_t*, int32_t r) { old.push_back(r); })) return -1;
  std::vector<int32_t> named;
  named.reserve(lkpCount);
  for (uint16_t i = 0; i < lkpCount; ++i) named.push_back(lkpTable[i].oldRec);
  std::sort(old.begin(), old.end());
  std::sort(named.begin(), named.end());
  // The scan reaches no record twice, so equal sorted lists also mean that
  // no old record number is named twice.
  return old == named ? 1 : 0;
}

// Used tickler slots of the new contacts; -1 when they cannot be read.
int32_t usedTicklerSlots(ConversionSummary& s, const Source& contacts) {
  if (contacts.ok && contacts.t.recordSize != ContactRec::kSize) {
    s.problems.push_back(contacts.t.dataName + ": records of " + std::to_string(contacts.t.recordSize) +
                         " bytes, not those of a converted contact");
    return -1;
  }
  int32_t used = 0;
  const bool ok = walk(s, contacts, [&used](const uint8_t* c, int32_t) {
    for (int i = 0; i < kTicklerSlots; ++i)
      if (isam::get32(c + ContactRec::slot(i) + TicklerSlot::when.off) != 0) ++used;
  });
  return ok ? used : -1;
}

// Why the lookup file could not be loaded.
std::string lookupProblem(LkpStatus status) {
  if (status == LkpStatus::noMemory)
    return std::string(kLookupFile) + ": its count is 0 or more than " + std::to_string(kMaxLookupEntries);
  if (*lkpFault() != '\0') return lkpFault();
  return std::string(kLookupFile) + ": cannot be read";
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
  Source oldContacts, oldNotes, oldLogs, newContacts, newNotes, newLogs, newReminders;
  probe(s, oldContacts, name, Table::contacts);
  probe(s, oldNotes, name, Table::notes);
  probe(s, oldLogs, name, Table::logs);
  probe(s, newContacts, kTempName, Table::contacts);
  probe(s, newNotes, kTempName, Table::notes);
  probe(s, newLogs, kTempName, Table::logs);
  probe(s, newReminders, kTempName, Table::reminders);
  s.contactsBefore = recordsOf(oldContacts);
  s.notesBefore = recordsOf(oldNotes);
  s.logsBefore = recordsOf(oldLogs);
  s.contactsAfter = recordsOf(newContacts);
  s.notesAfter = recordsOf(newNotes);
  s.logsAfter = recordsOf(newLogs);
  s.reminders = recordsOf(newReminders);
  s.ticklerSlots = usedTicklerSlots(s, newContacts);
  errno = 0;
  const LkpStatus lookup = lkpReadFile(kLookupFile, newContactSlots());
  if (lookup == LkpStatus::ok) {
    s.lookupEntries = lkpCount;
    s.lookupMatches = lookupMatchesOldContacts(s, oldContacts);
    s.notesDropped = droppedOf(s, oldNotes);
    s.logsDropped = droppedOf(s, oldLogs);
  } else {
    s.problems.push_back(lookupProblem(lookup));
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
  // The temporary database and the lookup file lie beside the database, as
  // dbconvert makes them: the work is done in its folder.
  const std::string typed(argv[1]);
  const std::string base = common::baseName(typed);
  if (common::hasFolder(typed)) {
    const std::string folder = common::folderOf(typed);
    if (::chdir(folder.c_str()) != 0) {
      std::fprintf(stderr, "migsum: %s: %s\n", folder.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Every table it reads is held before the first: a database that another
  // program changes gives no counts to sum up.
  const bool held = holdTables(base.c_str(), {Table::contacts, Table::notes, Table::logs},
                               {Table::contacts, Table::notes, Table::logs, Table::reminders}, true);
  const ConversionSummary s = held ? summarizeConversion(base.c_str()) : ConversionSummary{};
  if (!isam::inUseName().empty()) {
    std::fprintf(stderr, "migsum: %s\n", isam::inUseText(isam::inUseName()).c_str());
    return 1;
  }
  for (const std::string& p : s.problems) std::fprintf(stderr, "migsum: %s\n", p.c_str());
  printSummary(typed.c_str(), s, stdout);
  return summaryConsistent(s) ? 0 : 1;
}

}  // namespace convert
