// dbcheck.cpp — the read-only check of a whole database.
//
// The file table only opens files for reading and writing (and an open
// changes the header copy it would write back), while a check must never be
// able to change a byte of a damaged database. So every file here is opened
// read-only (isam/rofile.h) and read with pread; headers are decoded with
// decodeHeader, keys compared with lioKeyCmp, and the B-tree walked by
// checkIndexTree, all from the storage layer.
#include "repair/dbcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "isam/bt.h"
#include "isam/check.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/rofile.h"

namespace dbcheck {

const TableKind kTables[4] = {
    {"contacts", ".dt", ".nx", true},
    {"notes", ".not", ".nt", true},
    {"letters & calls", ".log", ".lo", false},
    {"reminders", ".rem", ".re", false},
};

namespace {

using isam::Opened;
using isam::openReadOnly;
using isam::readAt;
using isam::RoFile;
using isam::slotOffset;

constexpr int16_t kFormatNumber = 7;
constexpr int kEntries = 14;       // entries per index page
constexpr int kMarkerLen = 5;      // deletion marker at the start of a free slot
constexpr int kLinkAt = 5;         // chain link behind the marker
constexpr int kFreeHead = kLinkAt + 4;
constexpr int kScanBytes = 1 << 20;  // data file scan: about this much per read

// Catalog record, record 1 of a data file (little-endian):
//   offset  width  field
//   0       2      n, number of indexes (1..10)
//   2 + 6k  2      offset of index k's key in a record
//   4 + 6k  2      key length (1..20)
//   6 + 6k  2      key type (bit 0x80: duplicate keys)
namespace cat {
constexpr int kCount = 0;
constexpr int kDefs = 2;
constexpr int kDefSize = 6;
constexpr int kOffset = 0;
constexpr int kLength = 2;
constexpr int kType = 4;
static_assert(kOffset + 2 == kLength && kLength + 2 == kType && kType + 2 == kDefSize);
static_assert(kDefs + isam::kMaxIndexes * kDefSize == 62);
}  // namespace cat

constexpr int16_t kDupsBit = 0x80;
constexpr int kMaxKeyLen = 20;

int pageLenFor(int storedKeyLen) { return kEntries * (storedKeyLen + 6) + 5; }

// Problems of one table: the first kProblemLines go into the report, every
// one is counted.
struct Sink {
  Report& report;
  int table;
  // While set, lines are kept here (counted at once), to be listed after
  // the lines that explain them.
  std::vector<std::string>* held = nullptr;

  void add(const std::string& file, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, fmt);
    record(file, fmt, ap);
    va_end(ap);
  }
  // A problem that rebuilding the chain and the indexes does not remove.
  void addBeyondMend(const std::string& file, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    report.tableBeyondMend[table] += 1;
    va_list ap;
    va_start(ap, fmt);
    record(file, fmt, ap);
    va_end(ap);
  }
  void record(const std::string& file, const char* fmt, va_list ap) {
    report.problemCount += 1;
    report.tableProblems[table] += 1;
    std::vector<std::string>& list = held != nullptr ? *held : report.problems;
    if (list.size() >= size_t(kProblemLines)) return;
    char text[240];
    std::vsnprintf(text, sizeof text, fmt, ap);
    list.push_back(file + ": " + text);
  }
  // Lists the held lines, already counted.
  void release() {
    if (held == nullptr) return;
    for (std::string& line : *held) {
      if (report.problems.size() >= size_t(kProblemLines)) break;
      report.problems.push_back(std::move(line));
    }
    held->clear();
    held = nullptr;
  }
  void addLine(const std::string& file, const std::string& line) { add(file, "%s", line.c_str()); }
  void countOnly(int64_t n) {
    report.problemCount += n;
    report.tableProblems[table] += n;
  }
};

void summary(Report& r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void summary(Report& r, const char* fmt, ...) {
  char text[240];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  r.summary.emplace_back(text);
}

struct KeyField {
  int16_t offset;
  int16_t length;
  int16_t type;
  bool usable;  // inside the record, length 1..20
};

// What the data file pass leaves for the index checks.
struct DataFile {
  std::string name;
  RoFile file;
  int slotLen = 0;
  int32_t slots = 0;      // whole slots in the file
  int32_t used = 0;       // user records in use (record 1 not counted)
  int32_t freeSlots = 0;  // marked slots
  std::vector<bool> bits;  // one bit per slot, reused by every pass
};

// Header, slot count, deletion chain and the scan of every slot's marker.
// Returns false when the slots cannot be addressed at all.
bool checkDataFile(DataFile& d, Sink& sink) {
  const std::string& name = d.name;
  if (d.file.size < isam::kHeaderSize) {
    sink.addBeyondMend(name, "shorter than its header (%lld bytes)", (long long)d.file.size);
    return false;
  }
  uint8_t raw[isam::kHeaderSize];
  if (!readAt(d.file, 0, raw, sizeof raw)) {
    sink.addBeyondMend(name, "header cannot be read");
    return false;
  }
  isam::FILEHDR h{};
  isam::decodeHeader(raw, h);
  if (h.format != kFormatNumber) sink.addBeyondMend(name, "format number %d, expected %d", h.format, kFormatNumber);
  if (h.type != isam::kDataType) sink.addBeyondMend(name, "type %d, expected %d (a data file)", h.type, isam::kDataType);
  if (h.modified != 0) sink.add(name, "not closed cleanly");
  if (h.slotLen < 1) {
    sink.addBeyondMend(name, "slot length %d", h.slotLen);
    return false;
  }
  if (h.slotLen != h.size) sink.addBeyondMend(name, "slot length %d, expected the record length %d", h.slotLen, h.size);
  d.slotLen = h.slotLen;

  const int64_t body = d.file.size - isam::kHeaderSize;
  int64_t slots = body / d.slotLen;
  if (body % d.slotLen != 0)
    sink.addBeyondMend(name, "partial slot at the end (%lld bytes past slot %lld)", (long long)(body % d.slotLen),
             (long long)slots);
  if (slots > isam::kMaxSlotNumber) {
    sink.addBeyondMend(name, "more slots than record numbers can name; slots past %d not checked", int(isam::kMaxSlotNumber));
    slots = isam::kMaxSlotNumber;
  }
  d.slots = int32_t(slots);
  d.bits.assign(size_t(d.slots) + 1, false);  // here: on the deletion chain

  // The chain from its head; every member marked, no link out of range, no cycle.
  int32_t chainLen = 0;
  uint8_t head[kFreeHead];
  for (int32_t n = h.chainHead; n != 0;) {
    if (n < 1 || n > d.slots) {
      sink.add(name, "deletion chain: slot %d out of range (the file has %d slots)", int(n), int(d.slots));
      break;
    }
    if (d.bits[size_t(n)]) {
      sink.add(name, "deletion chain: slot %d reached twice (a cycle)", int(n));
      break;
    }
    d.bits[size_t(n)] = true;
    chainLen += 1;
    if (!readAt(d.file, slotOffset(n, d.slotLen), head, size_t(std::min(d.slotLen, kFreeHead)))) {
      sink.add(name, "deletion chain: slot %d cannot be read", int(n));
      break;
    }
    if (d.slotLen < kFreeHead || !isam::isDeletionMarker(head)) {
      sink.add(name, "deletion chain: slot %d is not marked free", int(n));
      break;  // its link is no link
    }
    n = isam::getS32(head + kLinkAt);
  }
  if (int64_t(h.inUse) + chainLen != d.slots)
    sink.add(name, "slots in use %d in the header and %d on the deletion chain, but the file has %d slots",
             int(h.inUse), int(chainLen), int(d.slots));

  // One sequential pass: marked slots must be on the chain.
  const int32_t perRead = std::max(1, kScanBytes / d.slotLen);
  std::vector<uint8_t> buf(size_t(perRead) * size_t(d.slotLen));
  for (int32_t first = 1; first <= d.slots; first += perRead) {
    const int32_t count = std::min(perRead, d.slots - first + 1);
    if (!readAt(d.file, slotOffset(first, d.slotLen), buf.data(), size_t(count) * size_t(d.slotLen))) {
      sink.addBeyondMend(name, "slots %d to %d cannot be read", int(first), int(first + count - 1));
      return false;
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t n = first + i;
      const bool marked = d.slotLen >= kMarkerLen && isam::isDeletionMarker(buf.data() + size_t(i) * size_t(d.slotLen));
      if (!marked) {
        if (n > 1) d.used += 1;
        continue;
      }
      d.freeSlots += 1;
      if (n == 1)
        sink.addBeyondMend(name, "slot 1, the catalog record, is marked free");
      else if (!d.bits[size_t(n)])
        sink.add(name, "slot %d is marked free but not on the deletion chain", int(n));
    }
  }
  return true;
}

// Reads the key definitions from record 1. Returns false when there are none
// to check indexes by.
bool readCatalog(DataFile& d, Sink& sink, std::vector<KeyField>& keys) {
  const std::string& name = d.name;
  if (d.slots < 1) {
    sink.addBeyondMend(name, "no catalog record (the file has no slots)");
    return false;
  }
  std::vector<uint8_t> rec(size_t(d.slotLen));
  if (!readAt(d.file, slotOffset(1, d.slotLen), rec.data(), rec.size())) {
    sink.addBeyondMend(name, "catalog record cannot be read");
    return false;
  }
  if (d.slotLen < cat::kDefs) {
    sink.addBeyondMend(name, "catalog record: a %d-byte record cannot hold it", d.slotLen);
    return false;
  }
  const int n = isam::getS16(rec.data() + cat::kCount);
  if (n < 1 || n > isam::kMaxIndexes) {
    sink.addBeyondMend(name, "catalog record: index count %d, expected 1 to %d", n, isam::kMaxIndexes);
    return false;
  }
  if (cat::kDefs + n * cat::kDefSize > d.slotLen) {
    sink.addBeyondMend(name, "catalog record: %d key definitions do not fit in a %d-byte record", n, d.slotLen);
    return false;
  }
  for (int k = 0; k < n; ++k) {
    const uint8_t* p = rec.data() + cat::kDefs + k * cat::kDefSize;
    KeyField f{isam::getS16(p + cat::kOffset), isam::getS16(p + cat::kLength), isam::getS16(p + cat::kType), true};
    if (f.offset < 0 || f.offset >= d.slotLen) {
      sink.addBeyondMend(name, "catalog record: index %d: key offset %d outside the %d-byte record", k, f.offset, d.slotLen);
      f.usable = false;
    } else if (f.length < 1 || f.length > kMaxKeyLen || f.offset + f.length > d.slotLen) {
      sink.addBeyondMend(name, "catalog record: index %d: key length %d at offset %d does not fit (1 to %d bytes inside the %d-byte record)",
               k, f.length, f.offset, kMaxKeyLen, d.slotLen);
      f.usable = false;
    }
    keys.push_back(f);
  }
  return true;
}

// Header of index file k against its key definition, its B-tree, and the
// cross-check against the data file.
void checkIndex(Report& report, Sink& sink, DataFile& d, const std::string& name, const KeyField& key) {
  RoFile f;
  int err = 0;
  Opened o = openReadOnly(name, f, err);
  if (o == Opened::missing) {
    sink.add(name, "missing");
    summary(report, "  %s: missing", name.c_str());
    return;
  }
  if (o != Opened::ok) {
    if (o == Opened::failed)
      sink.add(name, "cannot be opened for reading (%s)", std::strerror(err));
    else
      sink.add(name, "not a regular file");
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  if (f.size < isam::kHeaderSize) {
    sink.add(name, "shorter than its header (%lld bytes)", (long long)f.size);
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  uint8_t raw[isam::kHeaderSize];
  if (!readAt(f, 0, raw, sizeof raw)) {
    sink.add(name, "header cannot be read");
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  isam::FILEHDR h{};
  isam::decodeHeader(raw, h);
  if (h.format != kFormatNumber) sink.add(name, "format number %d, expected %d", h.format, kFormatNumber);
  if (h.modified != 0) sink.add(name, "not closed cleanly");
  bool keysComparable = key.usable;
  const int16_t catType = int16_t(key.type & ~kDupsBit);
  if (h.type != catType) {
    sink.add(name, "type %d, the catalog says %d", h.type, catType);
    keysComparable = false;
  }
  if ((key.type & kDupsBit) != 0 && h.dups == 0)
    sink.add(name, "duplicates flag clear, the catalog asks for duplicate keys");
  const int expectSize = key.length + (h.dups != 0 ? 3 : 0);
  if (h.size != expectSize) {
    sink.add(name, "stored key length %d, the catalog's key length %d gives %d", h.size, key.length, expectSize);
    keysComparable = false;
  }
  if (h.size < 1 || h.size > isam::kMaxStoredKey || (h.dups != 0 && h.size <= 3)) {
    sink.add(name, "stored key length %d cannot be walked", h.size);
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  const int pageLen = pageLenFor(h.size);
  if (h.slotLen != pageLen) {
    sink.add(name, "page length %d, expected %d for stored key length %d", h.slotLen, pageLen, h.size);
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  const int64_t body = f.size - isam::kHeaderSize;
  int64_t pageSlots = body / pageLen;
  if (body % pageLen != 0)
    sink.add(name, "partial page at the end (%lld bytes past page %lld)", (long long)(body % pageLen),
             (long long)pageSlots);
  if (pageSlots > isam::kMaxSlotNumber) {
    sink.add(name, "more pages than page numbers can name; pages past %d not checked", int(isam::kMaxSlotNumber));
    pageSlots = isam::kMaxSlotNumber;
  }

  // The walk: the tree check reads pages here, the visitor checks each entry
  // against the record it names. d.bits now marks records that have an entry.
  std::fill(d.bits.begin(), d.bits.end(), false);
  const int callerLen = h.dups != 0 ? h.size - 3 : h.size;
  const int need = keysComparable ? std::max(kMarkerLen, key.offset + key.length) : kMarkerLen;
  std::vector<uint8_t> rec(size_t(std::max(need, kMarkerLen)));
  const bool canRead = d.slotLen >= kMarkerLen && (!keysComparable || need <= d.slotLen);

  isam::IndexShape shape{h.size, h.type, h.dups, h.root, h.keyCount, h.inUse, h.chainHead,
                         int32_t(pageSlots), d.slots};
  isam::PageReader reader = [&f, pageLen](int32_t page, uint8_t* buf) {
    return readAt(f, slotOffset(page, pageLen), buf, size_t(pageLen));
  };
  isam::EntryVisitor visitor = [&](const uint8_t* stored, int32_t recno) {
    if (recno < 1 || recno > d.slots) return;  // reported by the tree check with its page
    if (recno == 1) {
      sink.add(name, "entry names record 1, the catalog record");
      return;
    }
    if (!canRead) return;
    if (!readAt(d.file, slotOffset(recno, d.slotLen), rec.data(), size_t(need))) {
      sink.add(name, "record %d cannot be read", int(recno));
      return;
    }
    if (isam::isDeletionMarker(rec.data())) {
      sink.add(name, "entry names free record %d", int(recno));
      return;
    }
    if (d.bits[size_t(recno)]) {
      sink.add(name, "record %d has more than one entry", int(recno));
      return;
    }
    d.bits[size_t(recno)] = true;
    if (keysComparable && isam::lioKeyCmp(int16_t(callerLen), stored, rec.data() + key.offset, h.type) != 0)
      sink.add(name, "entry for record %d holds another key than the record", int(recno));
  };
  std::vector<std::string> lines;
  std::vector<std::string> entryLines;  // listed after the tree's own problems
  isam::IndexStats st;
  sink.held = &entryLines;
  isam::checkIndexTree(shape, reader, lines, &st, visitor);
  sink.held = nullptr;
  for (const std::string& line : lines) sink.addLine(name, line);
  sink.held = &entryLines;
  sink.release();
  if (st.problemCount > int32_t(lines.size())) sink.countOnly(st.problemCount - int32_t(lines.size()));
  summary(report, "  %s: %ld keys, %ld pages, %d levels, %ld free pages", name.c_str(), long(st.keys),
          long(st.pages), st.levels, long(st.freePages));

  // Records in use without an entry: only the slots without one are looked at.
  if (!canRead) return;
  for (int32_t n = 2; n <= d.slots; ++n) {
    if (d.bits[size_t(n)]) continue;
    if (!readAt(d.file, slotOffset(n, d.slotLen), rec.data(), size_t(kMarkerLen))) {
      sink.add(name, "record %d cannot be read", int(n));
      continue;
    }
    if (!isam::isDeletionMarker(rec.data())) sink.add(name, "record %d has no entry", int(n));
  }
}

void checkTable(Report& report, const std::string& base, int t) {
  const TableKind& kind = kTables[t];
  Sink sink{report, t};
  DataFile d;
  d.name = base + kind.dataExt;
  int err = 0;
  Opened o = openReadOnly(d.name, d.file, err);
  if (o == Opened::missing) return;
  report.tablesFound += 1;
  if (o != Opened::ok) {
    if (o == Opened::failed)
      sink.addBeyondMend(d.name, "cannot be opened for reading (%s)", std::strerror(err));
    else
      sink.addBeyondMend(d.name, "not a regular file");
    summary(report, "%s (%s): not checked", kind.name, d.name.c_str());
    return;
  }
  if (!checkDataFile(d, sink)) {
    summary(report, "%s (%s): not checked", kind.name, d.name.c_str());
    return;
  }
  summary(report, "%s (%s): %ld records in use, %ld free slots", kind.name, d.name.c_str(), long(d.used),
          long(d.freeSlots));
  std::vector<KeyField> keys;
  if (!readCatalog(d, sink, keys)) return;
  for (size_t k = 0; k < keys.size(); ++k) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%d", int(k));
    const std::string name = base + kind.indexExt + suffix;
    if (!keys[k].usable) {
      summary(report, "  %s: not checked", name.c_str());
      continue;
    }
    checkIndex(report, sink, d, name, keys[k]);
  }
}

}  // namespace

Report checkDatabase(const std::string& name) {
  Report report;
  report.database = name;
  for (int t = 0; t < 4; ++t) checkTable(report, name, t);
  return report;
}

std::string verdict(const Report& report) {
  if (report.problemCount == 0) return report.database + ": no problems found";
  char head[64];
  std::snprintf(head, sizeof head, ": %lld problem%s found", (long long)report.problemCount,
                report.problemCount == 1 ? "" : "s");
  std::string mend, restore;
  for (int t = 0; t < 4; ++t) {
    if (report.tableProblems[t] == 0) continue;
    std::string& list = kTables[t].mendable && report.tableBeyondMend[t] == 0 ? mend : restore;
    if (!list.empty()) list += ", ";
    list += kTables[t].name;
  }
  std::string line = report.database + head;
  if (!mend.empty()) line += "; " + mend + ": run dbmend " + report.database;
  if (!restore.empty()) line += "; " + restore + ": restore from a backup or convert again";
  return line;
}

void printReport(const Report& report, std::FILE* out) {
  for (const std::string& line : report.summary) std::fprintf(out, "%s\n", line.c_str());
  for (const std::string& line : report.problems) std::fprintf(out, "%s\n", line.c_str());
  const int64_t rest = report.problemCount - int64_t(report.problems.size());
  if (rest > 0) std::fprintf(out, "... and %lld more\n", (long long)rest);
  std::fprintf(out, "%s\n", verdict(report).c_str());
}

int exitStatus(const Report& report) {
  if (report.tablesFound == 0) return 2;
  return report.problemCount == 0 ? 0 : 1;
}

}  // namespace dbcheck
