// fuzz_database — a database whose data file and index files come from the
// fuzzer is opened through the API, walked both ways, searched, read, then
// changed with btAdd, btWrite and btDelete and closed.
//
// The script after the files (see container.h) is a list of operations, one
// byte each, some followed by bytes of their own:
//   0 btStart  1 btNext  2 btPrev  3 btEnd  4 btFind  5 btRead  6 btAdd
//   7 btDelete 8 btSelect (next byte)  9 btWrite  10 btSize  11 btCurrent
// btFind, btRead, btAdd and btWrite take their record from the next 32
// bytes of the script, repeated over the record.
//
// Checked beyond "no crash, no sanitizer report": every open file is closed
// again after btClose, and a file carrying the modified mark is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isam/bt.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "tests/fuzz/container.h"

namespace {

constexpr int kMaxOps = 64;
constexpr size_t kRecordRoom = 32768;  // any record length a header can give
uint8_t record[kRecordRoom];

void fill(const uint8_t*& p, const uint8_t* end) {
  uint8_t pattern[32] = {};
  size_t got = 0;
  while (got < sizeof pattern && p < end) pattern[got++] = *p++;
  for (size_t i = 0; i < kRecordRoom; ++i) record[i] = got ? pattern[i % got] : 0;
}

bool anyFileOpen() {
  for (int16_t i = 0; i < isam::kMaxFiles; ++i) {
    if (isam::lioHeaderOf(i) != nullptr) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t n) {
  fuzzing::enterScratch();
  fuzzing::Files f = fuzzing::unpack(in, n);
  if (!fuzzing::writeFile("F.dt", f.data)) return 0;
  for (size_t k = 0; k < f.indexes.size(); ++k) fuzzing::writeFile("F.nx" + std::to_string(k), f.indexes[k]);

  const bool marked = f.data.size() >= 12 && (f.data[10] | f.data[11]) != 0;
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  int16_t db = isam::btOpen("F");
  if (db > 0) {
    if (marked) __builtin_trap();  // a file left by an interrupted program
    isam::btSize(db);
    const uint8_t* p = f.script;
    const uint8_t* end = f.script + f.scriptLen;
    for (int op = 0; op < kMaxOps && p < end; ++op) {
      switch (*p++ % 12) {
        case 0: isam::btStart(db, record); break;
        case 1: isam::btNext(db, record); break;
        case 2: isam::btPrev(db, record); break;
        case 3: isam::btEnd(db, record); break;
        case 4: fill(p, end); isam::btFind(db, record); break;
        case 5: fill(p, end); isam::btRead(db, record); break;
        case 6: fill(p, end); isam::btAdd(db, record); break;
        case 7: isam::btDelete(db); break;
        case 8: isam::btSelect(db, p < end ? int16_t(*p++ % 12) : 0); break;
        case 9: fill(p, end); isam::btWrite(db, record); break;
        case 10: isam::btSize(db); break;
        case 11: isam::btCurrent(db, record); break;
      }
    }
    isam::btClose(db);
  }
  // Every input is a program of its own: what a failed operation left in
  // the page stack goes with it.
  isam::nodFreeAll();
  if (anyFileOpen()) __builtin_trap();  // a file slot leaked
  std::remove("F.dt");
  for (size_t k = 0; k < f.indexes.size(); ++k) std::remove(("F.nx" + std::to_string(k)).c_str());
  return 0;
}
