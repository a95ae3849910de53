// mig4.cpp — stage 4 of the conversion: letters & calls and their counters.
#include "convert/mig4.h"

#include <cstdio>
#include <cstring>

#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"

namespace convert {

namespace {

// The database API reads and writes whole records of the size that a
// table's data file declares, up to 32,767 bytes. Every buffer handed to it
// has room for any such record, so a table of another record size (a wrong
// or damaged file) cannot make it overrun a buffer; only the first bytes of
// the layout are used. The buffers are zero apart from what is written.
constexpr size_t kAnyRecord = 32768;
uint8_t oldRecord[kAnyRecord];    // the old record being read
uint8_t newRecord[kAnyRecord];    // the new record being built
uint8_t linkRecord[kAnyRecord];   // key and read buffer of the counting pass
uint8_t contactRecord[kAnyRecord];  // the contact of the counting pass

}  // namespace

int convertLog(int16_t newDb, int16_t oldDb, const uint8_t* oldLog) {
  (void)oldDb;
  uint8_t* rec = newRecord;
  std::memset(rec, 0, LogRec::kSize);
  const int32_t c = lkpFind(isam::getS32(oldLog + LogRec::contactRec.off));
  if (c == 0) return 0;  // its contact was not transferred: dropped
  isam::put32(rec + LogRec::contactRec.off, uint32_t(c));
  rec[LogRec::kind.off] = oldLog[LogRec::kind.off];
  std::memcpy(rec + LogRec::value5.off, oldLog + LogRec::value5.off, LogRec::value5.len);
  std::memcpy(rec + LogRec::amount.off, oldLog + LogRec::amount.off, LogRec::amount.len);
  copyText(rec, LogRec::text, oldLog, LogRec::text);
  // A result of 0 (no record allocated, key refused) loses the record just
  // as surely as a write failure does.
  if (isam::btAdd(newDb, rec) != 1) {
    std::fprintf(stderr, "FATAL ERROR - OUT OF DISK SPACE!\n");
    std::fprintf(stderr, "QUITTING CONVERSION NOW\n");
    return -1;
  }
  return 1;
}

int transferLog(const char* name) {
  useTable(Table::logs);
  const int16_t oldDb = isam::btOpen(name);
  if (oldDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open old log %s", name);
    return kExitFailure;
  }
  const int16_t newDb = isam::btOpen(kTempName);
  if (newDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new log %s", kTempName);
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
  uint8_t* old = oldRecord;
  std::memset(old, 0, LogRec::kSize);
  isam::btStart(oldDb, old);
  for (int32_t i = 0; i < n; ++i) {
    showProgress(n - 1 - i);
    if (convertLog(newDb, oldDb, old) < 0) {
      isam::btClose(newDb);
      isam::btClose(oldDb);
      return kExitFailure;
    }
    isam::btNext(oldDb, old);
  }
  const bool closed = closeWritten(newDb);
  isam::btClose(oldDb);
  return closed ? kExitOk : kExitFailure;
}

int countLog(int16_t contactDb, int16_t logDb, uint8_t* contact) {
  const int32_t r = isam::btCurrent(contactDb, nullptr);
  uint8_t* rec = linkRecord;
  std::memset(rec, 0, LogRec::kSize);
  isam::put32(rec + LogRec::contactRec.off, uint32_t(r));
  if (isam::btRead(logDb, rec) != 1) return 0;  // none: left as it is
  uint16_t countOther = 0;
  uint16_t countSR = 0;
  uint32_t sum = 0;
  int32_t last = 0;
  for (;;) {
    const uint8_t kind = rec[LogRec::kind.off];
    if (kind == 'S' || kind == 'R') {
      ++countSR;
    } else {
      ++countOther;
      sum += isam::get32(rec + LogRec::amount.off);
    }
    last = isam::btCurrent(logDb, nullptr);
    if (isam::btNext(logDb, rec) != 1 || isam::btLimit() == -1 ||
        isam::getS32(rec + LogRec::contactRec.off) != r)
      break;
  }
  isam::put16(contact + ContactRec::logCountOther.off, countOther);
  isam::put16(contact + ContactRec::logCountSR.off, countSR);
  isam::put32(contact + ContactRec::logLastRec.off, uint32_t(last));
  isam::put32(contact + ContactRec::logSumOther.off, sum);
  if (isam::btWrite(contactDb, contact) != 1) {
    std::fprintf(stderr, "ERROR: Cannot store letters & calls counters in %s: ", kTempName);
    printErrorText();
    std::fputs("\n", stderr);
    return -1;
  }
  return 1;
}

int patchLog() {
  useTable(Table::contacts);
  const int16_t contactDb = isam::btOpen(kTempName);
  if (contactDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new contact %s", kTempName);
    return kExitFailure;
  }
  useTable(Table::logs);
  const int16_t logDb = isam::btOpen(kTempName);
  if (logDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new log %s", kTempName);
    isam::btClose(contactDb);
    return kExitFailure;
  }
  const int32_t m = isam::btSize(contactDb);
  if (m < 0) {
    std::fprintf(stderr, "ERROR: New database %s corrupt\n", kTempName);
    isam::btClose(contactDb);
    isam::btClose(logDb);
    return kExitFailure;
  }
  uint8_t* contact = contactRecord;
  std::memset(contact, 0, ContactRec::kSize);
  isam::btStart(contactDb, contact);
  for (int32_t i = 0; i < m; ++i) {
    showProgress(m - 1 - i);
    if (countLog(contactDb, logDb, contact) < 0) {
      isam::btClose(contactDb);
      isam::btClose(logDb);
      return kExitFailure;
    }
    isam::btNext(contactDb, contact);
  }
  const bool closed = closeWritten(contactDb);
  isam::btClose(logDb);
  return closed ? kExitOk : kExitFailure;
}

}  // namespace convert
