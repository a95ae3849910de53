// mig3.cpp — stage 3 of the conversion: notes and note counts.
#include "convert/mig3.h"

#include <cstdio>
#include <cstring>

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"

namespace convert {

int convertNote(int16_t newDb, int16_t oldDb, const uint8_t* oldNote) {
  (void)oldDb;
  uint8_t rec[NoteRec::kSize];
  std::memset(rec, 0, sizeof rec);
  const int32_t c = lkpFind(isam::getS32(oldNote + NoteRec::contactRec.off));
  if (c == 0) return 0;  // its contact was not transferred: dropped
  isam::put32(rec + NoteRec::contactRec.off, uint32_t(c));
  std::memcpy(rec + NoteRec::value4.off, oldNote + NoteRec::value4.off, 4);
  std::memcpy(rec + NoteRec::text.off, oldNote + NoteRec::text.off, NoteRec::text.len);
  // A result of 0 (no record allocated, key refused) loses the note just as
  // surely as a write failure does.
  if (isam::btAdd(newDb, rec) != 1) {
    std::fprintf(stderr, "FATAL ERROR - OUT OF DISK SPACE!\n");
    std::fprintf(stderr, "QUITTING CONVERSION NOW\n");
    return -1;
  }
  return 1;
}

int transferNotes(const char* name) {
  useTable(Table::notes);
  const int16_t oldDb = isam::btOpen(name);
  if (oldDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open old notes %s", name);
    return kExitFailure;
  }
  const int16_t newDb = isam::btOpen(kTempName);
  if (newDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new notes %s", kTempName);
    isam::btClose(oldDb);
    return kExitFailure;
  }
  const int32_t n = isam::btSize(oldDb);
  if (n < 0) {
    std::fprintf(stderr, "ERROR: Old database %s corrupt\n", name);
    isam::btClose(newDb);
    isam::btClose(oldDb);
    return kExitFailure;
  }
  uint8_t old[NoteRec::kSize];
  std::memset(old, 0, sizeof old);
  isam::btStart(oldDb, old);
  for (int32_t i = 0; i < n; ++i) {
    showProgress(n - 1 - i);
    if (convertNote(newDb, oldDb, old) < 0) {
      isam::btClose(newDb);
      isam::btClose(oldDb);
      return kExitFailure;
    }
    isam::btNext(oldDb, old);
  }
  isam::btClose(newDb);
  isam::btClose(oldDb);
  return kExitOk;
}

int countNotes(int16_t contactDb, int16_t notesDb, uint8_t* contact) {
  const int32_t r = isam::btCurrent(contactDb, nullptr);
  uint8_t rec[NoteRec::kSize];
  std::memset(rec, 0, sizeof rec);
  isam::put32(rec + NoteRec::contactRec.off, uint32_t(r));
  if (isam::btRead(notesDb, rec) != 1) return 0;  // no notes: left as it is
  uint16_t count = 1;
  for (;;) {
    if (isam::btNext(notesDb, rec) != 1 || isam::btLimit() == -1 ||
        isam::getS32(rec + NoteRec::contactRec.off) != r)
      break;
    ++count;
  }
  isam::put16(contact + ContactRec::noteCount.off, count);
  if (isam::btWrite(contactDb, contact) != 1) {
    std::fprintf(stderr, "ERROR: Cannot store note count in %s: ", kTempName);
    printErrorText();
    std::fputs("\n", stderr);
    return -1;
  }
  return 1;
}

int patchNotes() {
  useTable(Table::contacts);
  const int16_t contactDb = isam::btOpen(kTempName);
  if (contactDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new contact %s", kTempName);
    return kExitFailure;
  }
  useTable(Table::notes);
  const int16_t notesDb = isam::btOpen(kTempName);
  if (notesDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new notes %s", kTempName);
    isam::btClose(contactDb);
    return kExitFailure;
  }
  const int32_t m = isam::btSize(contactDb);
  if (m < 0) {
    std::fprintf(stderr, "ERROR: New database %s corrupt\n", kTempName);
    isam::btClose(contactDb);
    isam::btClose(notesDb);
    return kExitFailure;
  }
  uint8_t contact[ContactRec::kSize];
  std::memset(contact, 0, sizeof contact);
  isam::btStart(contactDb, contact);
  for (int32_t i = 0; i < m; ++i) {
    showProgress(m - 1 - i);
    if (countNotes(contactDb, notesDb, contact) < 0) {
      isam::btClose(contactDb);
      isam::btClose(notesDb);
      return kExitFailure;
    }
    isam::btNext(contactDb, contact);
  }
  isam::btClose(contactDb);
  isam::btClose(notesDb);
  return kExitOk;
}

}  // namespace convert
