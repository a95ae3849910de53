// mig3.cpp — stage 3 of the conversion: notes and note counts.
#include "convert/mig3.h"

#include <cstdio>
#include <cstring>

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "dates/dates.h"
#include "isam/bt.h"
#include "isam/codec.h"

namespace convert {

namespace {

// Buffers with room for any record size (see kAnyRecord).
uint8_t newRecord[kAnyRecord];   // the new record being built
uint8_t linkRecord[kAnyRecord];  // key and read buffer of the counting pass

}  // namespace

int convertNote(int16_t newDb, const uint8_t* oldNote) {
  uint8_t* rec = newRecord;
  std::memset(rec, 0, NoteRec::kSize);
  const int32_t c = lkpFind(isam::getS32(oldNote + NoteRec::contactRec.off));
  if (c == 0) return 0;  // its contact was not transferred: dropped
  isam::put32(rec + NoteRec::contactRec.off, uint32_t(c));
  std::memcpy(rec + NoteRec::value4.off, oldNote + NoteRec::value4.off, NoteRec::value4.len);
  std::memcpy(rec + NoteRec::text.off, oldNote + NoteRec::text.off, NoteRec::text.len);
  // A result of 0 (no record allocated, key refused) loses the record just
  // as surely as a write failure does.
  if (!addConverted(newDb, rec)) return -1;
  return 1;
}

int transferNotes(const char* name) { return transferTable(Table::notes, name, "notes", convertNote); }

int countNotes(int16_t contactDb, int16_t notesDb, uint8_t* contact) {
  const int32_t r = isam::btCurrent(contactDb, nullptr);
  const int32_t count = visitLinked(notesDb, r, linkRecord, NoteRec::kSize, nullptr);
  if (count < 0) return -1;
  if (count == 0) return 0;  // no notes: left as it is
  isam::put16(contact + ContactRec::noteCount.off, uint16_t(count));
  if (isam::btWrite(contactDb, contact) != 1) {
    flushProgress();
    std::fprintf(stderr, "ERROR: Cannot store note count in %s: ", kTempName);
    printErrorText();
    std::fputs("\n", stderr);
    return -1;
  }
  return 1;
}

int patchNotes() { return patchContacts(Table::notes, "notes", countNotes); }

int mig3Main(int argc, char** argv) {
  if (!checkArgCount(argc, "mig3")) return kExitFailure;
  GatheredWrites gathered;  // the records it writes come in runs of adjacent slots
  dates::setRefDate(".");
  const char* name = argv[1];
  if (!checkDatabaseName(name)) return kExitFailure;
  if (!holdTables(name, {Table::notes}, {Table::notes, Table::contacts})) stopStage();
  lkpLoad();  // ends the process when the lookup file fails
  std::fprintf(stderr, "Transferring notes\n");
  if (transferNotes(name) != kExitOk) return kExitFailure;
  std::fprintf(stderr, "Patching up notes\n");
  if (patchNotes() != kExitOk) return kExitFailure;
  return kExitOk;
}

}  // namespace convert
