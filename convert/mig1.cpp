// mig1.cpp — stage 1 of the conversion.
#include "convert/mig1.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/durable.h"
#include "convert/layouts.h"
#include "convert/lookup.h"
#include "convert/stage.h"
#include "dates/dates.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "isam/rofile.h"
#include "isam/sysio.h"

namespace convert {

namespace {

// ---- the header offset table ----

enum class Kind : uint8_t {
  value16,  // 16-bit numbers, value by value
  value32,  // 32-bit numbers, value by value
  block,    // bytes copied as they are
  text,     // texts copied up to the terminator, within the old room
  // Takes the same copyText call as text in buildNewHeader, so the two kinds differ in what the
  // table records, not in the code that runs.
  chars,    // at most `oldWidth` characters, stopping at a NUL
  constant, // the 16-bit value `constant`
  zero,     // reserved, left zero
};

// One row of the table describes an array: element i goes from oldOff + i * oldWidth to newOff + i
// * newWidth. In the row widened(1430, 1337, 8, 46, 21), element 2 is read at 1337 + 42 = 1379 and
// written at 1430 + 92 = 1522. A single field is an array with a count of 1.
struct HeaderField {
  int newOff;
  int oldOff;  // -1: not from the old header
  int count;   // elements of an array
  int newWidth;
  int oldWidth;
  Kind kind;
  uint16_t constant;
  // The offset just behind the last element, where the next row must begin: same(4, 10, 4, ...)
  // ends at 4 + 10 * 4 = 44.
  constexpr int newEnd() const { return newOff + count * newWidth; }
  // Has a meaning only for rows with oldOff of 0 or more; headerTableAddsUp tests that before it
  // calls this.
  constexpr int oldEnd() const { return oldOff + count * oldWidth; }
};

constexpr HeaderField same(int off, int count, int width, Kind kind) {
  return {off, off, count, width, width, kind, 0};
}
constexpr HeaderField moved(int newOff, int oldOff, int count, int width, Kind kind) {
  return {newOff, oldOff, count, width, width, kind, 0};
}
// The kind is text because the extra room of each element must stay zero; a block copy would take
// newWidth bytes and run into the next old element.
constexpr HeaderField widened(int newOff, int oldOff, int count, int newWidth, int oldWidth) {
  return {newOff, oldOff, count, newWidth, oldWidth, Kind::text, 0};
}
// The width is 2 bytes, which is why the single one-byte constant in the table, at 73, is written
// out in full.
constexpr HeaderField fixed(int newOff, uint16_t value) {
  return {newOff, -1, 1, 2, 0, Kind::constant, value};
}
constexpr HeaderField zeros(int newOff, int width) { return {newOff, -1, 1, width, 0, Kind::zero, 0}; }

// Rows stand in ascending order of both layouts, as headerTableAddsUp walks them once. The
// distance between new and old offset grows where bytes are inserted: 5 from offset 75 on, 93
// after the 88 zero bytes at 877, 293 after eight texts gain 25 bytes each, and 393 after ten more
// gain 10 each. Inserting or resizing a field therefore means shifting the new offset of every row
// behind it.
constexpr HeaderField kHeaderFields[] = {
    fixed(0, kNewHeaderFormat),
    fixed(2, 0),
    same(4, 10, 4, Kind::value32),
    same(44, 1, 1, Kind::block),
    same(45, 1, 1, Kind::block),
    same(46, 1, 3, Kind::text),
    same(49, 1, 1, Kind::block),
    same(50, 1, 2, Kind::value16),
    same(52, 1, 2, Kind::value16),
    same(54, 1, 2, Kind::value16),
    same(56, 1, 1, Kind::block),
    same(57, 1, 1, Kind::block),
    same(58, 1, 1, Kind::block),
    same(59, 1, 1, Kind::block),
    same(60, 1, 1, Kind::block),
    same(61, 1, 8, Kind::text),
    same(69, 1, 1, Kind::block),
    zeros(70, 1),
    fixed(71, 1200),
    {73, -1, 1, 1, 0, Kind::constant, 1},  // one byte
    zeros(74, 1),
    moved(75, 70, 1, 31, Kind::text),
    moved(106, 101, 1, 31, Kind::text),
    moved(137, 132, 1, 11, Kind::text),
    moved(148, 143, 1, 4, Kind::text),
    moved(152, 147, 1, 400, Kind::block),
    moved(552, 547, 1, 1, Kind::block),
    moved(553, 548, 1, 189, Kind::block),
    moved(742, 737, 1, 16, Kind::text),
    moved(758, 753, 1, 4, Kind::chars),
    moved(762, 757, 1, 11, Kind::text),
    moved(773, 768, 1, 16, Kind::text),
    moved(789, 784, 8, 11, Kind::text),
    zeros(877, 88),
    moved(965, 872, 1, 9, Kind::text),
    moved(974, 881, 1, 9, Kind::text),
    moved(983, 890, 1, 9, Kind::text),
    moved(992, 899, 1, 20, Kind::block),
    moved(1012, 919, 1, 25, Kind::text),
    moved(1037, 944, 6, 26, Kind::text),
    moved(1193, 1100, 1, 31, Kind::text),
    moved(1224, 1131, 1, 51, Kind::text),
    moved(1275, 1182, 1, 51, Kind::text),
    moved(1326, 1233, 8, 13, Kind::text),
    widened(1430, 1337, 8, 46, 21),
    widened(1798, 1505, 10, 26, 16),
    moved(2058, 1665, 1, 48, Kind::block),
    moved(2106, 1713, 1, 110, Kind::block),
    moved(2216, 1823, 1, 96, Kind::block),
    moved(2312, 1919, 1, 240, Kind::block),
    moved(2552, 2159, 1, 240, Kind::block),
    moved(2792, 2399, 6, 375, Kind::block),
    moved(5042, 4649, 1, 328, Kind::block),
    moved(5370, 4977, 1, 88, Kind::block),
    moved(5458, 5065, 1, 248, Kind::block),
    moved(5706, 5313, 1, 208, Kind::block),
    moved(5914, 5521, 1, 208, Kind::block),
    moved(6122, 5729, 1, 225, Kind::block),
    moved(6347, 5954, 4, 4, Kind::value32),
    zeros(6363, 10),
    fixed(6373, 25),
    fixed(6375, 25),
    fixed(6377, kNewHeaderFormat),
    zeros(6379, 39),
};

// The new fields tile the 6418 bytes; the old fields they come from tile
// old 4 to 5970 (bytes 0 to 3 and the last 50 are carried nowhere).
constexpr bool headerTableAddsUp() {
  int newAt = 0, oldAt = 4;
  for (const HeaderField& f : kHeaderFields) {
    if (f.newOff != newAt) return false;
    newAt = f.newEnd();
    if (f.oldOff >= 0) {
      // A row may widen a field but never narrow it, so no old element is cut for want of room.
      if (f.oldOff != oldAt || f.newWidth < f.oldWidth) return false;
      oldAt = f.oldEnd();
    }
  }
  return newAt == kNewHeaderSize && oldAt == kOldHeaderSize - 50;
}
// Checked at compile time: a gap, an overlap or a row out of order stops the build instead of
// producing a shifted header.
static_assert(headerTableAddsUp());

// ---- files ----

// The database name plus an extension.
std::string fileName(const char* name, const char* ext) { return std::string(name) + ext; }

// On failure errno is left as statvfs set it, and mig1Main prints it.
bool askFileSystem(DiskFree& d) {
  struct statvfs s;
  if (::statvfs(".", &s) != 0) return false;
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
  // counted as room.
  d.clusters = uint64_t(s.f_bavail);
  d.sectorsPerCluster = 1;
  // f_bavail is counted in units of f_frsize; f_bsize stands in only when f_frsize is 0.
  d.bytesPerSector = uint64_t(s.f_frsize ? s.f_frsize : s.f_bsize);
  return true;
}

// Never null, since setDiskFreeProbe puts askFileSystem back when given null; freeRecordSpace
// calls it without a test.
DiskFreeProbe diskFreeProbe = askFileSystem;

}  // namespace

// ---- checks ----

bool checkOldFiles(const char* name) {
  for (int i = 0; i < kRequiredOldFiles; ++i)
    if (!isam::fileExists(fileName(name, kOldFiles[i]).c_str())) return false;
  return true;
}

// How many new contact records fit in the free space, rounded down and capped at the largest
// int64_t. With 2000 clusters of 1 sector of 4096 bytes, x is 2000, whole is 1 * 4096 = 4096, and
// the rest of 175 gives 716800 / 1825 = 392, together 4488, the same as 8192000 / 1825.
int64_t recordRoom(const DiskFree& d) {
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  constexpr uint64_t kRec = uint64_t(kNewContactSize);
  // floor(a * b * c / 1825) without forming a * b * c: with x = a * b,
  // x * c / 1825 = (x / 1825) * c + ((x % 1825) * c) / 1825.
  uint64_t x;
  // An overflow means more room than the result can express, so the cap is returned; a wrapped
  // product could look like a full disk.
  if (__builtin_mul_overflow(d.clusters, d.sectorsPerCluster, &x)) return int64_t(kMax);
  uint64_t whole;
  if (__builtin_mul_overflow(x / kRec, d.bytesPerSector, &whole)) return int64_t(kMax);
  uint64_t rest = x % kRec, part;
  // Both products in the split fit: the remainders are below 1825, and rest * (c / 1825) is at
  // most c.
  if (__builtin_mul_overflow(rest, d.bytesPerSector, &part)) {
    // rest < 1825, so rest * c / 1825 < c: split c the same way.
    part = rest * (d.bytesPerSector / kRec) + (rest * (d.bytesPerSector % kRec)) / kRec;
  } else {
    part /= kRec;
  }
  uint64_t sum;
  if (__builtin_add_overflow(whole, part, &sum) || sum > kMax) return int64_t(kMax);
  return int64_t(sum);
}

void setDiskFreeProbe(DiskFreeProbe probe) { diskFreeProbe = probe ? probe : askFileSystem; }

// The -1 keeps "could not be measured" apart from 0, which is a real answer for a full disk.
int64_t freeRecordSpace() {
  DiskFree d{};
  if (!diskFreeProbe(d)) return -1;
  return recordRoom(d);
}

// ---- the temporary database ----

bool createTempDatabase() {
  // Made new, or kept as an earlier run left it; never through a link.
  int fd = isam::openForWriting(kTempHeader, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "couldn't create %s\n", kTempHeader);
    stopStage();
  }
  ::close(fd);

  useTable(Table::contacts);
  int16_t r = isam::btCreate(kTempName, ContactRec::kSize, kContactKeys, 1);
  if (r < 0) {
    std::fprintf(stderr, "ERROR: couldn't btcreate %s\n", kTempName);
    stopStage();
  }
  if (r == 0) {
    std::fprintf(stderr, "ERROR: %s already exists\n", kTempName);
    stopStage();
  }

  // The other three tables: a failure is reported and the stage goes on,
  // but a table left from an earlier run would take the later stages'
  // records a second time, so the stage does not succeed.
  bool all = true;
  useTable(Table::notes);
  r = isam::btCreate(kTempName, NoteRec::kSize, kNoteKeys, 1);
  if (r < 0) std::fprintf(stderr, "ERROR: couldn't create notes %s\n", kTempName);
  if (r == 0) std::fprintf(stderr, "ERROR: notes exists\n");
  all = all && r == 1;

  useTable(Table::logs);
  r = isam::btCreate(kTempName, LogRec::kSize, kLogKeys, 1);
  if (r < 0) std::fprintf(stderr, "ERROR: couldn't create log%s\n", kTempName);
  if (r == 0) std::fprintf(stderr, "ERROR: log already exists\n");
  all = all && r == 1;

  useTable(Table::reminders);
  r = isam::btCreate(kTempName, ReminderRec::kSize, kReminderKeys, 1);
  if (r < 0) std::fprintf(stderr, "ERROR: couldn't create reminder %s\n", kTempName);
  if (r == 0) std::fprintf(stderr, "ERROR: reminder  already exists\n");
  return all && r == 1;
}

// ---- the header file ----

void buildNewHeader(const uint8_t* oldHeader, uint8_t* newHeader) {
  // The later cases rely on this fill: zero rows write nothing, and texts shorter than their new
  // room end in NULs.
  std::memset(newHeader, 0, kNewHeaderSize);
  for (const HeaderField& f : kHeaderFields) {
    for (int i = 0; i < f.count; ++i) {
      uint8_t* to = newHeader + f.newOff + i * f.newWidth;
      const uint8_t* from = oldHeader + f.oldOff + i * f.oldWidth;
      switch (f.kind) {
        case Kind::value16:
          isam::put16(to, isam::get16(from));
          break;
        case Kind::value32:
          isam::put32(to, isam::get32(from));
          break;
        case Kind::block:
          // Copies newWidth bytes, so a block row must have equal widths in both layouts, as same
          // and moved give it.
          std::memcpy(to, from, size_t(f.newWidth));
          break;
        case Kind::text:
        case Kind::chars:
          // Zero-filled target: copying the characters leaves it terminated
          // wherever the old text was.
          copyText(to, Field{0, f.newWidth}, from, Field{0, f.oldWidth});
          break;
        case Kind::constant:
          // A put16 on the one-byte row would also write into the byte behind it, which belongs to
          // the next row.
          if (f.newWidth == 1)
            to[0] = uint8_t(f.constant);
          else
            isam::put16(to, f.constant);
          break;
        case Kind::zero:
          break;
      }
    }
  }
}

void transferHeader(const char* name) {
  std::string oldName = fileName(name, ".hdr");
  static uint8_t oldHeader[kOldHeaderSize];
  static uint8_t newHeader[kNewHeaderSize];
  {
    // Not waited on when it is a pipe; not taken while a program changes it.
    isam::RoFile old;
    int err = 0;
    if (isam::openReadOnly(oldName, old, err) != isam::Opened::ok) {
      std::fprintf(stderr, "ERROR: couldn't open %s for reading\n", oldName.c_str());
      stopStage();
    }
    if (readFull(old.fd, oldHeader, kOldHeaderSize) != kOldHeaderSize) {
      std::fprintf(stdout, "ERROR: can't read %s\n", oldName.c_str());
      stopStage();
    }
  }
  if (isam::get16(oldHeader) != kOldHeaderFormat) {
    std::fprintf(stdout, "ERROR: Wrong data file version\n");
    stopStage();
  }
  buildNewHeader(oldHeader, newHeader);

  const int fd = isam::openForWriting(kTempHeader, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "ERROR: couldn't open %s for writing\n", kTempHeader);
    stopStage();
  }
  // The header file is on the disk, and its name in the folder, before the
  // stage reports success: the later stages and dbconvert count on it.
  if (common::writeAll(fd, newHeader, kNewHeaderSize, 0) != size_t(kNewHeaderSize) ||
      isam::sysio::syncFile(fd) != 0) {
    std::fprintf(stdout, "ERROR: can't write %s\n", kTempHeader);
    stopStage();
  }
  if (isam::sysio::closeFile(fd) != 0 || isam::lioSyncFolder(kTempHeader) != 0) {
    std::fprintf(stdout, "ERROR: can't write %s\n", kTempHeader);
    stopStage();
  }
}

// ---- the stage ----

int mig1Main(int argc, char** argv) {
  if (!checkArgCount(argc, "mig1")) return kExitFailure;
  const char* name = argv[1];
  if (!checkDatabaseName(name)) return kExitFailure;

  if (!checkOldFiles(name)) {
    std::fprintf(stderr, "ERROR: %s does not exist\n", name);
    std::fprintf(stderr, "Are you sure you entered the name of\n");
    std::fprintf(stderr, "the database correctly?\n");
    return kExitFailure;
  }
  if (!holdTables(name, {Table::contacts}, {})) stopStage();

  int32_t records = 0;
  int16_t db = openOldContacts(name, "ERROR: couldn't open database %s\n",
                               "ERROR: database %s corrupt. Run old dbmend\n", 0, records);
  if (db <= 0) return kExitFailure;
  // The lookup table of the contacts stage holds at most 8190 contacts:
  // refused here, before anything is created, with that stage's message.
  if (records > kMaxLookupEntries) {
    lkpReportNoMemory();
    isam::btClose(db);
    return kExitFailure;
  }
  errno = 0;
  const int64_t room = freeRecordSpace();
  if (room < 0) {
    const int err = errno;
    std::fprintf(stderr, "ERROR: cannot find the free space on the current drive: %s\n",
                 err ? std::strerror(err) : "no answer");
    isam::btClose(db);
    return kExitFailure;
  }
  if (room <= int64_t(records)) {
    std::fprintf(stderr, "ERROR: not enough disk space available to convert\n");
    std::fprintf(stderr, "Free up at least %ld bytes and try again\n",
                 long((int64_t(records) + 20) * kNewContactSize));
    isam::btClose(db);
    return kExitFailure;
  }
  if (!closeTable(db, name)) return kExitFailure;

  dates::setRefDate(".");

  std::fprintf(stderr, "Creating new temporary database\n");
  const bool allTables = createTempDatabase();
  std::fprintf(stderr, "Transferring header information\n");
  transferHeader(name);
  if (!allTables) {
    std::fprintf(stderr, "ERROR: not every table of %s could be created: remove %s.* and start again\n",
                 kTempName, kTempName);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace convert
