// lookup.cpp — the lookup table and its file.
#include "convert/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "convert/layouts.h"
#include "convert/stage.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/sysio.h"

namespace convert {

LookupEntry* lkpTable = nullptr;
uint16_t lkpCount = 0;

namespace {

int32_t capacity = 0;  // entries the table has room for

// An index of the table for lkpFind: open addressing over a power of two of
// at least twice the table's room, each cell the entry's position + 1 (0 an
// empty cell). It covers the first `indexed` entries; lkpFind adds the
// entries appended since before it looks. An old number already in the index
// is not added again, so that the earliest entry with that number is the one
// found, as a scan from the first entry finds it.
uint16_t* cells = nullptr;
uint32_t cellMask = 0;
uint16_t indexed = 0;

static_assert(kMaxLookupEntries < 0xFFFF, "a cell holds a position + 1 in 16 bits");

uint32_t firstCell(int32_t oldRec) { return ((uint32_t(oldRec) * 0x9E3779B1u) >> 8) & cellMask; }

void freeTable() {
  delete[] lkpTable;
  lkpTable = nullptr;
  delete[] cells;
  cells = nullptr;
  cellMask = 0;
  indexed = 0;
  capacity = 0;
  lkpCount = 0;
}

// The index cell for oldRec: the one naming its earliest entry, or the empty
// cell where that entry belongs.
uint32_t cellOf(int32_t oldRec) {
  uint32_t c = firstCell(oldRec);
  while (cells[c] != 0 && lkpTable[cells[c] - 1].oldRec != oldRec) c = (c + 1) & cellMask;
  return c;
}

void indexAppended() {
  if (indexed > lkpCount) {  // the count went back: index again from the start
    std::memset(cells, 0, (size_t(cellMask) + 1) * sizeof cells[0]);
    indexed = 0;
  }
  for (; indexed < lkpCount; ++indexed) {
    const uint32_t c = cellOf(lkpTable[indexed].oldRec);
    if (cells[c] == 0) cells[c] = uint16_t(indexed + 1);
  }
}

}  // namespace

bool lkpAllocate(int32_t entries) {
  if (entries < 1 || entries > kMaxLookupEntries) return false;
  freeTable();
  uint32_t cellCount = 4;
  while (cellCount < 2 * uint32_t(entries)) cellCount *= 2;
  lkpTable = new (std::nothrow) LookupEntry[size_t(entries)];
  cells = new (std::nothrow) uint16_t[cellCount]();
  if (!lkpTable || !cells) {
    freeTable();
    return false;
  }
  cellMask = cellCount - 1;
  capacity = entries;
  lkpCount = 0;
  return true;
}

bool lkpAppend(int32_t oldRec, int32_t newRec) {
  if (!lkpTable || lkpCount >= capacity) return false;
  if (oldRec < kFirstContactRec || newRec < kFirstContactRec) return false;
  lkpTable[lkpCount].oldRec = oldRec;
  lkpTable[lkpCount].newRec = newRec;
  ++lkpCount;
  return true;
}

int32_t lkpFind(int32_t oldRec) {
  if (oldRec < kFirstContactRec || lkpCount == 0) return 0;
  indexAppended();
  const uint16_t at = cells[cellOf(oldRec)];
  if (at == 0) return 0;
  const int32_t newRec = lkpTable[at - 1].newRec;
  return newRec < kFirstContactRec ? 0 : newRec;
}

int32_t newContactSlots() {
  struct stat st {};
  const std::string file = std::string(kTempName) + ".dt";
  if (::stat(file.c_str(), &st) != 0 || st.st_size < 0) return std::numeric_limits<int32_t>::max();
  const int64_t slots = (int64_t(st.st_size) - isam::kHeaderSize) / ContactRec::kSize;
  if (slots < 0) return 0;
  return slots > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(slots);
}

LkpStatus lkpWriteFile(const char* path) {
  int fd = ::open(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return LkpStatus::cannotOpen;
  uint8_t count[kLookupCountSize];
  isam::put16(count, lkpCount);
  size_t bytes = size_t(lkpCount) * kLookupEntrySize;
  uint8_t* entries = new (std::nothrow) uint8_t[bytes ? bytes : 1];
  if (!entries) {
    ::close(fd);
    return LkpStatus::noMemory;
  }
  for (uint16_t i = 0; i < lkpCount; ++i) {
    isam::put32(entries + i * kLookupEntrySize, uint32_t(lkpTable[i].oldRec));
    isam::put32(entries + i * kLookupEntrySize + 4, uint32_t(lkpTable[i].newRec));
  }
  // On the disk, and its name in the folder, before the stage reports
  // success: the later stages count on it.
  bool ok = ::lseek(fd, 0, SEEK_SET) == 0 && writeFull(fd, count, sizeof count) &&
            writeFull(fd, entries, bytes) && isam::sysio::syncFile(fd) == 0;
  delete[] entries;
  if (isam::sysio::closeFile(fd) != 0) ok = false;
  ok = ok && isam::lioSyncFolder(path) == 0;
  return ok ? LkpStatus::ok : LkpStatus::cannotWrite;
}

LkpStatus lkpReadFile(const char* path, int32_t maxNewRec) {
  freeTable();  // whatever happens, no entry of an earlier table remains
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return LkpStatus::cannotOpen;
  // A file shorter than the count gives no error of its own: the bytes that
  // are missing stay 0, so an empty file announces 0 entries (no memory for
  // them) and one of a single byte announces its entries, which are missing.
  uint8_t count[kLookupCountSize] = {0, 0};
  if (readFull(fd, count, sizeof count) < 0) {
    ::close(fd);
    return LkpStatus::cannotRead;
  }
  uint16_t n = isam::get16(count);
  if (!lkpAllocate(n)) {
    ::close(fd);
    return LkpStatus::noMemory;
  }
  size_t bytes = size_t(n) * kLookupEntrySize;
  uint8_t* raw = new (std::nothrow) uint8_t[bytes];
  if (!raw) {
    ::close(fd);
    freeTable();
    return LkpStatus::noMemory;
  }
  long got = readFull(fd, raw, bytes);
  ::close(fd);
  if (got != long(bytes)) {
    delete[] raw;
    freeTable();
    return LkpStatus::cannotRead;
  }
  bool sound = true;
  for (uint16_t i = 0; i < n; ++i) {
    const int32_t oldRec = isam::getS32(raw + i * kLookupEntrySize);
    const int32_t newRec = isam::getS32(raw + i * kLookupEntrySize + 4);
    if (oldRec < kFirstContactRec || newRec < kFirstContactRec || newRec > maxNewRec) sound = false;
    lkpTable[i].oldRec = oldRec;
    lkpTable[i].newRec = newRec;
  }
  delete[] raw;
  if (!sound) {
    freeTable();
    return LkpStatus::badEntry;
  }
  lkpCount = n;
  return LkpStatus::ok;
}

void lkpSave() {
  switch (lkpWriteFile(kLookupFile)) {
    case LkpStatus::ok:
      return;
    case LkpStatus::cannotOpen:
      std::fprintf(stdout, "ERROR: cannot open temporary log file to write\n");
      break;
    default:
      std::fprintf(stdout, "ERROR: cannot write temporary log file\n");
      break;
  }
  stopStage();
}

void lkpLoad() {
  switch (lkpReadFile(kLookupFile, newContactSlots())) {
    case LkpStatus::ok:
      return;
    case LkpStatus::cannotOpen:
      std::fprintf(stdout, "ERROR: cannot open temporary log file to read\n");
      break;
    case LkpStatus::noMemory:
      std::fprintf(stderr, "Not enough memory to convert.\n");
      std::fprintf(stderr, "Try splitting up the database\n");
      break;
    default:
      std::fprintf(stderr, "Can't read lookup file\n");
      break;
  }
  stopStage();
}

void lkpReportNoMemory() {
  flushProgress();
  std::fprintf(stderr, "ERROR: Not enough memory to convert.\n");
  std::fprintf(stderr, "Try splitting up the database\n");
}

}  // namespace convert
