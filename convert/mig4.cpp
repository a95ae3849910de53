// mig4.cpp — stage 4 of the conversion: letters & calls and their counters.
#include "convert/mig4.h"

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
  if (!addConverted(newDb, rec)) return -1;
  return 1;
}

int transferLog(const char* name) { return transferTable(Table::logs, name, "log", convertLog); }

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

int patchLog() { return patchContacts(Table::logs, "log", countLog); }

int mig4Main(int argc, char** argv) {
  if (!checkArgCount(argc, "mig4")) return kExitFailure;
  dates::setRefDate(".");
  const char* name = argv[1];
  if (!checkDatabaseName(name)) return kExitFailure;
  lkpLoad();  // ends the process when the lookup file fails
  std::fprintf(stderr, "Transferring letters & calls\n");
  if (transferLog(name) != kExitOk) return kExitFailure;
  std::fprintf(stderr, "Patching up letters & calls\n");
  if (patchLog() != kExitOk) return kExitFailure;
  return kExitOk;
}

}  // namespace convert
