// mig3.cpp — stage 3 of the conversion: notes and note counts.
#include "convert/mig3.h"

#include <cstring>

#include "convert/layouts.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"

namespace convert {

int convertNote(int16_t newDb, const uint8_t* oldNote) {
  uint8_t* rec = beginLinked(oldNote, NoteRec::contactRec, NoteRec::kSize);
  if (rec == nullptr) return 0;  // its contact was not transferred: dropped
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
  const int32_t count = visitLinked(notesDb, r, NoteRec::kSize, nullptr);
  if (count < 0) return -1;
  if (count == 0) return 0;  // no notes: left as it is
  isam::put16(contact + ContactRec::noteCount.off, uint16_t(count));
  return storeCounters(contactDb, contact, "note count") ? 1 : -1;
}

int patchNotes() { return patchContacts(Table::notes, "notes", countNotes); }

int mig3Main(int argc, char** argv) {
  return linkedStageMain(argc, argv, "mig3", Table::notes, "notes", transferNotes, patchNotes);
}

}  // namespace convert
