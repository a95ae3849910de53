// write.cpp — the tables of an import written as a database.
#include "import/write.h"

#include <algorithm>
#include <vector>

#include "convert/layouts.h"
#include "convert/mig1.h"
#include "import/place.h"
#include "isam/bt.h"
#include "isam/lio.h"
#include "export/tables.h"
#include "rescue/rescue_index.h"

namespace dbimport {

namespace {

// Writes an import out as database files: writeDatabase makes the header file, then writeTable
// takes the tables in order of kind. A table with rows is created, filled block by block, marked
// modified, given its indexes and closed; the indexes come after the records because they are
// built over them. The first failure ends the work with `why` set and leaves the files made so far
// in place.
constexpr size_t kBlockBytes = 1 << 20;  // records per write: about this much
constexpr int32_t kFirstRecord = 2;      // record 1 is the catalog

// The list is indexed by kind, so its order must match the kind numbers.
const isam::KeyDef* keysOf(int kind) {
  static const isam::KeyDef* const kKeys[dbexport::kTableKinds] = {convert::kContactKeys, convert::kNoteKeys,
                                                                    convert::kLogKeys, convert::kReminderKeys};
  return kKeys[kind];
}

bool writeTable(const std::string& base, const Table& t, const volatile int& interrupted, std::string& why) {
  // btCreate gets only the base name, so the extensions for this kind are set in isam's globals
  // before the call.
  isam::btDataExt = dbexport::dataExtOf(t.kind);
  isam::btIndexExt = dbexport::indexExtOf(t.kind);
  const std::string dataName = base + isam::btDataExt;
  if (isam::btCreate(base.c_str(), int16_t(t.size), keysOf(t.kind), 1) != 1) {
    why = dataName + ": cannot be made: " + isam::btErrorText();
    return false;
  }
  const int32_t n = t.count();
  if (n == 0) return true;
  // Records fill slots 2 to n + 1, because the catalog takes slot 1.
  if (n > isam::kMaxSlotNumber - 1) {
    why = dataName + ": more records than a table holds";
    return false;
  }
  const int16_t data = isam::lioOpen(dataName.c_str());
  if (data < 0) {
    why = dataName + ": cannot be opened";
    return false;
  }
  isam::lioHeaderOf(data)->inUse = 1 + n;
  // At 300 bytes a record this is 3495, so 5000 records go to slots 2 to 3496, then 3497 to 5001.
  // A record larger than a block would give 0 and the loop would not advance, hence the minimum of
  // 1.
  const int32_t perWrite = std::max<int32_t>(1, int32_t(kBlockBytes / size_t(t.size)));
  for (int32_t first = 0; first < n; first += perWrite) {
    if (interrupted) {
      why = "interrupted";
      return false;
    }
    const int32_t count = std::min(perWrite, n - first);
    if (isam::lioWriteSlots(data, kFirstRecord + first, count, t.recs.data() + size_t(first) * size_t(t.size)) !=
        count) {
      why = dataName + ": records " + std::to_string(kFirstRecord + first) + " to " +
            std::to_string(kFirstRecord + first + count - 1) + " cannot be written";
      return false;
    }
  }
  if (isam::lioMarkModified(data) != 0) {
    why = dataName + ": its header cannot be written";
    return false;
  }
  std::vector<rescue::IndexFile> jobs;
  const isam::KeyDef* keys = keysOf(t.kind);
  // A negative offset ends the key list, and a key's position in it is the number in its index
  // file's name.
  for (int k = 0; keys[k].offset >= 0; ++k)
    jobs.push_back({base + isam::btIndexExt + std::to_string(k), keys[k].offset, keys[k].length, keys[k].type});
  if (!rescue::buildRescuedIndexes(data, jobs, why)) return false;
  if (isam::lioClose(data) != 0) {
    why = dataName + ": its header cannot be written";
    return false;
  }
  return true;
}

}  // namespace

bool writeDatabase(const std::string& base, const Import& im, const volatile int& interrupted, std::string& why) {
  static uint8_t oldHeader[convert::kOldHeaderSize];
  static uint8_t newHeader[convert::kNewHeaderSize];
  convert::buildNewHeader(oldHeader, newHeader);
  if (!writeNewFile(base + ".hdr", newHeader, sizeof newHeader, why)) return false;
  for (int k = 0; k < dbexport::kTableKinds; ++k)
    if (!writeTable(base, im.t[k], interrupted, why)) return false;
  return true;
}

}  // namespace dbimport
