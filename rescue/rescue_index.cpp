// rescue_index.cpp — the index files of a rescued table: one pass over the
// data file checks its records against its header and takes their keys,
// then the index files are built as dbmend builds them (repair's index
// builder, side by side in worker processes), silently.
#include "rescue/rescue_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "isam/lio.h"
#include "isam/slot_blocks.h"
#include "repair/index_build.h"
#include "repair/key_pass.h"

namespace rescue {

namespace {

constexpr int kReadBytes = 1 << 20;         // slots read per system call: about this much

bool fail(std::string& why, const std::string& file, const char* what) {
  why = file + ": " + what;
  return false;
}

bool keyFits(const IndexFile& x, int recordLen) {
  return x.length >= 1 && x.length <= isam::kMaxDupsKeyLen && x.start >= 0 && x.start + x.length <= recordLen &&
         x.file.size() <= size_t(isam::kMaxNameLen);
}

std::vector<repair::KeySpan> spansOf(const std::vector<IndexFile>& indexes) {
  std::vector<repair::KeySpan> spans;
  for (const IndexFile& x : indexes) spans.push_back({x.start, int16_t(repair::storedKeyBytes(x.length))});
  return spans;
}

// Takes the keys of the records of the data file: slots 2 to the end that
// do not carry the deletion marker, which must be as many as its header
// counts. False on a failure (why says it).
bool takeKeys(int16_t dataSlot, const isam::FILEHDR& h, const std::vector<IndexFile>& indexes,
              repair::HeldKeys& keys, std::string& why) {
  const std::string dataName(h.name, strnlen(h.name, sizeof h.name));
  const int len = h.slotLen;
  const int64_t fileSize = isam::lioFileSize(dataSlot);
  if (fileSize < isam::kHeaderSize) return fail(why, dataName, "its size cannot be told");
  const int64_t slots = (fileSize - isam::kHeaderSize) / len;
  const int32_t count = h.inUse - 1;
  if (count < 0 || slots > isam::kMaxSlotNumber || count > slots)
    return fail(why, dataName, "its header does not count the slots of the file");
  repair::HeldKeys collector = repair::startKeys(len, int32_t(slots), spansOf(indexes));

  isam::SlotBlocks blocks = isam::slotBlocks(len, kReadBytes);
  int32_t taken = 0;
  for (int32_t first = isam::kFirstUserRecord; first <= slots; first += blocks.perBlock) {
    const int32_t want = isam::blockLength(blocks, first, int32_t(slots));
    if (isam::readBlock(blocks, dataSlot, first, int32_t(slots)) != want) {
      char what[96];
      std::snprintf(what, sizeof what, "slots %ld to %ld cannot be read", long(first), long(first + want - 1));
      return fail(why, dataName, what);
    }
    for (int32_t i = 0; i < want; ++i) {
      const uint8_t* rec = isam::heldSlot(blocks, first + i);
      if (len >= isam::kMarkerLen && isam::isDeletionMarker(rec)) continue;
      if (taken == count) return fail(why, dataName, "it holds more records than its header counts");
      repair::collectKeys(collector, first + i, rec);
      ++taken;
    }
  }
  if (taken != count) return fail(why, dataName, "it holds fewer records than its header counts");
  keys = repair::finishKeys(collector, h.inUse);
  return true;
}

// The builder's failure text, its lines joined into one.
std::string oneLine(const std::string& text) {
  std::string line;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (end > from) line += (line.empty() ? "" : "; ") + text.substr(from, end - from);
    from = end + 1;
  }
  return line;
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
    if (!keyFits(x, h->slotLen)) return fail(why, x.file, "its key does not fit the records");
  // From the replacement of the first index file until the data file's
  // clean header the data file carries the mark on disk.
  if (h->modified == 0 && isam::lioMarkModified(dataSlot) != 0)
    return fail(why, dataName, "the modified mark cannot be written");
  repair::HeldKeys keys;
  if (!takeKeys(dataSlot, *h, indexes, keys, why)) return false;
  std::string failure;
  if (repair::buildIndexFiles(dataSlot, indexes, repair::BuildMode::silent, nullptr, &failure, &keys) != 0) {
    why = dataName + ": " + oneLine(failure);
    return false;
  }
  return true;
}

}  // namespace rescue
