// repair.cpp — dbmend's passes over one open data file: the slot count, the
// deletion chain relinked from the markers, and the index files rebuilt from
// the catalog record. See repair.h for the run and the catalog record.
#include "repair/repair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "isam/bt.h"
#include "isam/catalog.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/slot_blocks.h"
#include "repair/cause.h"
#include "repair/index_build.h"
#include "repair/key_pass.h"
#include "repair/messages.h"
#include "repair/precheck.h"
#include "repair/progress.h"

namespace repair {

namespace {

using isam::FILEHDR;

// The key handed to lioInsert: the caller's bytes (at most 17) plus the
// 3-byte sequence suffix, which the index layer fills in.
constexpr int kKeyBufLen = isam::kMaxStoredKey;

// A zero-filled buffer of at least `size` bytes, or null.
std::unique_ptr<uint8_t[]> zeroBuffer(int size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size > 0 ? size : 1]());
}

// The file name the header holds, up to its first NUL.
std::string headerName(const FILEHDR& h) { return std::string(h.name, strnlen(h.name, sizeof h.name)); }

}  // namespace

int32_t countRecords(int16_t slot) {
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr || h->slotLen < 1) return -1;
  const int64_t end = isam::lioFileSize(slot);
  if (end < 0) return -1;
  const int64_t slots = (end - isam::kHeaderSize) / h->slotLen;
  if (slots > INT32_MAX) return -1;
  return int32_t(slots);
}

int32_t rebuildDeletionList(int16_t slot, HeldKeys* keys) {
  FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int len = h->slotLen;
  if (len < 1) return -1;
  // Room for the marker and the link even in records shorter than both;
  // only the record's own bytes are written back, and only when its link
  // changes.
  auto rec = zeroBuffer(std::max(len, isam::kFreeSlotBytes));
  isam::SlotBlocks blocks = isam::slotBlocks(len, kBlockBytes);
  if (!rec || !blocks.bytes) return -1;
  std::printf("Rebuilding deletion list\n");
  int32_t previous = 0;
  int32_t freeCount = 0;
  for (int32_t n = 1; n <= h->inUse; ++n) {
    errno = 0;
    uint8_t* held = isam::slotAt(blocks, slot, n);
    if (held == nullptr) {
      noteCause(headerName(*h), errno);
      return -1;
    }
    if (!isam::isDeletionMarker(held)) {
      if (keys != nullptr && n >= 2) collectKeys(*keys, n, held);
      continue;
    }
    std::memcpy(rec.get(), held, size_t(len));
    isam::put32(rec.get() + isam::kFreeLinkOffset, uint32_t(previous));
    previous = n;
    ++freeCount;
    if (std::memcmp(rec.get(), held, size_t(len)) == 0) continue;
    errno = 0;
    if (isam::lioWrite(slot, n, rec.get()) != len) {
      noteCause(headerName(*h), errno);
      return -1;
    }
    std::memcpy(held, rec.get(), size_t(len));
  }
  h->chainHead = previous;
  return freeCount;
}

std::string indexFileName(const std::string& dataName, const char* ext, int k) {
  size_t dot = std::string::npos;
  for (size_t i = dataName.size(); i-- > 1;) {
    if (dataName[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string::npos) return std::string();
  char number[16];
  std::snprintf(number, sizeof number, "%d", k);
  return dataName.substr(0, dot) + (ext != nullptr ? ext : "") + number;
}

int16_t buildIndex(int16_t slot, const std::string& name, int16_t start, int16_t keyLen,
                   int16_t type, int16_t skipFirst, const HeldColumn* held, int32_t* keysWritten) {
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int len = h->slotLen;
  if (!keyDefFits(len, start, keyLen, type)) return -1;
  isam::SlotBlocks blocks = isam::slotBlocks(len, kBlockBytes);
  if (!blocks.bytes) {
    std::printf("malloc() failed\n");
    return -1;
  }
  // A name the storage layer cannot create is never deleted first.
  if (name.size() > size_t(isam::kMaxNameLen)) {
    std::fputs(msg::kCreateFailed, stdout);
    return -1;
  }
  // From the deletion of the old index until the data file's clean header,
  // which comes after the last index is complete, the data file carries the
  // mark on disk: a run stopped in between leaves a table that is refused,
  // never a clean one with an empty or partial index.
  const std::string dataName = headerName(*h);
  errno = 0;
  if (h->modified == 0 && isam::lioMarkModified(slot) != 0) {
    noteCause(dataName, errno);
    std::fputs(msg::kCreateFailed, stdout);
    return -1;
  }
  // The name goes, whatever stands under it: a symbolic link, even one
  // that points nowhere, is removed itself and never followed. The new file
  // carries the mark until its clean close, which commits it; its name and
  // the removal of the old one are committed with the folder once every
  // index is built (buildIndexFiles), before the data file's clean header
  // counts on them.
  ::unlink(name.c_str());
  errno = 0;
  if (isam::lioCreateMarked(name.c_str(), keyLen, type, 1) == -1) {
    noteCause(name, errno);
    std::fputs(msg::kCreateFailed, stdout);
    return -1;
  }
  errno = 0;
  const int16_t index = isam::lioBadOpen(name.c_str());
  if (index == -1) {
    noteCause(name, errno);
    std::printf("index file open failed\n");
    return -1;
  }
  // Filled from nothing: its pages are numbered densely as they come, and
  // held in one array until its close.
  isam::lioHoldWhole(index);
  uint8_t key[kKeyBufLen] = {};
  const size_t keyBytes = size_t(storedKeyBytes(keyLen));
  int32_t n = skipFirst ? 2 : 1;
  int32_t seen = n;
  // Held keys were taken by the same walk from record 2 as this one.
  const bool fromMemory = held != nullptr && held->keys != nullptr && n == 2 &&
                          held->width == int(keyBytes);
  size_t next = 0;
  // Held keys, all of them: they fill the index in one call, page for page
  // as the insertions below leave it, which the loop then leaves out. A
  // fill that failed halfway fails at the last key.
  errno = 0;
  const bool filled = fromMemory && held->count > 0 && held->count == size_t(h->inUse) - 1 &&
                      isam::lioFillIndex(index, held->keys, keyBytes, held->records,
                                         int32_t(held->count)) == int32_t(held->count);
  const bool fillFailed = !filled && isam::lioFailed(index);
  const int fillErrno = errno;
  // The pages of the keys used so far go back every so many keys.
  constexpr size_t kReleaseEvery = size_t(1) << 16;
  while (seen <= h->inUse) {
    if (n % 10 == 0) printBuilding(name, progressText(h->inUse, n));
    const uint8_t* from = nullptr;
    if (fromMemory) {
      if (next < held->count && held->records[next] == n) {
        from = held->keys + next++ * size_t(held->width);
        if (next % kReleaseEvery == 0) releaseUsedKeys(*held, next - 1);
      }
    } else {
      errno = 0;
      const uint8_t* rec = isam::slotAt(blocks, slot, n);
      if (rec == nullptr) {
        noteCause(dataName, errno);
        std::printf("read failed on record #%ld\n", long(n));
        return -1;
      }
      if (!isam::isDeletionMarker(rec)) from = rec + start;
    }
    if (from != nullptr) {
      ++seen;
      std::memcpy(key, from, keyBytes);
      // No cursor is placed between the keys; the last one leaves it as a
      // build by lioInsert alone does.
      const bool last = seen > h->inUse;
      errno = fillErrno;
      if (filled ? false
          : fillFailed ? last
          : (errno = 0, (last ? isam::lioInsert : isam::lioInsertKey)(index, key, n) == -1)) {
        noteCause(name, errno);
        std::printf("insert failed on record %ld.\n", long(n));
        return -1;
      }
    }
    ++n;
  }
  if (keysWritten != nullptr) *keysWritten = isam::lioCount(index);
  errno = 0;
  if (isam::lioClose(index) == -1) {
    noteCause(name, errno);
    std::fputs(msg::kIndexCloseFailed, stdout);
    return -1;
  }
  printBuilt(name, progressText(100, 100));
  return 0;
}

DefRead catalogDef(const uint8_t* cat, int len, int k, isam::catalog::Def& def) {
  const int at = isam::catalog::minSize(k);
  // A count larger than the record can hold is damage: never read past it.
  if (at + 2 > len) return DefRead::tooShort;
  if (isam::getS16(cat + at + isam::catalog::kDefOffset) == -1) return DefRead::end;
  if (at + isam::catalog::kDefSize > len) return DefRead::tooShort;
  def = isam::catalog::defAt(cat, k);
  return DefRead::ok;
}

std::vector<KeySpan> catalogSpans(int16_t slot) {
  std::vector<KeySpan> spans;
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return spans;
  const int len = h->slotLen;
  auto cat = zeroBuffer(std::max(len, isam::catalog::kDefs));
  if (!cat || isam::lioRead(slot, 1, cat.get()) != len) return spans;
  const int16_t count = isam::catalog::countOf(cat.get());
  if (count < 1 || count > kMaxCatalogIndexes) return spans;
  for (int k = 0; k < count; ++k) {
    isam::catalog::Def def{};
    if (catalogDef(cat.get(), len, k, def) != DefRead::ok) break;
    spans.push_back({def.offset, int16_t(storedKeyBytes(def.length))});
  }
  return spans;
}

int16_t rebuildIndexes(int16_t slot, std::vector<IndexKeys>* built, const HeldKeys* held) {
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int len = h->slotLen;
  // At least the two bytes of the count, zero beyond the record.
  auto cat = zeroBuffer(std::max(len, isam::catalog::kDefs));
  if (!cat) {
    std::printf("malloc() failed\n");
    return -1;
  }
  if (isam::lioRead(slot, 1, cat.get()) != len) {
    std::fputs(msg::kHeaderReadFailed, stdout);
    return -1;
  }
  const int16_t count = isam::catalog::countOf(cat.get());
  if (count < 1 || count > kMaxCatalogIndexes) {
    std::printf(msg::kUnreasonableCount, count);
    fail();
  }
  const std::string dataName = headerName(*h);
  if (indexFileName(dataName, "", 0).empty()) {
    std::fputs(msg::kRootName, stdout);
    return -1;
  }
  // The indexes up to the end of the list; a definition the record cannot
  // hold fails after the ones before it have been built.
  std::vector<IndexJob> jobs;
  int tooShortAt = -1;
  for (int k = 0; k < count; ++k) {
    isam::catalog::Def def{};
    const DefRead got = catalogDef(cat.get(), len, k, def);
    if (got == DefRead::end) break;
    if (got == DefRead::tooShort) {
      tooShortAt = k;
      break;
    }
    jobs.push_back({indexFileName(dataName, isam::btIndexExt, k), def.offset, def.length, def.type});
  }
  std::vector<int32_t> keys;
  if (buildIndexFiles(slot, jobs, BuildMode::progress, &keys, nullptr, held) == -1) return -1;
  if (built != nullptr)
    for (size_t k = 0; k < jobs.size(); ++k) built->push_back({jobs[k].file, keys[k]});
  if (tooShortAt >= 0) {
    std::printf(msg::kCatalogTooShort, tooShortAt);
    return -1;
  }
  return 0;
}

}  // namespace repair
