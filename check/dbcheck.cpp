// dbcheck.cpp — the read-only check of a whole database.
//
// The file table only opens files for reading and writing (and an open
// changes the header copy it would write back), while a check must never be
// able to change a byte of a damaged database. So every file here is opened
// read-only (isam/rofile.h) and read with pread; headers are decoded with
// decodeHeader, keys compared with lioKeyCmp, and the B-tree walked by
// checkIndexTree, all from the storage layer.
#include "check/dbcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "isam/catalog.h"
#include "isam/bt.h"
#include "isam/check.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/rofile.h"
#include "isam/slot_blocks.h"
#include "common/paths.h"
#include "convert/layouts.h"

namespace dbcheck {

constexpr const common::TableFiles* kFiles = common::kTableFiles;

const TableKind kTables[4] = {
    {"contacts", kFiles[0].dataExt, kFiles[0].indexExt, true},
    {"notes", kFiles[1].dataExt, kFiles[1].indexExt, true},
    {"letters & calls", kFiles[2].dataExt, kFiles[2].indexExt, false},
    {"reminders", kFiles[3].dataExt, kFiles[3].indexExt, false},
};

namespace {

using isam::Opened;
using isam::openReadOnly;
using isam::readAt;
using isam::RoFile;
using isam::slotOffset;

constexpr int kScanBytes = 1 << 20;  // data file scan: about this much per read

// Memory for what the passes keep so that the index walks read no record and
// no page by itself: the key bytes of the records (per index, while they
// fit) and the image of one index file (when it fits). What does not fit is
// read where it is needed, as with a budget of 0.
size_t heldBudget = size_t(64) << 20;

// The catalog record, record 1 of a data file (its layout in isam/format.h).
namespace cat = isam::catalog;
using isam::kDupsBit;
using isam::kMarkerLen;
constexpr int kMaxKeyLen = isam::kMaxStoredKey;
constexpr int kMaxMendKeyLen = isam::kMaxDupsKeyLen;  // dbmend's indexes accept duplicates

// What a problem asks for: dbmend cures it; or it is beyond dbmend; or it
// is beyond dbmend in the data file's header or catalog record, which
// dbmend refuses to work on and whose records can still be saved.
enum class Cure { mend, beyond, rescue };

// Problems of one table: every one is counted, the first kProblemLines of
// each file go into the report.
struct Sink {
  Report& report;
  int table;
  // While set, lines are kept here (counted at once), to be listed after
  // the lines that explain them; they are all of the file heldFile.
  std::vector<std::string>* held = nullptr;
  std::string heldFile;

  // A problem of `file` that `cure` removes: Cure::mend (rebuilding the
  // chain and the indexes), Cure::beyond (a problem that does not remove),
  // Cure::rescue (a problem of the data file's header or catalog record).
  void add(Cure cure, const std::string& file, const char* fmt, ...) __attribute__((format(printf, 4, 5))) {
    va_list ap;
    va_start(ap, fmt);
    record(cure, file, fmt, ap);
    va_end(ap);
  }
  // A problem in a line of its own, not "file: text".
  void addWhole(Cure cure, const std::string& file, const std::string& line) {
    tally(cure, file);
    list(fileOf(file), line);
  }
  // A finding that needs nothing done.
  void warn(const std::string& file, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    char text[240];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    report.warnings.push_back(file + ": warning: " + text);
  }
  FileProblems& fileOf(const std::string& file) {
    if (!report.files.empty() && report.files.back().file == file) return report.files.back();
    for (FileProblems& f : report.files)
      if (f.file == file) return f;
    report.files.push_back(FileProblems{file});
    return report.files.back();
  }
  // Counts one problem of `file` and what it asks for.
  void tally(Cure cure, const std::string& file) {
    if (cure != Cure::mend) report.tableBeyondMend[table] += 1;
    if (cure == Cure::rescue) {
      report.tableRescue[table] += 1;
      report.tableStopsMend[table] = true;
    }
    count(file, 1);
  }
  void record(Cure cure, const std::string& file, const char* fmt, va_list ap) {
    tally(cure, file);
    char text[240];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (held != nullptr) {
      if (held->size() < size_t(kProblemLines)) held->push_back(file + ": " + text);
      return;
    }
    list(fileOf(file), file + ": " + text);
  }
  void list(FileProblems& f, std::string line) {
    if (f.listed >= kProblemLines) return;
    report.problems.push_back(std::move(line));
    f.listed += 1;
    f.end = report.problems.size();
  }
  // Lists the held lines, already counted.
  void release() {
    if (held == nullptr) return;
    FileProblems& f = fileOf(heldFile);
    for (std::string& line : *held) list(f, std::move(line));
    held->clear();
    held = nullptr;
  }
  void addLine(const std::string& file, const std::string& line) { add(Cure::mend, file, "%s", line.c_str()); }
  // Problems of `file` counted without a line of their own.
  void count(const std::string& file, int64_t n) {
    report.problemCount += n;
    report.tableProblems[table] += n;
    fileOf(file).found += n;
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

// The contact records in use, for the links of the other tables to them.
struct Contacts {
  bool known = false;      // the contact table was read
  bool converted = false;  // a database of the current generation: a link must hold
  std::vector<bool> live;  // by record number
};

// The tables whose records link to a contact: record size and where the
// contact's record number lies (the same in both generations).
struct LinkField {
  int recordSize;
  int at;
};
constexpr LinkField kLinks[4] = {
    {0, -1},
    {convert::NoteRec::kSize, convert::NoteRec::contactRec.off},
    {convert::LogRec::kSize, convert::LogRec::contactRec.off},
    {convert::ReminderRec::kSize, convert::ReminderRec::contactRec.off},
};

struct KeyField {
  int16_t offset;
  int16_t length;
  int16_t type;
  bool usable;  // inside the record, length 1..20
};

// The keys of one index as the records hold them: `length` bytes at
// `offset`, of every slot (empty when not kept).
struct HeldKey {
  int16_t offset;
  int16_t length;
  std::vector<uint8_t> keys;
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
  std::vector<bool>* live = nullptr;  // when set: filled with the records in use
  const Contacts* contacts = nullptr;  // when set: each record's link to a contact is checked
  LinkField link{0, -1};               // records of that size hold the link at that offset
  int64_t orphans = 0;                 // records whose contact is not a live contact record
  // From the pass over the data file: the slots that carry the deletion
  // marker, and per definition of the catalog record whose key lies inside
  // the record, the key bytes of every slot (slot n at n * length), kept
  // while they fit the budget.
  std::vector<bool> marked;
  std::vector<HeldKey> heldKeys;
};

// Where the catalog's definitions put keys inside a record of slotLen
// bytes, as the pass over the data file keeps them; read from record 1
// before its own check, without a finding (readCatalog has those).
std::vector<HeldKey> heldKeySpans(const uint8_t* rec, int slotLen, int32_t slots) {
  std::vector<HeldKey> spans;
  if (slotLen < cat::kDefs) return spans;
  const int n = cat::countOf(rec);
  if (n < 1 || n > isam::kMaxIndexes || cat::minSize(n) > slotLen) return spans;
  size_t left = heldBudget;
  for (int k = 0; k < n; ++k) {
    const cat::Def def = cat::defAt(rec, k);
    HeldKey h{def.offset, def.length, {}};
    const size_t bytes = (size_t(slots) + 1) * size_t(std::max<int16_t>(def.length, 0));
    if (def.offset >= 0 && def.length >= 1 && def.length <= kMaxKeyLen && def.offset + def.length <= slotLen &&
        bytes <= left) {
      h.keys.resize(bytes);
      left -= bytes;
    }
    spans.push_back(std::move(h));
  }
  return spans;
}

// Record n of a table that links to contacts names `contact`.
void checkLink(DataFile& d, Sink& sink, int32_t n, uint32_t contact) {
  const std::vector<bool>& live = d.contacts->live;
  if (contact < live.size() && live[contact]) return;
  d.orphans += 1;
  if (d.contacts->converted)
    sink.add(Cure::beyond, d.name, "record %d: contact %u is not a live contact record", int(n), unsigned(contact));
}

// Header, slot count, deletion chain and the scan of every slot's marker.
// Returns false when the slots cannot be addressed at all.
bool checkDataFile(DataFile& d, Sink& sink) {
  const std::string& name = d.name;
  if (d.file.size < isam::kHeaderSize) {
    sink.add(Cure::rescue, name, "shorter than its header (%lld bytes)", (long long)d.file.size);
    return false;
  }
  uint8_t raw[isam::kHeaderSize];
  if (!readAt(d.file, 0, raw, sizeof raw)) {
    sink.add(Cure::rescue, name, "header cannot be read");
    return false;
  }
  isam::FILEHDR h{};
  isam::decodeHeader(raw, h);
  if (h.format != isam::kFormatNumber) sink.add(Cure::rescue, name, "format number %d, expected %d", h.format, isam::kFormatNumber);
  if (h.type != isam::kDataType) sink.add(Cure::rescue, name, "type %d, expected %d (a data file)", h.type, isam::kDataType);
  if (h.modified != 0) sink.add(Cure::mend, name, "not closed cleanly");
  if (h.slotLen < 1) {
    sink.add(Cure::rescue, name, "slot length %d", h.slotLen);
    return false;
  }
  if (h.slotLen != h.size) sink.add(Cure::rescue, name, "slot length %d, expected the record length %d", h.slotLen, h.size);
  d.slotLen = h.slotLen;
  if (d.slotLen < isam::kFreeSlotBytes) sink.report.tableShortSlots[sink.table] = true;
  if (d.slotLen < isam::kFreeSlotBytes && kTables[sink.table].mendable) {
    // Sound, but a free slot cannot hold its marker and link: dbmend, which
    // relinks the free slots, refuses the table.
    sink.warn(name, "slot length %d, less than the %d bytes of a free slot's marker and link that dbmend needs",
              d.slotLen, isam::kFreeSlotBytes);
    sink.report.tableMendRefused[sink.table] = true;
    sink.report.tableStopsMend[sink.table] = true;
  }

  const int64_t body = d.file.size - isam::kHeaderSize;
  int64_t slots = body / d.slotLen;
  // A record cut by an interrupted write past the end: the storage layer
  // writes the next record added past the end over it.
  if (body % d.slotLen != 0)
    sink.warn(name, "partial record at the end (%lld bytes past slot %lld), left by an interrupted write; "
              "nothing to do: the next record added past the end takes its place",
              (long long)(body % d.slotLen), (long long)slots);
  if (slots > isam::kMaxSlotNumber) {
    sink.report.tableStopsMend[sink.table] = true;
    sink.add(Cure::beyond, name, "more slots than record numbers can name; slots past %d not checked", int(isam::kMaxSlotNumber));
    slots = isam::kMaxSlotNumber;
  }
  d.slots = int32_t(slots);
  d.bits.assign(size_t(d.slots) + 1, false);  // here: on the deletion chain
  d.marked.assign(size_t(d.slots) + 1, false);
  if (d.live != nullptr) d.live->assign(size_t(d.slots) + 1, false);
  if (d.slotLen != d.link.recordSize) d.contacts = nullptr;  // another layout: no link known

  // The chain from its head; every member marked, no link out of range, no cycle.
  int32_t chainLen = 0;
  uint8_t head[isam::kFreeSlotBytes];
  for (int32_t n = h.chainHead; n != 0;) {
    if (n < 1 || n > d.slots) {
      sink.add(Cure::mend, name, "deletion chain: slot %d out of range (the file has %d slots)", int(n), int(d.slots));
      break;
    }
    if (d.bits[size_t(n)]) {
      sink.add(Cure::mend, name, "deletion chain: slot %d reached twice (a cycle)", int(n));
      break;
    }
    d.bits[size_t(n)] = true;
    chainLen += 1;
    if (!readAt(d.file, slotOffset(n, d.slotLen), head, size_t(std::min(d.slotLen, isam::kFreeSlotBytes)))) {
      sink.add(Cure::mend, name, "deletion chain: slot %d cannot be read", int(n));
      break;
    }
    if (d.slotLen < isam::kFreeSlotBytes || !isam::isDeletionMarker(head)) {
      sink.add(Cure::mend, name, "deletion chain: slot %d is not marked free", int(n));
      break;  // its link is no link
    }
    n = isam::getS32(head + isam::kFreeLinkOffset);
  }
  if (int64_t(h.inUse) + chainLen != d.slots)
    sink.add(Cure::mend, name, "slots in use %d in the header and %d on the deletion chain, but the file has %d slots",
             int(h.inUse), int(chainLen), int(d.slots));

  // One sequential pass: marked slots must be on the chain.
  isam::SlotBlocks blocks = isam::slotBlocks(d.slotLen, kScanBytes);
  for (int32_t first = 1; first <= d.slots; first += blocks.perBlock) {
    const int32_t count = isam::blockLength(blocks, first, d.slots);
    if (isam::readBlock(blocks, d.file, first, d.slots) != count) {
      sink.add(Cure::beyond, name, "slots %d to %d cannot be read", int(first), int(first + count - 1));
      return false;
    }
    if (first == 1) d.heldKeys = heldKeySpans(blocks.bytes.get(), d.slotLen, d.slots);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t n = first + i;
      const uint8_t* rec = isam::heldSlot(blocks, n);
      const bool marked = d.slotLen >= kMarkerLen && isam::isDeletionMarker(rec);
      if (!marked) {
        if (n <= 1) continue;
        for (HeldKey& k : d.heldKeys)
          if (!k.keys.empty())
            std::memcpy(k.keys.data() + size_t(n) * size_t(k.length), rec + k.offset, size_t(k.length));
        d.used += 1;
        if (d.live != nullptr) (*d.live)[size_t(n)] = true;
        if (d.contacts != nullptr) checkLink(d, sink, n, isam::get32(rec + d.link.at));
        continue;
      }
      d.freeSlots += 1;
      d.marked[size_t(n)] = true;
      if (n == 1)
        sink.add(Cure::rescue, name, "slot 1, the catalog record, is marked free");
      else if (!d.bits[size_t(n)])
        sink.add(Cure::mend, name, "slot %d is marked free but not on the deletion chain", int(n));
    }
  }
  return true;
}

// Reads the key definitions from record 1. Returns false when there are none
// to check indexes by.
bool readCatalog(DataFile& d, Sink& sink, std::vector<KeyField>& keys) {
  const std::string& name = d.name;
  if (d.slots < 1) {
    sink.add(Cure::rescue, name, "no catalog record (the file has no slots)");
    return false;
  }
  std::vector<uint8_t> rec(size_t(d.slotLen));
  if (!readAt(d.file, slotOffset(1, d.slotLen), rec.data(), rec.size())) {
    sink.add(Cure::rescue, name, "catalog record cannot be read");
    return false;
  }
  if (d.slotLen < cat::kDefs) {
    sink.add(Cure::rescue, name, "catalog record: a %d-byte record cannot hold it", d.slotLen);
    return false;
  }
  const int n = cat::countOf(rec.data());
  if (n < 1 || n > isam::kMaxIndexes) {
    sink.add(Cure::rescue, name, "catalog record: index count %d, expected 1 to %d", n, isam::kMaxIndexes);
    return false;
  }
  if (cat::minSize(n) > d.slotLen) {
    sink.add(Cure::rescue, name, "catalog record: %d key definitions do not fit in a %d-byte record", n, d.slotLen);
    return false;
  }
  for (int k = 0; k < n; ++k) {
    const cat::Def def = cat::defAt(rec.data(), k);
    KeyField f{def.offset, def.length, def.type, true};
    if (f.offset < 0 || f.offset >= d.slotLen) {
      sink.add(Cure::rescue, name, "catalog record: index %d: key offset %d outside the %d-byte record", k, f.offset, d.slotLen);
      f.usable = false;
    } else if (f.length < 1 || f.length > kMaxKeyLen || f.offset + f.length > d.slotLen) {
      sink.add(Cure::rescue, name, "catalog record: index %d: key length %d at offset %d does not fit (1 to %d bytes inside the %d-byte record)",
               k, f.length, f.offset, kMaxKeyLen, d.slotLen);
      f.usable = false;
    } else if (f.type < 0 || (f.type & ~kDupsBit) == isam::kDataType) {
      sink.add(Cure::rescue, name, "catalog record: index %d: key type %d is no index type", k, f.type);
      f.usable = false;
    } else if (f.length > kMaxMendKeyLen && kTables[sink.table].mendable) {
      // Sound, but dbmend makes every index accept duplicate keys, and with
      // the 3-byte suffix such a key no longer fits.
      sink.warn(name, "catalog record: index %d: key length %d, more than the %d bytes dbmend can rebuild", k,
                f.length, kMaxMendKeyLen);
      sink.report.tableMendRefused[sink.table] = true;
      sink.report.tableStopsMend[sink.table] = true;
    }
    keys.push_back(f);
  }
  return true;
}

// Header of index file k against its key definition, its B-tree, and the
// cross-check against the data file.
// The body of an index file, read in large transfers while it fits the
// budget; empty when it does not or a read fails, and each page is then read
// by itself.
std::vector<uint8_t> indexImage(const RoFile& f) {
  std::vector<uint8_t> image;
  const int64_t body = f.size - isam::kHeaderSize;
  if (body <= 0 || uint64_t(body) > heldBudget) return image;
  image.resize(size_t(body));
  for (int64_t at = 0; at < body; at += kScanBytes) {
    const size_t n = size_t(std::min<int64_t>(kScanBytes, body - at));
    if (!readAt(f, isam::kHeaderSize + at, image.data() + at, n)) return std::vector<uint8_t>();
  }
  return image;
}

void checkIndex(Report& report, Sink& sink, DataFile& d, const std::string& name, const KeyField& key,
                const HeldKey* heldKey) {
  RoFile f;
  int err = 0;
  Opened o = openReadOnly(name, f, err);
  if (o == Opened::inUse) {
    report.inUse = name;
    return;
  }
  if (o == Opened::missing) {
    sink.add(Cure::mend, name, "missing");
    summary(report, "  %s: missing", name.c_str());
    return;
  }
  if (o != Opened::ok) {
    struct stat st {};
    if (o == Opened::failed)
      sink.add(Cure::mend, name, "cannot be opened for reading (%s)", std::strerror(err));
    else if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      sink.report.tableStopsMend[sink.table] = true;
      sink.add(Cure::beyond, name, "a directory, not an index file");  // dbmend cannot delete it
    }
    else
      sink.add(Cure::mend, name, "not a regular file");
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  if (f.size < isam::kHeaderSize) {
    sink.add(Cure::mend, name, "shorter than its header (%lld bytes)", (long long)f.size);
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  uint8_t raw[isam::kHeaderSize];
  if (!readAt(f, 0, raw, sizeof raw)) {
    sink.add(Cure::mend, name, "header cannot be read");
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  isam::FILEHDR h{};
  isam::decodeHeader(raw, h);
  if (h.format != isam::kFormatNumber) sink.add(Cure::mend, name, "format number %d, expected %d", h.format, isam::kFormatNumber);
  if (h.modified != 0) sink.add(Cure::mend, name, "not closed cleanly");
  bool keysComparable = key.usable;
  const int16_t catType = int16_t(key.type & ~kDupsBit);
  if (h.type != catType) {
    sink.add(Cure::mend, name, "type %d, the catalog says %d", h.type, catType);
    keysComparable = false;
  }
  if ((key.type & kDupsBit) != 0 && h.dups == 0)
    sink.add(Cure::mend, name, "duplicates flag clear, the catalog asks for duplicate keys");
  const int expectSize = key.length + (h.dups != 0 ? 3 : 0);
  if (h.size != expectSize) {
    sink.add(Cure::mend, name, "stored key length %d, the catalog's key length %d gives %d", h.size, key.length, expectSize);
    keysComparable = false;
  }
  if (h.size < 1 || h.size > isam::kMaxStoredKey || (h.dups != 0 && h.size <= isam::kKeySuffixLen)) {
    sink.add(Cure::mend, name, "stored key length %d cannot be walked", h.size);
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  const int pageLen = isam::lioPageLen(h.size);
  if (h.slotLen != pageLen) {
    sink.add(Cure::mend, name, "page length %d, expected %d for stored key length %d", h.slotLen, pageLen, h.size);
    summary(report, "  %s: not checked", name.c_str());
    return;
  }
  const int64_t body = f.size - isam::kHeaderSize;
  int64_t pageSlots = body / pageLen;
  if (body % pageLen != 0)
    sink.add(Cure::mend, name, "partial page at the end (%lld bytes past page %lld)", (long long)(body % pageLen),
             (long long)pageSlots);
  if (pageSlots > isam::kMaxSlotNumber) {
    sink.add(Cure::mend, name, "more pages than page numbers can name; pages past %d not checked", int(isam::kMaxSlotNumber));
    pageSlots = isam::kMaxSlotNumber;
  }

  // The walk: the tree check reads pages here, the visitor checks each entry
  // against the record it names. d.bits now marks records that have an entry.
  std::fill(d.bits.begin(), d.bits.end(), false);
  const int callerLen = isam::callerKeyLen(h.size, h.dups != 0);
  const int need = keysComparable ? std::max(kMarkerLen, key.offset + key.length) : kMarkerLen;
  std::vector<uint8_t> rec(size_t(std::max(need, kMarkerLen)));
  const bool canRead = d.slotLen >= kMarkerLen && (!keysComparable || need <= d.slotLen);
  // The keys of the records from the pass, when it kept this index's; the
  // markers it always has.
  const uint8_t* keyColumn = nullptr;
  if (keysComparable && heldKey != nullptr && !heldKey->keys.empty() && heldKey->offset == key.offset &&
      heldKey->length == key.length)
    keyColumn = heldKey->keys.data();

  isam::IndexShape shape{h.size, h.type, h.dups, h.root, h.keyCount, h.inUse, h.chainHead,
                         int32_t(pageSlots), d.slots};
  const std::vector<uint8_t> image = indexImage(f);
  isam::PageReader reader = [&f, &image, pageLen](int32_t page, uint8_t* buf) {
    const int64_t at = slotOffset(page, pageLen) - isam::kHeaderSize;
    if (at >= 0 && at + pageLen <= int64_t(image.size())) {
      std::memcpy(buf, image.data() + at, size_t(pageLen));
      return true;
    }
    return readAt(f, slotOffset(page, pageLen), buf, size_t(pageLen));
  };
  // The highest sequence suffix held: the counter in the header must not be
  // below it, or later additions repeat a suffix.
  uint32_t highestSuffix = 0;
  isam::EntryVisitor visitor = [&](const uint8_t* stored, int32_t recno) {
    if (h.dups != 0) highestSuffix = std::max(highestSuffix, isam::get24be(stored + callerLen));
    if (recno < 1 || recno > d.slots) return;  // reported by the tree check with its page
    if (recno == 1) {
      sink.add(Cure::mend, name, "entry names record 1, the catalog record");
      return;
    }
    if (!canRead) return;
    const uint8_t* recKey = nullptr;
    if (keyColumn != nullptr) {
      recKey = keyColumn + size_t(recno) * size_t(key.length);
    } else if (keysComparable) {
      if (!readAt(d.file, slotOffset(recno, d.slotLen), rec.data(), size_t(need))) {
        sink.add(Cure::mend, name, "record %d cannot be read", int(recno));
        return;
      }
      recKey = rec.data() + key.offset;
    }
    if (d.marked[size_t(recno)]) {
      sink.add(Cure::mend, name, "entry names free record %d", int(recno));
      return;
    }
    if (d.bits[size_t(recno)]) {
      sink.add(Cure::mend, name, "record %d has more than one entry", int(recno));
      return;
    }
    d.bits[size_t(recno)] = true;
    if (keysComparable && isam::lioKeyCmp(int16_t(callerLen), stored, recKey, h.type) != 0)
      sink.add(Cure::mend, name, "entry for record %d holds another key than the record", int(recno));
  };
  std::vector<std::string> lines;
  std::vector<std::string> entryLines;  // listed after the tree's own problems
  isam::IndexStats st;
  sink.held = &entryLines;
  sink.heldFile = name;
  isam::checkIndexTree(shape, reader, lines, &st, visitor);
  sink.held = nullptr;
  for (const std::string& line : lines) sink.addLine(name, line);
  sink.held = &entryLines;
  sink.release();
  if (st.problemCount > int32_t(lines.size())) sink.count(name, st.problemCount - int32_t(lines.size()));
  // A counter past 24 bits has wrapped its suffixes: no order to hold it to.
  const uint32_t counter = uint32_t(h.sequence);
  if (h.dups != 0 && counter <= isam::kMaxSequence && highestSuffix > counter)
    sink.add(Cure::mend, name, "sequence counter %u below the suffix %u that an entry holds (later keys would repeat it)",
             unsigned(counter), unsigned(highestSuffix));
  summary(report, "  %s: %ld keys, %ld pages, %d levels, %ld free pages", name.c_str(), long(st.keys),
          long(st.pages), st.levels, long(st.freePages));

  // Records in use without an entry: the markers of the pass tell them.
  if (!canRead) return;
  for (int32_t n = 2; n <= d.slots; ++n)
    if (!d.bits[size_t(n)] && !d.marked[size_t(n)]) sink.add(Cure::mend, name, "record %d has no entry", int(n));
}

// A table without its data file: nothing, unless index files of it are
// there (an install or a copy stopped half way), which is a problem.
void missingDataFile(Report& report, Sink& sink, const std::string& base, int t, const std::string& data) {
  std::string held;
  for (int k = 0; k < isam::kMaxIndexes; ++k) {
    const std::string index = base + kTables[t].indexExt + std::to_string(k);
    struct stat st {};
    if (::lstat(index.c_str(), &st) != 0) continue;
    held += (held.empty() ? " " : ", ") + index;
  }
  if (held.empty()) return;
  report.tablesFound += 1;
  sink.addWhole(Cure::beyond, data, data + " is missing; its index files" + held + " are here");
  summary(report, "%s (%s): missing", kTables[t].name, data.c_str());
}

void checkTable(Report& report, const std::string& base, int t, Contacts& contacts) {
  const TableKind& kind = kTables[t];
  Sink sink{report, t, nullptr, ""};
  DataFile d;
  d.name = base + kind.dataExt;
  if (t == 0) d.live = &contacts.live;
  int err = 0;
  Opened o = openReadOnly(d.name, d.file, err);
  if (o == Opened::missing) {
    report.dataMissing[t] = true;
    missingDataFile(report, sink, base, t, d.name);
    return;
  }
  if (o == Opened::inUse) {
    report.inUse = d.name;
    return;
  }
  report.tablesFound += 1;
  if (o != Opened::ok) {
    report.tableStopsMend[t] = true;
    if (o == Opened::failed)
      sink.add(Cure::beyond, d.name, "cannot be opened for reading (%s)", std::strerror(err));
    else
      sink.add(Cure::beyond, d.name, "not a regular file");
    summary(report, "%s (%s): not checked", kind.name, d.name.c_str());
    return;
  }
  // A table of the current or the previous generation whose records link to
  // contacts: in a converted database every link must name a live contact
  // record; in an old one, links to nothing are normal and only counted.
  if (t > 0 && contacts.known) {
    d.contacts = &contacts;
    d.link = kLinks[t];
  }
  if (kind.mendable) {
    // What dbmend will need to write, asked without writing.
    const std::string folder = common::folderOf(d.name);
    if (::access(d.name.c_str(), R_OK | W_OK) != 0)
      report.cannotWrite[t] = d.name;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
      report.cannotWrite[t] = "the folder " + folder;
  }
  if (!checkDataFile(d, sink)) {
    summary(report, "%s (%s): not checked", kind.name, d.name.c_str());
    return;
  }
  if (t == 0) {
    contacts.known = true;
    contacts.converted = d.slotLen == convert::ContactRec::kSize || common::baseName(base) == common::kTempName;
    if (!contacts.converted && d.slotLen != convert::OldContactRec::kSize) contacts.known = false;
  }
  char orphans[64] = "";
  if (d.contacts != nullptr && d.orphans > 0)
    std::snprintf(orphans, sizeof orphans, ", %lld without a live contact", (long long)d.orphans);
  report.tableOrphans[t] = d.orphans;
  summary(report, "%s (%s): %ld records in use, %ld free slots%s", kind.name, d.name.c_str(), long(d.used),
          long(d.freeSlots), orphans);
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
    checkIndex(report, sink, d, name, keys[k], k < d.heldKeys.size() ? &d.heldKeys[k] : nullptr);
    if (!report.inUse.empty()) return;
  }
}

}  // namespace

void setHeldBudget(size_t bytes) { heldBudget = bytes; }

Report checkDatabase(const std::string& name) {
  Report report;
  report.database = name;
  Contacts contacts;
  for (int t = 0; t < 4 && report.inUse.empty(); ++t) checkTable(report, name, t, contacts);
  return report;
}

namespace {

// The command `program NAME` as it works on this database: as typed, or,
// when NAME (with `room` more characters) does not fit the 64 characters
// of a file name but its last part does, run in its folder.
std::string command(const char* program, const std::string& name, size_t room) {
  if (name.size() + room <= size_t(isam::kMaxNameLen)) return std::string(program) + " " + name;
  const std::string leaf = common::baseName(name);
  if (!common::hasFolder(name) || leaf.size() + room > size_t(isam::kMaxNameLen)) return "";
  return "cd " + common::folderOf(name) + " && " + program + " " + leaf;
}

// dbrescue names its side file NAME-rescued.partial. dbmend works in the
// folder of a long name itself, and its last part needs room for the
// longest extension it adds.
constexpr size_t kRescueRoom = sizeof "-rescued.partial" - 1;

std::string rescueAdvice(const std::string& name) {
  const std::string cmd = command("dbrescue", name, kRescueRoom);
  if (cmd.empty()) return "restore from a backup (the name is too long for dbrescue's files: give it --out SHORTER)";
  return "restore from a backup, or save the records with " + cmd;
}

// Why `dbmend NAME` would not mend table t although it cures every problem
// found there; empty when it would.
std::string mendBlocked(const Report& report, int t) {
  const std::string& name = report.database;
  const std::string leaf = common::baseName(name);
  if (leaf.size() + common::kLongestExtension > size_t(isam::kMaxNameLen))
    return "dbmend cannot mend it: the last part of " + name +
           " is too long for its files; copy the files under a shorter name and run dbmend on that";
  if (leaf.find('.') != std::string::npos && report.dataMissing[0])
    return "dbmend cannot mend it: without " + name + ".dt it takes the '.' in " + leaf +
           " for an extension; restore " + name + ".dt from a backup";
  if (t == 1 && report.dataMissing[0])
    return "dbmend mends the notes only with the contacts table, and " + name +
           ".dt is missing: restore it from a backup first";
  const int other = 1 - t;
  if (report.tableStopsMend[other])
    return std::string("dbmend refuses the database while the ") + kTables[other].name +
           " table is damaged: restore that table first";
  for (int m = 0; m < 2; ++m)
    if (!report.cannotWrite[m].empty())
      return "dbmend cannot write " + report.cannotWrite[m] + ": make it writable for you first";
  return "";
}

}  // namespace

std::string verdict(const Report& report) {
  if (report.problemCount == 0) {
    const size_t w = report.warnings.size();
    if (w == 0) return report.database + ": no problems found";
    return report.database + ": no problems found (" + std::to_string(w) + " warning" + (w == 1 ? ")" : "s)");
  }
  char head[64];
  std::snprintf(head, sizeof head, ": %lld problem%s found", (long long)report.problemCount,
                report.problemCount == 1 ? "" : "s");
  // dbmend for what it cures; from a table with a damaged header or catalog
  // record (which dbmend refuses), or one with a key dbmend cannot rebuild,
  // the records can still be saved.
  std::string mend, rescue, restore, blocked, backupOnly;
  for (int t = 0; t < 4; ++t) {
    if (report.tableProblems[t] == 0) continue;
    const bool mendable = kTables[t].mendable;
    std::string* list = &restore;
    if (report.tableRescue[t] > 0 || (mendable && report.tableMendRefused[t])) {
      list = report.tableShortSlots[t] ? &backupOnly : &rescue;
    } else if (mendable && report.tableBeyondMend[t] == 0) {
      const std::string why = mendBlocked(report, t);
      if (!why.empty()) {
        blocked += std::string("; ") + kTables[t].name + ": " + why;
        continue;
      }
      list = &mend;
    }
    if (!list->empty()) *list += ", ";
    *list += kTables[t].name;
  }
  std::string line = report.database + head;
  // dbmend works in the folder of a name too long for its files itself.
  if (!mend.empty()) line += "; " + mend + ": run dbmend " + report.database;
  line += blocked;
  if (!rescue.empty()) line += "; " + rescue + ": " + rescueAdvice(report.database);
  if (!backupOnly.empty())
    line += "; " + backupOnly +
            ": restore from a backup (its slots cannot hold a free slot's marker and link, which dbmend and "
            "dbrescue need)";
  if (!restore.empty()) line += "; " + restore + ": restore from a backup or convert again";
  return line;
}

void printReport(const Report& report, std::FILE* out) {
  for (const std::string& line : report.summary) std::fprintf(out, "%s\n", line.c_str());
  for (size_t i = 0; i < report.problems.size(); ++i) {
    std::fprintf(out, "%s\n", report.problems[i].c_str());
    for (const FileProblems& f : report.files)
      if (f.end == i + 1 && f.found > f.listed)
        std::fprintf(out, "... and %lld more of %s\n", (long long)(f.found - f.listed), f.file.c_str());
  }
  for (const std::string& line : report.warnings) std::fprintf(out, "%s\n", line.c_str());
  std::fprintf(out, "%s\n", verdict(report).c_str());
}

int exitStatus(const Report& report) {
  if (report.tablesFound == 0 || !report.inUse.empty()) return 2;
  return report.problemCount == 0 ? 0 : 1;
}

}  // namespace dbcheck
