// migsum.cpp — the summary of a conversion.
#include "convert/migsum.h"

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"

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
  isam::btClose(db);
  return n < 0 ? -1 : n;
}

// Old records of a table, walked in index 0 order, whose contact link (at
// offset 0) is not in the lookup table; -1 when the table cannot be walked.
int32_t droppedOf(const char* name, Table t) {
  useTable(t);
  const int16_t db = isam::btOpen(name);
  if (db <= 0) return -1;
  const int32_t n = isam::btSize(db);
  uint8_t* rec = anyRecord;
  int32_t dropped = n < 0 ? -1 : 0;
  for (int32_t i = 0; i < n; ++i) {
    if ((i == 0 ? isam::btStart : isam::btNext)(db, rec) != 1) {
      dropped = -1;
      break;
    }
    // The contact link is the first field of a note and of a letters &
    // calls record alike.
    static_assert(NoteRec::contactRec.off == LogRec::contactRec.off);
    if (lkpFind(isam::getS32(rec + NoteRec::contactRec.off)) == 0) ++dropped;
  }
  isam::btClose(db);
  return dropped;
}

void printCount(std::FILE* out, int32_t v) {
  if (v < 0)
    std::fprintf(out, "%10s", "-");
  else
    std::fprintf(out, "%10ld", long(v));
}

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
  if (lkpReadFile(kLookupFile) == LkpStatus::ok) {
    s.lookupEntries = lkpCount;
    s.notesDropped = droppedOf(name, Table::notes);
    s.logsDropped = droppedOf(name, Table::logs);
  }
  return s;
}

bool summaryConsistent(const ConversionSummary& s) {
  const int32_t all[] = {s.contactsBefore, s.contactsAfter, s.notesBefore, s.notesAfter,
                         s.notesDropped,   s.logsBefore,    s.logsAfter,   s.logsDropped,
                         s.reminders,      s.lookupEntries};
  for (int32_t v : all)
    if (v < 0) return false;
  return s.contactsAfter == s.contactsBefore && s.lookupEntries == s.contactsBefore &&
         s.notesAfter == s.notesBefore - s.notesDropped &&
         s.logsAfter == s.logsBefore - s.logsDropped;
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
  };
  for (const auto& r : rows) {
    std::fprintf(out, "%-16s", r.title);
    printCount(out, r.before);
    printCount(out, r.after);
    printCount(out, r.dropped);
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "%-16s", "reminders");
  printCount(out, -1);
  printCount(out, s.reminders);
  std::fprintf(out, "\n");
  std::fprintf(out, "every table: after = before - dropped: %s\n",
               summaryConsistent(s) ? "yes" : "NO");
}

}  // namespace convert
