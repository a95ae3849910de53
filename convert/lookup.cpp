// lookup.cpp — the lookup table and its file.
#include "convert/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/durable.h"
#include "convert/layouts.h"
#include "convert/stage.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "isam/rofile.h"
#include "isam/sysio.h"

namespace convert {

LookupEntry* lkpTable = nullptr;
uint16_t lkpCount = 0;

namespace {

int32_t capacity = 0;  // entries the table has room for

// Why the last read or check refused the lookup file.
char fault[192] = "";

void setFault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setFault(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(fault, sizeof fault, format, args);
  va_end(args);
}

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

namespace {

// The new contact data file.
std::string newContactFile() { return std::string(kTempName) + dataExtOf(Table::contacts); }

}  // namespace

int32_t newContactSlots() {
  struct stat st {};
  const std::string file = newContactFile();
  if (::stat(file.c_str(), &st) != 0 || st.st_size < 0) return std::numeric_limits<int32_t>::max();
  const int64_t slots = (int64_t(st.st_size) - isam::kHeaderSize) / ContactRec::kSize;
  if (slots < 0) return 0;
  return slots > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(slots);
}

LkpStatus lkpWriteFile(const char* path) {
  // Made new, or an earlier run's file written over; never through a link.
  int fd = isam::openForWriting(path, 0666);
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
  bool ok = common::writeAll(fd, count, sizeof count, 0) == sizeof count &&
            common::writeAll(fd, entries, bytes, sizeof count) == bytes && isam::sysio::syncFile(fd) == 0;
  delete[] entries;
  if (isam::sysio::closeFile(fd) != 0) ok = false;
  ok = ok && isam::lioSyncFolder(path) == 0;
  return ok ? LkpStatus::ok : LkpStatus::cannotWrite;
}

const char* lkpFault() { return fault; }

LkpStatus lkpReadFile(const char* path, int32_t maxNewRec) {
  freeTable();  // whatever happens, no entry of an earlier table remains
  fault[0] = '\0';
  isam::RoFile file;
  int err = 0;
  switch (isam::openReadOnly(path, file, err)) {
    case isam::Opened::ok: break;
    case isam::Opened::notAFile:
      setFault("%s: not a regular file", path);
      return LkpStatus::cannotOpen;
    case isam::Opened::inUse:
      setFault("%s", isam::inUseText(path).c_str());
      return LkpStatus::cannotOpen;
    default:
      setFault("%s: cannot be opened: %s", path, std::strerror(err));
      return LkpStatus::cannotOpen;
  }
  const int fd = file.fd;
  uint8_t count[kLookupCountSize] = {0, 0};
  const long countBytes = readFull(fd, count, sizeof count);
  if (countBytes < 0) {
    setFault("%s: %s", path, std::strerror(errno));
    return LkpStatus::cannotRead;
  }
  if (countBytes == 0) {
    setFault("%s: the file is empty", path);
    return LkpStatus::empty;
  }
  if (countBytes < long(sizeof count)) {
    setFault("%s: the file is cut inside its count (%ld byte)", path, countBytes);
    return LkpStatus::cannotRead;
  }
  uint16_t n = isam::get16(count);
  if (!lkpAllocate(n)) return LkpStatus::noMemory;
  size_t bytes = size_t(n) * kLookupEntrySize;
  uint8_t* raw = new (std::nothrow) uint8_t[bytes];
  if (!raw) {
    freeTable();
    return LkpStatus::noMemory;
  }
  long got = readFull(fd, raw, bytes);
  const int readErr = errno;
  if (got != long(bytes)) {
    if (got < 0)
      setFault("%s: %s", path, std::strerror(readErr));
    else
      setFault("%s: the file is cut: %ld bytes hold %ld of the %u entries its count announces",
               path, long(kLookupCountSize + got), got / kLookupEntrySize, unsigned(n));
    delete[] raw;
    freeTable();
    return LkpStatus::cannotRead;
  }
  for (uint16_t i = 0; i < n; ++i) {
    const int32_t oldRec = isam::getS32(raw + i * kLookupEntrySize);
    const int32_t newRec = isam::getS32(raw + i * kLookupEntrySize + 4);
    lkpTable[i].oldRec = oldRec;
    lkpTable[i].newRec = newRec;
    if (fault[0] != '\0') continue;
    if (oldRec < kFirstContactRec)
      setFault("%s: entry %u names old record #%ld, which holds no contact", path, unsigned(i), long(oldRec));
    else if (newRec < kFirstContactRec || newRec > maxNewRec)
      setFault("%s: entry %u names new record #%ld, which holds no contact", path, unsigned(i), long(newRec));
  }
  delete[] raw;
  if (fault[0] == '\0') {
    // The index of the table finds the first entry of each old number: a
    // second one is a duplicate.
    lkpCount = n;
    for (uint16_t i = 0; i < n && fault[0] == '\0'; ++i) {
      indexAppended();
      const uint16_t first = cells[cellOf(lkpTable[i].oldRec)];
      if (first != i + 1)
        setFault("%s: old record #%ld stands in entries %u and %u", path, long(lkpTable[i].oldRec),
                 unsigned(first - 1), unsigned(i));
    }
  }
  if (fault[0] != '\0') {
    freeTable();
    return LkpStatus::badEntry;
  }
  return LkpStatus::ok;
}

LkpStatus lkpCheckConverted(const char* contacts) {
  isam::RoFile f;
  int err = 0;
  if (isam::openReadOnly(contacts, f, err) != isam::Opened::ok) return LkpStatus::ok;
  uint8_t raw[isam::kHeaderSize];
  if (!isam::readAt(f, 0, raw, sizeof raw)) return LkpStatus::ok;
  isam::FILEHDR h{};
  isam::decodeHeader(raw, h);
  if (h.slotLen < isam::kMarkerLen) return LkpStatus::ok;
  const int64_t converted = int64_t(h.inUse) - 1;
  if (converted != lkpCount) {
    setFault("%s: %u entr%s for the %lld contacts of %s", kLookupFile, unsigned(lkpCount),
             lkpCount == 1 ? "y" : "ies", (long long)converted, contacts);
    freeTable();
    return LkpStatus::notConverted;
  }
  // Each new number once: a second entry for one contact leaves another
  // without any.
  const int64_t slots = std::max<int64_t>(0, (f.size - isam::kHeaderSize) / h.slotLen);
  std::vector<bool> named(size_t(std::min<int64_t>(slots, isam::kMaxSlotNumber)) + 1, false);
  for (uint16_t i = 0; i < lkpCount; ++i) {
    const int32_t r = lkpTable[i].newRec;
    uint8_t head[sizeof isam::kDeletionMarker];
    const bool live = isam::readAt(f, isam::slotOffset(r, h.slotLen), head, sizeof head) &&
                      !isam::isDeletionMarker(head);
    if (!live) {
      setFault("%s: entry %u names new record #%ld, which holds no converted contact", kLookupFile,
               unsigned(i), long(r));
    } else if (size_t(r) < named.size() && named[size_t(r)]) {
      setFault("%s: new record #%ld stands in two entries, the second entry %u", kLookupFile, long(r),
               unsigned(i));
    } else {
      if (size_t(r) < named.size()) named[size_t(r)] = true;
      continue;
    }
    freeTable();
    return LkpStatus::notConverted;
  }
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
  LkpStatus status = lkpReadFile(kLookupFile, newContactSlots());
  if (status == LkpStatus::ok) status = lkpCheckConverted(newContactFile().c_str());
  switch (status) {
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
      if (fault[0] != '\0') std::fprintf(stderr, "%s\n", fault);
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
