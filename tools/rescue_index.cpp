// rescue_index.cpp — the index files of a rescued table, one after the
// other: one pass over the data file takes the keys of every record, then
// each index file is made, filled in record order and closed.
#include "tools/rescue_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "isam/lio.h"

namespace rescue {

namespace {

constexpr int kReadBytes = 1 << 20;         // slots read per system call: about this much
constexpr int kMaxDupsKeyLen = 17;          // the 3-byte sequence suffix takes the rest
constexpr int32_t kFirstRecord = 2;         // slot 1 is the catalog record

// The keys of every record, one column per index, and the records' numbers.
struct Keys {
  std::vector<std::vector<uint8_t>> columns;  // column k: count * length of index k
  std::vector<int32_t> records;
};

bool fail(std::string& why, const std::string& file, const char* what) {
  why = file + ": " + what;
  return false;
}

bool keyFits(const IndexFile& x, int recordLen) {
  return x.length >= 1 && x.length <= kMaxDupsKeyLen && x.start >= 0 && x.start + x.length <= recordLen &&
         x.name.size() <= size_t(isam::kMaxNameLen);
}

// Takes the keys of the records of the data file: slots 2 to the end that
// do not carry the deletion marker, which must be as many as its header
// counts. False on a failure (why says it).
bool takeKeys(int16_t dataSlot, const isam::FILEHDR& h, const std::vector<IndexFile>& indexes, Keys& keys,
              std::string& why) {
  const std::string dataName(h.name, strnlen(h.name, sizeof h.name));
  const int len = h.slotLen;
  const int64_t fileSize = isam::lioFileSize(dataSlot);
  if (fileSize < isam::kHeaderSize) return fail(why, dataName, "its size cannot be told");
  const int64_t slots = (fileSize - isam::kHeaderSize) / len;
  const int32_t count = h.inUse - 1;
  if (count < 0 || slots > isam::kMaxSlotNumber || count > slots)
    return fail(why, dataName, "its header does not count the slots of the file");
  keys.columns.resize(indexes.size());
  for (size_t k = 0; k < indexes.size(); ++k) keys.columns[k].resize(size_t(count) * size_t(indexes[k].length));
  keys.records.resize(size_t(count));

  const int32_t perRead = std::max(1, kReadBytes / len);
  std::vector<uint8_t> buf(size_t(perRead) * size_t(len));
  int32_t taken = 0;
  for (int32_t first = kFirstRecord; first <= slots; first += perRead) {
    const int32_t want = int32_t(std::min<int64_t>(perRead, slots - first + 1));
    if (isam::lioReadSlots(dataSlot, first, want, buf.data()) != want) {
      char what[96];
      std::snprintf(what, sizeof what, "slots %ld to %ld cannot be read", long(first), long(first + want - 1));
      return fail(why, dataName, what);
    }
    for (int32_t i = 0; i < want; ++i) {
      const uint8_t* rec = buf.data() + size_t(i) * size_t(len);
      if (len >= int(sizeof isam::kDeletionMarker) && isam::isDeletionMarker(rec)) continue;
      if (taken == count) return fail(why, dataName, "it holds more records than its header counts");
      for (size_t k = 0; k < indexes.size(); ++k) {
        const size_t width = size_t(indexes[k].length);
        std::memcpy(keys.columns[k].data() + size_t(taken) * width, rec + indexes[k].start, width);
      }
      keys.records[size_t(taken++)] = first + i;
    }
  }
  if (taken != count) return fail(why, dataName, "it holds fewer records than its header counts");
  return true;
}

// Makes index file x anew, empty, with its clean header.
bool makeIndex(const IndexFile& x, std::string& why) {
  if (isam::fileExists(x.name.c_str()) && std::remove(x.name.c_str()) != 0)
    return fail(why, x.name, "cannot be replaced");
  if (isam::lioCreate(x.name.c_str(), x.length, x.type, 1) != 0) return fail(why, x.name, "cannot be made");
  return true;
}

// Fills the open index file of x with its column of keys and closes it. An
// index left incomplete stays open without a clean header.
bool fillIndex(int16_t index, const IndexFile& x, const std::vector<uint8_t>& column,
               const std::vector<int32_t>& records, std::string& why) {
  // The caller's part of the key, zero beyond it; the storage layer puts
  // the sequence suffix behind it.
  uint8_t key[isam::kMaxStoredKey] = {};
  const size_t width = size_t(x.length);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(key, column.data() + i * width, width);
    if (isam::lioInsert(index, key, records[i]) != records[i]) {
      char what[64];
      std::snprintf(what, sizeof what, "the key of record %ld cannot be inserted", long(records[i]));
      return fail(why, x.name, what);
    }
  }
  if (isam::lioClose(index) != 0) return fail(why, x.name, "cannot be closed");
  return true;
}

// Closes the index files opened but not filled, after a failure: they are
// empty, and the data file's mark keeps the table refused.
void closeUnfilled(const std::vector<int16_t>& open, size_t from) {
  for (size_t k = from; k < open.size(); ++k) isam::lioClose(open[k]);
}

}  // namespace

bool buildRescuedIndexes(int16_t dataSlot, const std::vector<IndexFile>& indexes, std::string& why) {
  isam::FILEHDR* h = isam::lioHeaderOf(dataSlot);
  if (h == nullptr || h->type != isam::kDataType || h->slotLen < 1) {
    why = "the data file is not open";
    return false;
  }
  const std::string dataName(h->name, strnlen(h->name, sizeof h->name));
  for (const IndexFile& x : indexes)
    if (!keyFits(x, h->slotLen)) return fail(why, x.name, "its key does not fit the records");
  // From the replacement of the first index file until the data file's
  // clean header the data file carries the mark on disk.
  if (h->modified == 0 && isam::lioMarkModified(dataSlot) != 0)
    return fail(why, dataName, "the modified mark cannot be written");
  Keys keys;
  if (!takeKeys(dataSlot, *h, indexes, keys, why)) return false;
  // Every file is made and opened before the first is filled, as the
  // database API opens a table's files, so that each header records the
  // same descriptor as a table built record by record.
  for (const IndexFile& x : indexes)
    if (!makeIndex(x, why)) return false;
  std::vector<int16_t> open;
  for (const IndexFile& x : indexes) {
    const int16_t index = isam::lioOpen(x.name.c_str());
    if (index < 0) {
      closeUnfilled(open, 0);
      return fail(why, x.name, "cannot be opened");
    }
    open.push_back(index);
  }
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (!fillIndex(open[k], indexes[k], keys.columns[k], keys.records, why)) {
      closeUnfilled(open, k + 1);
      return false;
    }
  }
  return true;
}

}  // namespace rescue
