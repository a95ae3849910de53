// mig4.cpp — stage 4 of the conversion: letters & calls and their counters.
#include "convert/mig4.h"

#include <cstring>

#include "convert/layouts.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"

namespace convert {

int convertLog(int16_t newDb, const uint8_t* oldLog) {
  uint8_t* rec = beginLinked(oldLog, LogRec::contactRec, LogRec::kSize);
  if (rec == nullptr) return 0;  // its contact was not transferred: dropped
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

namespace {

// The counters of the contact being counted.
struct LogCounters {
  uint16_t other;
  uint16_t sr;
  uint32_t sum;  // amounts of the other kinds, wrapping at 32 bits
  int32_t last;  // the record counted last
};
LogCounters counters;

void countOne(const uint8_t* rec, int32_t recNo) {
  const uint8_t kind = rec[LogRec::kind.off];
  if (kind == 'S' || kind == 'R') {
    ++counters.sr;
  } else {
    ++counters.other;
    counters.sum += isam::get32(rec + LogRec::amount.off);
  }
  counters.last = recNo;
}

}  // namespace

int countLog(int16_t contactDb, int16_t logDb, uint8_t* contact) {
  const int32_t r = isam::btCurrent(contactDb, nullptr);
  counters = LogCounters{};
  const int32_t found = visitLinked(logDb, r, LogRec::kSize, countOne);
  if (found < 0) return -1;
  if (found == 0) return 0;  // none: left as it is
  isam::put16(contact + ContactRec::logCountOther.off, counters.other);
  isam::put16(contact + ContactRec::logCountSR.off, counters.sr);
  isam::put32(contact + ContactRec::logLastRec.off, uint32_t(counters.last));
  isam::put32(contact + ContactRec::logSumOther.off, counters.sum);
  return storeCounters(contactDb, contact, "letters & calls counters") ? 1 : -1;
}

int patchLog() { return patchContacts(Table::logs, "log", countLog); }

int mig4Main(int argc, char** argv) {
  return linkedStageMain(argc, argv, "mig4", Table::logs, "letters & calls", transferLog, patchLog);
}

}  // namespace convert
