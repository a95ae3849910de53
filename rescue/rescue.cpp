// rescue.cpp — the program dbrescue: argument checks, the output name, and
// one pass per table that saves every record into the new table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "convert/mig1.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "isam/slot_blocks.h"
#include "isam/sysio.h"
#include "rescue/rescue.h"
#include "rescue/rescue_index.h"
#include "common/cli.h"
#include "common/durable.h"

namespace rescue {

namespace {

constexpr int kScanBytes = 1 << 20;  // slots read per system call: about this much
constexpr int kLongestSuffix = 8;    // ".partial"

const char kUsage[] =
    "Usage: dbrescue [-q] NAME [--out NEWNAME]\n"
    "Saves every record that can be read from the tables of the database NAME\n"
    "(a name without extension) into a new database NEWNAME (default\n"
    "NAME-rescued), without changing any file of NAME.\n"
    "  --out NEWNAME  name of the new database; none of its files may exist\n"
    "  -q             no report; failures are still written to standard error\n"
    "  -h, --help     print this text\n"
    "  --version      print the version\n"
    "A cut-off last slot goes to NEWNAME.partial, a record the new table\n"
    "refuses to NEWNAME.refused.\n"
    "Exit status: 0 every record saved; 1 records in side files, a table not\n"
    "read or written, or the new database exists; 2 usage error.\n";

// Messages: the report on standard output (unless -q), failures on
// standard error.
struct Output {
  bool quiet = false;
  void report(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
  }
  void failure(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    std::fflush(stdout);
    std::fputs("dbrescue: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
  }
  void cannotRead(const std::string& file, const char* why) { failure("%s cannot be read: %s\n", file.c_str(), why); }
  void cannotWrite(const std::string& file) { failure("%s cannot be written\n", file.c_str()); }
};

// A side file, created (never overwritten) when its first entry comes.
struct SideFile {
  std::string name;
  std::FILE* f = nullptr;
  bool failed = false;
  bool reported = false;  // its failure has been written
  int64_t entries = 0;

  // Writes the line, then the bytes and a line end.
  bool add(const std::string& line, const uint8_t* bytes, size_t n) {
    if (failed) return false;
    if (f == nullptr) {
      const int fd = common::createExclusive(name);
      if (fd < 0 || (f = ::fdopen(fd, "wb")) == nullptr) {
        if (fd >= 0) ::close(fd);
        failed = true;
        return false;
      }
    }
    const bool ok = std::fputs(line.c_str(), f) >= 0 && std::fwrite(bytes, 1, n, f) == n && std::fputc('\n', f) != EOF;
    if (!ok) failed = true;
    entries += ok ? 1 : 0;
    return ok;
  }
  // Flushes to the disk and closes, then commits the folder that holds the
  // new file's name; false when anything failed.
  bool close() {
    if (f == nullptr) return !failed;
    bool ok = std::fflush(f) == 0 && isam::sysio::syncFile(::fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    ok = ok && common::commitFolderOf(name);
    f = nullptr;
    if (!ok) failed = true;
    return !failed;
  }
};

struct Run {
  std::string base;  // NAME
  std::string out;   // NEWNAME
  Generation gen = Generation::current;
  Output msg;
  SideFile partial, refused;
  bool inBlocks = true;  // tables whose every index accepts duplicates saved in blocks
  bool failed = false;  // a table not read or not written, or a side file failed
  int64_t saved = 0, refusedCount = 0, partialCount = 0;

  void sideFileFailed(SideFile& side) {
    if (!side.reported) msg.cannotWrite(side.name);
    side.reported = true;
    failed = true;
  }
};

struct TableCounts {
  int64_t slotsRead = 0, saved = 0, freeSlots = 0, emptySlots = 0, refused = 0;
  std::map<std::string, int64_t> reasons;
  // Record numbers taken for the slots not saved, in ascending order; they
  // become free slots of the new table when the last slot has been added.
  std::vector<int32_t> held;
};

// Takes record number n of the new data file (storage-layer slot `data`)
// for the slot n of the original; false when the storage layer hands out
// another number (reported). A number taken is in `got`, 0 when none.
bool takeNumber(Run& run, const std::string& dataName, int16_t data, int32_t n, int32_t& got) {
  got = isam::lioAlloc(data);
  if (got == n) return true;
  run.msg.failure("%s: slot %ld cannot keep its record number in the new table; the rescue of the table stopped "
                  "there\n",
                  dataName.c_str(), long(n));
  if (got < 0) got = 0;
  return false;
}

// Takes record number n of the new table for a slot not saved, so that the
// record of slot n + 1 becomes record n + 1. False when the storage layer
// hands out another number (reported).
bool holdSlot(Run& run, const std::string& dataName, int16_t data, int32_t n, TableCounts& c) {
  int32_t got = 0;
  const bool ok = takeNumber(run, dataName, data, n, got);
  if (got > 0) c.held.push_back(got);
  return ok;
}

// Frees the numbers held, lowest first, so the chain starts at the highest
// as a repair links it. False when one cannot be freed (reported).
bool freeHeldSlots(Run& run, const std::string& outName, int16_t data, const TableCounts& c) {
  for (int32_t n : c.held) {
    if (isam::lioFree(data, n) != 0) {
      run.msg.failure("%s: slot %ld cannot be made free\n", outName.c_str(), long(n));
      return false;
    }
  }
  return true;
}

bool exists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 || errno != ENOENT;
}

// Every name the rescue may write under NEWNAME.
std::vector<std::string> outputNames(const std::string& out) {
  std::vector<std::string> names = {out + ".hdr", out + ".partial", out + ".refused"};
  for (const TableKind& t : kTables) {
    names.push_back(out + t.dataExt);
    for (int k = 0; k < isam::kMaxIndexes; ++k) names.push_back(out + t.indexExt + std::to_string(k));
  }
  return names;
}

bool allZero(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool readHead(const isam::RoFile& f, DataHead& head) {
  head.fileSize = f.size;
  head.header.assign(size_t(isam::kHeaderSize), 0);
  if (f.size < isam::kHeaderSize) return isam::readAt(f, 0, head.header.data(), size_t(f.size));
  if (!isam::readAt(f, 0, head.header.data(), head.header.size())) return false;
  const int64_t n = std::min<int64_t>(f.size - isam::kHeaderSize, kMaxRecordSize + 1);
  head.body.resize(size_t(n));
  return isam::readAt(f, isam::kHeaderSize, head.body.data(), head.body.size());
}

// The generation, and the words that say how it was told.
Generation findGeneration(const std::string& base, std::string& how) {
  isam::RoFile f;
  int err = 0;
  uint8_t word[2];
  const std::string hdr = base + ".hdr";
  if (isam::openReadOnly(hdr, f, err) == isam::Opened::ok && isam::readAt(f, 0, word, 2)) {
    const uint16_t format = isam::get16(word);
    if (format == convert::kNewHeaderFormat || format == convert::kOldHeaderFormat) {
      how = hdr + " has format " + std::to_string(format);
      return format == convert::kNewHeaderFormat ? Generation::current : Generation::previous;
    }
  }
  isam::RoFile d;
  DataHead head;
  if (isam::openReadOnly(base + kTables[0].dataExt, d, err) == isam::Opened::ok && readHead(d, head)) {
    const SizeChoice c = recordSizeFromFile(head);
    if (c.size == kTables[0].newSize || c.size == kTables[0].oldSize) {
      how = "the contacts have " + std::to_string(c.size) + "-byte records";
      return c.size == kTables[0].newSize ? Generation::current : Generation::previous;
    }
  }
  how = "assumed: neither the header file nor the contacts tell";
  return Generation::current;
}

// Why a file opened with `o` (errno `err`) could not be read: it is no
// regular file, its open failed, or (opened) a read of it failed.
const char* openFailure(isam::Opened o, int err) {
  if (o == isam::Opened::notAFile) return "not a regular file";
  if (o == isam::Opened::inUse) return "in use by another program";
  return std::strerror(o == isam::Opened::ok ? EIO : err);
}

// Copies NAME.hdr to NEWNAME.hdr when there is one.
void copyHeaderFile(Run& run) {
  const std::string from = run.base + ".hdr", to = run.out + ".hdr";
  isam::RoFile f;
  int err = 0;
  const isam::Opened o = isam::openReadOnly(from, f, err);
  if (o == isam::Opened::missing) return;
  std::vector<uint8_t> bytes(size_t(std::max<int64_t>(f.size, 0)));
  if (o != isam::Opened::ok || !isam::readAt(f, 0, bytes.data(), bytes.size())) {
    run.msg.cannotRead(from, openFailure(o, err));
    run.failed = true;
    return;
  }
  if (!common::createFile(to, bytes.data(), bytes.size()) || !common::commitFolderOf(to)) {
    run.msg.cannotWrite(to);
    run.failed = true;
    return;
  }
  run.msg.report("header file: %s copied to %s\n", from.c_str(), to.c_str());
}

bool allAcceptDups(const KeyChoice& keys) {
  return std::all_of(keys.keys.begin(), keys.keys.end(), [](const Key& k) { return k.dups; });
}

// Makes the new table with the keys chosen, closed; false after a failure
// (reported).
bool makeTable(Run& run, const TableKind& kind, int size, const KeyChoice& keys) {
  const bool allDups = allAcceptDups(keys);
  std::vector<isam::KeyDef> defs;
  for (const Key& k : keys.keys)
    defs.push_back({k.offset, k.length, int16_t(k.type | (k.dups && !allDups ? isam::kDupsBit : 0))});
  defs.push_back({-1, 0, 0});
  isam::btDataExt = kind.dataExt;
  isam::btIndexExt = kind.indexExt;
  if (isam::btCreate(run.out.c_str(), int16_t(size), defs.data(), allDups ? 1 : 0) != 1) {
    run.msg.failure("%s%s cannot be made: %s\n", run.out.c_str(), kind.dataExt, isam::btErrorText());
    return false;
  }
  return true;
}

// Opens the new table made by makeTable; the handle, or 0 after a failure
// (reported).
int16_t openTable(Run& run, const TableKind& kind) {
  isam::btDataExt = kind.dataExt;
  isam::btIndexExt = kind.indexExt;
  const int16_t db = isam::btOpen(run.out.c_str());
  if (db <= 0) {
    run.msg.failure("%s%s cannot be opened: %s\n", run.out.c_str(), kind.dataExt, isam::btErrorText());
    return 0;
  }
  return db;
}

void cannotClose(Run& run, const std::string& name, const char* why) {
  run.msg.failure("%s cannot be closed: %s\n", name.c_str(), why);
}

// Reads the block of slots from slot `first` on, of a file whose last slot
// is `slots`; its length, or 0 when it cannot be read (reported).
int32_t readSlots(Run& run, const std::string& dataName, const isam::RoFile& f, isam::SlotBlocks& blocks,
                  int32_t first, int32_t slots) {
  const int32_t count = isam::blockLength(blocks, first, slots);
  if (isam::readBlock(blocks, f, first, slots) == count) return count;
  run.msg.failure("%s: slots %ld to %ld cannot be read; the rescue of the table stopped there\n", dataName.c_str(),
                  long(first), long(first + count - 1));
  return 0;
}

// A slot that holds no record: the deletion marker, or zero bytes only.
bool holdsNoRecord(const uint8_t* rec, int size, TableCounts& c) {
  const bool freeSlot = size >= isam::kMarkerLen && isam::isDeletionMarker(rec);
  if (!freeSlot && !allZero(rec, size)) return false;
  (freeSlot ? c.freeSlots : c.emptySlots) += 1;
  return true;
}

// Adds slots 2 .. slots of the original to the open new table, record by
// record. False when the rescue of the table had to stop (reported).
bool addRecords(Run& run, const std::string& dataName, const isam::RoFile& f, int size, int32_t slots, int16_t db,
                TableCounts& c) {
  const int16_t data = isam::btDataFile(db);
  isam::SlotBlocks blocks = isam::slotBlocks(size, kScanBytes);
  for (int32_t first = 2; first <= slots; first += blocks.perBlock) {
    const int64_t at = isam::slotOffset(first, size);
    const int32_t count = readSlots(run, dataName, f, blocks, first, slots);
    if (count == 0) return false;
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* rec = isam::heldSlot(blocks, first + i);
      c.slotsRead += 1;
      const int32_t n = first + i;
      if (holdsNoRecord(rec, size, c)) {
        if (!holdSlot(run, dataName, data, n, c)) return false;
        continue;
      }
      const int16_t r = isam::btAdd(db, rec);
      if (r == 1 && isam::btCurrent(db, nullptr) == n) {
        c.saved += 1;
        continue;
      }
      if (r == 1) {
        run.msg.failure("%s: slot %ld became record %ld of the new table; the rescue of the table stopped there\n",
                        dataName.c_str(), long(n), long(isam::btCurrent(db, nullptr)));
        return false;
      }
      if (r == -1) {
        run.msg.failure("%s: slot %ld cannot be written: %s; the rescue of the table stopped there\n",
                        dataName.c_str(), long(first + i), isam::btErrorText());
        return false;
      }
      const std::string reason = isam::btErrorText();
      char line[160];
      std::snprintf(line, sizeof line, "%s slot %ld offset %lld length %d: ", dataName.c_str(), long(first + i),
                    (long long)(at + int64_t(i) * size), size);
      c.refused += 1;
      c.reasons[reason] += 1;
      if (!run.refused.add(std::string(line) + reason + "\n", rec, size_t(size))) {
        run.sideFileFailed(run.refused);
        return false;
      }
      // The refused add gave its number back to the chain: take it again.
      if (!holdSlot(run, dataName, data, n, c)) return false;
    }
  }
  return true;
}

// The record-by-record rescue of a table, for one with a unique index,
// where the new table may refuse a record. False when it stopped (reported).
bool saveByRecord(Run& run, const TableKind& kind, const std::string& dataName, const isam::RoFile& f, int size,
                  int32_t slots, TableCounts& c) {
  const int16_t db = openTable(run, kind);
  if (db == 0) return false;
  bool ok = addRecords(run, dataName, f, size, slots, db, c);
  ok = freeHeldSlots(run, run.out + kind.dataExt, isam::btDataFile(db), c) && ok;
  if (isam::btClose(db) != 1) {
    cannotClose(run, run.out + kind.dataExt, isam::btErrorText());
    ok = false;
  }
  return ok;
}

// A free slot as the storage layer writes it (isam/format.h): the deletion
// marker, the link to the slot freed before it, zeros.

void makeFree(uint8_t* slot, int size, int32_t link) {
  std::memset(slot, 0, size_t(size));
  std::memcpy(slot, isam::kDeletionMarker, sizeof isam::kDeletionMarker);
  isam::put32(slot + isam::kFreeLinkOffset, uint32_t(link));
}

// Writes slots 2 .. slots of the original into the open new data file
// `data` in slot order, each block of slots in one write: the records as
// they are, a slot that holds no record as a free slot. The free slots are
// linked as freeing them one by one, lowest first, would link them, and the
// header counts them so. False when the rescue of the table had to stop
// (reported).
bool writeSlots(Run& run, const std::string& dataName, const isam::RoFile& f, int size, int32_t slots, int16_t data,
                TableCounts& c) {
  isam::SlotBlocks blocks = isam::slotBlocks(size, kScanBytes);
  int32_t lastFree = 0;
  for (int32_t first = 2; first <= slots; first += blocks.perBlock) {
    const int32_t count = readSlots(run, dataName, f, blocks, first, slots);
    if (count == 0) return false;
    int64_t records = 0;
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* rec = isam::heldSlot(blocks, first + i);
      c.slotsRead += 1;
      const int32_t n = first + i;
      int32_t got = 0;  // after a failure the table is left marked: nothing is given back
      if (!takeNumber(run, dataName, data, n, got)) return false;
      if (holdsNoRecord(rec, size, c)) {
        makeFree(rec, size, lastFree);
        c.held.push_back(n);
        lastFree = n;
      } else {
        records += 1;
      }
    }
    if (isam::lioWriteSlots(data, first, count, blocks.bytes.get()) != count) {
      if (count == 1)
        run.msg.failure("%s: slot %ld cannot be written; the rescue of the table stopped there\n", dataName.c_str(),
                        long(first));
      else
        run.msg.failure("%s: slots %ld to %ld cannot be written; the rescue of the table stopped there\n",
                        dataName.c_str(), long(first), long(first + count - 1));
      return false;
    }
    c.saved += records;
  }
  isam::FILEHDR* h = isam::lioHeaderOf(data);
  h->inUse -= int32_t(c.held.size());
  h->chainHead = lastFree;
  return true;
}

// The index files of the new table, as the database API names them.
std::vector<IndexFile> indexFiles(const Run& run, const TableKind& kind, const KeyChoice& keys) {
  std::vector<IndexFile> files;
  for (size_t k = 0; k < keys.keys.size(); ++k) {
    const Key& key = keys.keys[k];
    files.push_back({run.out + kind.indexExt + std::to_string(k), key.offset, key.length, key.type});
  }
  return files;
}

// The rescue of a table whose every index accepts duplicates, so that no
// record can be refused: the records first, in slot order and in blocks,
// then each index built alone over them. The data file carries the mark on
// disk from its first record write until its clean header, which follows
// the last complete index; after a failure it is left open and marked, so
// that the new table is refused rather than taken as complete. False when
// it stopped (reported).
bool saveInBlocks(Run& run, const TableKind& kind, const std::string& dataName, const isam::RoFile& f, int size,
                  int32_t slots, const KeyChoice& keys, TableCounts& c) {
  const std::string outName = run.out + kind.dataExt;
  const int16_t data = isam::lioOpen(outName.c_str());
  if (data < 0) {
    run.msg.failure("%s cannot be opened: its header cannot be read\n", outName.c_str());
    return false;
  }
  if (!writeSlots(run, dataName, f, size, slots, data, c)) return false;
  // The header on disk, still marked, counts the slots written, for an
  // index builder that reads the data file from the disk.
  if (isam::lioMarkModified(data) != 0) {
    run.msg.cannotWrite(outName);
    return false;
  }
  std::string why;
  if (!buildRescuedIndexes(data, indexFiles(run, kind, keys), why)) {
    run.msg.failure("%s: the indexes cannot be built: %s; the rescue of the table stopped there\n", outName.c_str(),
                    why.c_str());
    return false;
  }
  if (isam::lioClose(data) != 0) {
    cannotClose(run, outName, "its header cannot be written");
    return false;
  }
  return true;
}

// A last slot cut short goes to the partial side file. False on a failure
// (reported).
bool savePartial(Run& run, const std::string& dataName, const isam::RoFile& f, int size, int32_t slots) {
  const int64_t at = isam::slotOffset(slots + 1, size);
  const int64_t n = f.size - at;
  if (n <= 0) return true;
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (!isam::readAt(f, at, bytes.data(), bytes.size())) {
    run.msg.failure("%s: the partial last slot at offset %lld cannot be read\n", dataName.c_str(), (long long)at);
    return false;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%s offset %lld length %lld\n", dataName.c_str(), (long long)at, (long long)n);
  if (!run.partial.add(line, bytes.data(), bytes.size())) {
    run.sideFileFailed(run.partial);
    return false;
  }
  run.partialCount += 1;
  run.msg.report("  partial last slot: %lld bytes at offset %lld, kept in %s\n", (long long)n, (long long)at,
                 run.partial.name.c_str());
  return true;
}

void rescueTable(Run& run, const TableKind& kind) {
  const std::string dataName = run.base + kind.dataExt;
  isam::RoFile f;
  int err = 0;
  const isam::Opened o = isam::openReadOnly(dataName, f, err);
  if (o == isam::Opened::missing) {
    run.msg.report("%s: no data file %s\n", kind.name, dataName.c_str());
    return;
  }
  run.msg.report("%s: %s -> %s%s\n", kind.name, dataName.c_str(), run.out.c_str(), kind.dataExt);
  DataHead head;
  if (o != isam::Opened::ok || !readHead(f, head)) {
    run.msg.cannotRead(dataName, openFailure(o, err));
    run.failed = true;
    return;
  }
  if (f.size < isam::kHeaderSize) {
    char why[64];
    std::snprintf(why, sizeof why, "shorter than its header (%lld bytes)", (long long)f.size);
    run.msg.cannotRead(dataName, why);
    run.failed = true;
    return;
  }
  const int layout = run.gen == Generation::current ? kind.newSize : kind.oldSize;
  const SizeChoice size = chooseRecordSize(head, layout);
  if (size.source == SizeSource::none) {
    run.msg.cannotRead(dataName, "its record size cannot be told");
    run.failed = true;
    return;
  }
  const int64_t slots64 = (f.size - isam::kHeaderSize) / size.size;
  const int32_t slots = int32_t(std::min<int64_t>(slots64, isam::kMaxSlotNumber));
  const KeyChoice keys = chooseKeys(run.base, kind, run.gen, head, f, size.size, slots);
  run.msg.report("  record size %d, %s\n", size.size, sizeSourceText(size.source));
  run.msg.report("  keys %s: %s\n", keySourceText(keys.source), keysText(keys.keys).c_str());
  for (const std::string& line : keys.leftOut) run.msg.report("  left out %s\n", line.c_str());
  // What an original index that could not be read would have told (that it
  // refuses duplicate keys, where its key lies) is not known: the table may
  // not come out as it was, and the run says so.
  for (const std::string& line : keys.unreadable) {
    run.msg.report("  cannot read the original index %s\n", line.c_str());
    run.msg.failure("cannot read the original index %s\n", line.c_str());
    run.failed = true;
  }

  if (!makeTable(run, kind, size.size, keys)) {
    run.failed = true;
    return;
  }
  TableCounts c;
  const bool blocks = run.inBlocks && size.size >= isam::kFreeSlotBytes && allAcceptDups(keys);
  bool ok = blocks ? saveInBlocks(run, kind, dataName, f, size.size, slots, keys, c)
                    : saveByRecord(run, kind, dataName, f, size.size, slots, c);
  run.msg.report("  slots read %lld, records saved %lld, free slots %lld, empty slots %lld, records refused %lld; "
                 "free slots in the new table %lld\n",
                 (long long)c.slotsRead, (long long)c.saved, (long long)c.freeSlots, (long long)c.emptySlots,
                 (long long)c.refused, (long long)c.held.size());
  for (const auto& [reason, n] : c.reasons)
    run.msg.report("  refused %lld: %s (kept in %s)\n", (long long)n, reason.c_str(), run.refused.name.c_str());
  if (slots64 > slots) {
    run.msg.failure("%s: slots past %ld cannot be numbered and were not read\n", dataName.c_str(), long(slots));
    ok = false;
  }
  if (ok) ok = savePartial(run, dataName, f, size.size, int32_t(slots64));
  run.saved += c.saved;
  run.refusedCount += c.refused;
  if (!ok) run.failed = true;
}


}  // namespace

int dbrescueMain(int argc, const char* const* argv) { return dbrescueMain(argc, argv, SavePath::blocks); }

int dbrescueMain(int argc, const char* const* argv, SavePath path) {
  Run run;
  run.inBlocks = path == SavePath::blocks;
  const char* name = nullptr;
  const char* out = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && cli::answerInfoOption(a, "dbrescue", kUsage)) return 0;
    if (options && std::strcmp(a, "-q") == 0) {
      run.msg.quiet = true;
    } else if (options && std::strcmp(a, "--out") == 0) {
      if (i + 1 >= argc) return cli::missingValue("dbrescue", a);
      out = argv[++i];
      if (*out == '\0') return cli::badValue("dbrescue", "--out", out);
    } else if (options && std::strncmp(a, "--out=", 6) == 0) {
      out = a + 6;
      if (*out == '\0') return cli::badValue("dbrescue", "--out", out);
    } else if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && a[0] == '-' && a[1] != '\0') {
      return cli::unknownOption("dbrescue", a);
    } else if (name != nullptr) {
      return cli::extraArgument("dbrescue", a);
    } else if (a[0] == '\0') {
      return cli::usageError("dbrescue", "bad database name: '%s'", a);
    } else {
      name = a;
    }
  }
  if (name == nullptr) return cli::missingDatabase("dbrescue");
  run.base = name;
  run.out = out != nullptr ? std::string(out) : run.base + "-rescued";
  if (run.out.size() + kLongestSuffix > size_t(isam::kMaxNameLen))
    return cli::usageError("dbrescue", "bad value for --out: '%s' (too long for the file names)", run.out.c_str());
  run.partial.name = run.out + ".partial";
  run.refused.name = run.out + ".refused";

  // Nothing is written before both checks.
  for (const std::string& n : outputNames(run.out)) {
    if (exists(n)) {
      run.msg.failure("%s exists: the new database needs a name none of whose files exist\n", n.c_str());
      return 1;
    }
  }
  if (std::none_of(std::begin(kTables), std::end(kTables),
                   [&](const TableKind& t) { return exists(run.base + t.dataExt); })) {
    run.msg.failure("no data file of %s exists (%s.dt, %s.not, %s.log, %s.rem)\n", name, name, name, name, name);
    return 1;
  }

  // The files read are held for the whole run, shared with other readers:
  // a program that changes the database makes the rescue stop here, before
  // its first file.
  for (const std::string& n : {run.base + ".hdr", run.base + kTables[0].dataExt, run.base + kTables[1].dataExt,
                               run.base + kTables[2].dataExt, run.base + kTables[3].dataExt}) {
    if (isam::holdFile(n, isam::LockKind::shared) == isam::LockResult::inUse) {
      run.msg.failure("%s\n", isam::inUseText(n).c_str());
      return 1;
    }
  }

  std::string how;
  run.gen = findGeneration(run.base, how);
  run.msg.report("%s -> %s: %s generation (%s)\n", run.base.c_str(), run.out.c_str(),
                 run.gen == Generation::current ? "current" : "previous", how.c_str());
  copyHeaderFile(run);
  for (const TableKind& kind : kTables) rescueTable(run, kind);
  if (!run.partial.close()) run.sideFileFailed(run.partial);
  if (!run.refused.close()) run.sideFileFailed(run.refused);
  const bool complete = !run.failed && run.refusedCount == 0 && run.partialCount == 0;
  run.msg.report("%s: records saved %lld, records refused %lld, partial slots %lld%s\n", run.out.c_str(),
                 (long long)run.saved, (long long)run.refusedCount, (long long)run.partialCount,
                 complete ? "" : "; not everything was saved (see above)");
  return complete ? 0 : 1;
}

}  // namespace rescue
