// mig2.cpp — stage 2 of the conversion.
#include "convert/mig2.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "dates/dates.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lio.h"

namespace convert {

namespace {

constexpr int kSortNameChars = 15;
constexpr int kReminderNameChars = 19;

// Old fields and the new fields they go to, as they are: texts (copied up
// to their terminator) and numbers (copied value by value).
struct FieldMove {
  Field from;
  Field to;
};
constexpr FieldMove kTextMoves[] = {
    {OldContactRec::text55, ContactRec::text55},   {OldContactRec::text68, ContactRec::text68},
    {OldContactRec::altName, ContactRec::altName}, {OldContactRec::text124, ContactRec::text160},
    {OldContactRec::text155, ContactRec::text191}, {OldContactRec::text186, ContactRec::text222},
    {OldContactRec::key206, ContactRec::key252},   {OldContactRec::text217, ContactRec::text263},
    {OldContactRec::text233, ContactRec::text279}, {OldContactRec::text254, ContactRec::text300},
    {OldContactRec::text296, ContactRec::text367}, {OldContactRec::key337, ContactRec::key408},
    {OldContactRec::key353, ContactRec::key424},
};
// 32-bit and 16-bit numbers carried unchanged.
constexpr FieldMove kValue32Moves[] = {
    {OldContactRec::value521, ContactRec::value1082},
    {OldContactRec::value1220, ContactRec::value1817},
    {OldContactRec::value1224, ContactRec::value1821},
    {OldContactRec::logSumOther, ContactRec::logSumOther},
};
constexpr FieldMove kValue16Moves[] = {
    {OldContactRec::value525, ContactRec::value1086},
    {OldContactRec::value527, ContactRec::value1088},
    {OldContactRec::value529, ContactRec::value1090},
    {OldContactRec::logCountOther, ContactRec::logCountOther},
    {OldContactRec::logCountSR, ContactRec::logCountSR},
};

char* textAt(uint8_t* rec, Field f) { return reinterpret_cast<char*>(rec + f.off); }

[[noreturn]] void outOfDiskSpace(int16_t newDb, int16_t oldDb, int err) {
  flushProgress();
  std::fprintf(stderr, "FATAL ERROR ADDING CONTACTS - OUT OF DISK SPACE!\n");
  std::fprintf(stderr, "QUITTING CONVERSION NOW\n");
  printAddCause(err);
  isam::btClose(newDb);
  isam::btClose(oldDb);
  stopStage();
}

// The buffers of the stage, one of each, with room for any record size
// (see kAnyRecord). Only the layout's bytes are used; the rest stays zero.
uint8_t oldBuffer[kAnyRecord];
uint8_t contactBuffer[kAnyRecord];
uint8_t reminderBuffer[kAnyRecord];

}  // namespace

void trimRight(char* text, size_t room) {
  size_t n = strnlen(text, room);
  while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

void buildSortName(uint8_t* contact) {
  trimRight(textAt(contact, ContactRec::name1), size_t(ContactRec::name1.len));
  trimRight(textAt(contact, ContactRec::name2), size_t(ContactRec::name2.len));
  const uint8_t* name1 = contact + ContactRec::name1.off;
  const uint8_t* name2 = contact + ContactRec::name2.off;
  size_t len1 = textLen(contact, ContactRec::name1);
  size_t len2 = textLen(contact, ContactRec::name2);
  uint8_t* key = contact + ContactRec::sortName.off;
  size_t n = 0;
  for (size_t i = 0; i < len1 && n < size_t(kSortNameChars); ++i) key[n++] = name1[i];
  if (n < size_t(kSortNameChars)) key[n++] = ' ';
  for (size_t i = 0; i < len2 && n < size_t(kSortNameChars); ++i) key[n++] = name2[i];
  key[n] = 0;
}

void reminderName(const uint8_t* contact, char* out) {
  char name[ContactRec::name1.len + 2 + ContactRec::name2.len + 1];
  size_t len1 = textLen(contact, ContactRec::name1);
  size_t len2 = textLen(contact, ContactRec::name2);
  size_t n = 0;
  std::memcpy(name, contact + ContactRec::name1.off, len1);
  n = len1;
  if (len2 > 0) {
    name[n++] = ',';
    name[n++] = ' ';
    std::memcpy(name + n, contact + ContactRec::name2.off, len2);
    n += len2;
  }
  if (n > size_t(kReminderNameChars)) n = kReminderNameChars;
  name[n] = 0;
  size_t altLen = textLen(contact, ContactRec::altName);
  if (std::strcmp(name, "-") == 0 && altLen > 0) {
    char alt[ContactRec::altName.len + 1];
    std::memcpy(alt, contact + ContactRec::altName.off, altLen);
    alt[altLen] = 0;
    std::snprintf(out, kReminderNameChars + 1, "%-19.19s", alt);
    return;
  }
  std::memcpy(out, name, n + 1);
}

void buildContact(const uint8_t* old, uint8_t* contact) {
  std::memset(contact, 0, ContactRec::kSize);
  copyText(contact, ContactRec::name1, old, OldContactRec::name1);
  copyText(contact, ContactRec::name2, old, OldContactRec::name2);
  buildSortName(contact);
  if (old[OldContactRec::text275.off] == 0)
    copyText(contact, ContactRec::text342, old, OldContactRec::name2);
  for (const FieldMove& m : kTextMoves) copyText(contact, m.to, old, m.from);
  for (int i = 0; i < ContactRec::kTexts444Count; ++i)
    copyText(contact, Field{ContactRec::texts444.off + i * ContactRec::kTexts444Room, ContactRec::kTexts444Room},
             old, Field{OldContactRec::texts371.off + i * OldContactRec::kTexts371Room, OldContactRec::kTexts371Room});
  for (const FieldMove& m : kValue32Moves) isam::put32(contact + m.to.off, isam::get32(old + m.from.off));
  for (const FieldMove& m : kValue16Moves) isam::put16(contact + m.to.off, isam::get16(old + m.from.off));
  isam::put32(contact + ContactRec::number440.off, uint32_t(isam::get16(old + OldContactRec::number369.off)));

  for (int i = 0; i < kTicklerSlots; ++i) {
    const uint8_t* from = old + OldContactRec::slot(i);
    uint8_t* to = contact + ContactRec::slot(i);
    isam::put32(to + TicklerSlot::when.off, uint32_t(isam::get16(from + OldTicklerSlot::dayNumber.off)) << 16);
    copyText(to, TicklerSlot::shortText, from, OldTicklerSlot::shortText);
    copyText(to, TicklerSlot::text, from, OldTicklerSlot::text);
    to[TicklerSlot::mark.off] = from[OldTicklerSlot::mark.off];
  }

  // Upper-cased in a terminated copy: the old field need not hold a
  // terminator, and the case change must not run into the next field.
  char code[ContactRec::code248.len + 1] = {};
  size_t n = textLen(old, OldContactRec::code202);
  std::memcpy(code, old + OldContactRec::code202.off, n);
  dates::upperString(code);
  std::memcpy(contact + ContactRec::code248.off, code, n);
}

void convertContact(int16_t newDb, int16_t oldDb, const uint8_t* oldContact, uint8_t* contact) {
  buildContact(oldContact, contact);
  // 0 (no record allocated, or a key refused) is as fatal as a failed
  // write: the contact is not in the new table.
  errno = 0;
  if (isam::btAdd(newDb, contact) != 1) outOfDiskSpace(newDb, oldDb, errno);
  int32_t newRec = isam::btCurrent(newDb, nullptr);
  int32_t oldRec = isam::btCurrent(oldDb, nullptr);
  if (!lkpAppend(oldRec, newRec)) {
    lkpReportNoMemory();
    isam::btClose(newDb);
    isam::btClose(oldDb);
    stopStage();
  }
}

// Reminders refused by the reminder table in this run: reported one by one
// as the pass goes on, and again at the end, where they make the stage fail.
long remindersLost = 0;

void makeReminders(int16_t contactDb, int16_t reminderDb, const uint8_t* contact) {
  uint8_t* rem = reminderBuffer;
  for (int i = 0; i < kTicklerSlots; ++i) {
    const uint8_t* slot = contact + ContactRec::slot(i);
    uint32_t when = isam::get32(slot + TicklerSlot::when.off);
    if (when == 0) continue;
    std::memset(rem, 0, ReminderRec::kSize);
    isam::put32(rem + ReminderRec::when.off, when);
    isam::put32(rem + ReminderRec::contactRec.off, uint32_t(isam::btCurrent(contactDb, nullptr)));
    rem[ReminderRec::slot.off] = uint8_t(i);
    reminderName(contact, reinterpret_cast<char*>(rem + ReminderRec::name.off));
    copyText(rem, ReminderRec::shortText, slot, TicklerSlot::shortText);
    copyText(rem, ReminderRec::text, slot, TicklerSlot::text);
    rem[ReminderRec::mark.off] = slot[TicklerSlot::mark.off];
    // A reminder the table refused (0) is reported, and the pass goes on:
    // the contact itself is converted and the lookup file must still be
    // written for the later stages. One whose addition failed (-1) ends the
    // stage at once: the table could not be written, and nothing more goes
    // into it.
    const int16_t added = isam::btAdd(reminderDb, rem);
    if (added != 1) {
      flushProgress();
      std::fprintf(stdout, "ERROR in adding reminder: %s\n", isam::btErrorText());
      if (added < 0) stopStage();
      ++remindersLost;
    }
  }
}

// The number of records of `db` (named `name` on `side`); when it cannot be
// had, the corrupt message and the API's error text, both tables closed
// (`first` first) and the stage stopped.
int32_t sizeOrStop(int16_t db, Side side, const char* name, int16_t first, int16_t second) {
  const int32_t n = isam::btSize(db);
  if (n >= 0) return n;
  reportCorrupt(side, name);
  printErrorText();
  isam::btClose(first);
  isam::btClose(second);
  stopStage();
}

void transferContacts(const char* name) {
  useTable(Table::contacts);
  int16_t newDb = isam::btOpen(kTempName);
  if (newDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new database %s", kTempName);
    printErrorText();
    stopStage();
  }
  int16_t oldDb = isam::btOpen(name);
  if (oldDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open old database %s", name);
    printErrorText();
    stopStage();
  }
  const int32_t n = sizeOrStop(oldDb, Side::oldDatabase, name, newDb, oldDb);
  isam::btSelect(newDb, 0);
  isam::btSelect(oldDb, 0);
  // A contact that cannot be converted ends the process inside.
  if (!walkRecords(oldDb, n, oldBuffer, Side::oldDatabase, name, nullptr, [&] {
        convertContact(newDb, oldDb, oldBuffer, contactBuffer);
        return true;
      })) {
    isam::btClose(newDb);
    isam::btClose(oldDb);
    stopStage();
  }
  // The last contacts the storage layer holds back go to the file now: a
  // disk that fills on them loses contacts as a refused addition does.
  errno = 0;
  if (isam::lioWriteHeld(isam::btDataFile(newDb)) != 0) outOfDiskSpace(newDb, oldDb, errno);
  if (!closeTable(oldDb, name)) {
    isam::btClose(newDb);
    stopStage();
  }

  useTable(Table::reminders);
  int16_t remDb = isam::btOpen(kTempName);
  if (remDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open reminder database %s", kTempName);
    stopStage();
  }
  const int32_t m = sizeOrStop(newDb, Side::newDatabase, kTempName, newDb, remDb);
  if (!walkRecords(newDb, m, contactBuffer, Side::newDatabase, kTempName, "Creating tickler file\n",
                   [&] {
                     makeReminders(newDb, remDb, contactBuffer);
                     return true;
                   })) {
    isam::btClose(newDb);
    isam::btClose(remDb);
    stopStage();
  }
  // A table whose close fails has not got its counters on disk: the stage
  // has not done its work.
  bool closed = closeWritten(newDb);
  closed = closeWritten(remDb) && closed;
  if (!closed) stopStage();
}

int mig2Main(int argc, char** argv) {
  if (!checkArgCount(argc, "mig2")) return kExitFailure;
  GatheredWrites gathered;  // the records it writes come in runs of adjacent slots
  const char* name = argv[1];
  if (!checkDatabaseName(name)) return kExitFailure;
  if (!holdTables(name, {Table::contacts}, {Table::contacts, Table::reminders})) stopStage();

  int32_t records = 0;
  const int16_t db = openOldContacts(name, "ERROR: Couldn't open %s\n",
                                     "ERROR: Not any records or database %s corrupt\n", 1, records);
  if (db <= 0) return kExitFailure;
  if (!lkpAllocate(records)) {
    lkpReportNoMemory();
    isam::btClose(db);
    return kExitFailure;
  }
  if (!closeTable(db, name)) return kExitFailure;
  dates::setRefDate(".");

  std::fprintf(stderr, "Transferring contact information\n");
  transferContacts(name);
  std::fprintf(stderr, "Lookup file created \n");
  lkpSave();
  // The later stages can run, but the reminder table lacks records: that is
  // no success.
  if (remindersLost > 0) {
    std::fprintf(stderr, "ERROR: %ld reminders could not be added\n", remindersLost);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace convert
