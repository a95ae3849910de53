// tables.cpp — checks of data files and index files after an interruption
// and after a repair, made from the bytes on disk.
#include "tests/reliability/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "isam/check.h"
#include "isam/lio.h"
#include "tests/reliability/stages.h"

namespace reliability {

namespace {

// A data file is read whole as bytes and cut into slots of fixed length behind a 198-byte header,
// while index files are walked through the isam library. checkRepaired compares the slots from
// before a repair with those after it, and checkCleanTable examines a table whose files all claim
// to be clean. Both rely on checkCounters for the header and the deletion chain and on
// checkIndexes for the entries. Slot numbers on disk start at 1 and vector positions at 0, so
// record n is slots[n - 1]. Problems are added as text to the caller's list.
constexpr int kHeader = 198;
// Byte offsets of header fields, stored low byte first: the slot length and the mark take two
// bytes, the in-use count and the head of the chain four.
constexpr int kSlotLenAt = 6;
constexpr int kMarkAt = 10;
constexpr int kInUseAt = 12;
constexpr int kChainAt = 20;
// A free slot starts with these five bytes, followed by the four-byte number of the next free
// slot.
constexpr uint8_t kMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Bytes readAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The format must take the string first and then at most two %ld; arguments it does not use are
// ignored. The text is cut after 511 characters.
std::string say(const char* fmt, const std::string& a, long b = 0, long c = 0) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), b, c);
  return buf;
}

}  // namespace

bool Snapshot::isFree(size_t i) const {
  return slots[i].size() >= 5 && std::memcmp(slots[i].data(), kMarker, 5) == 0;
}

// The catalog in slot 1 counts as a record here, so callers that want data records subtract 1.
int32_t Snapshot::recordsInUse() const {
  int32_t n = 0;
  for (size_t i = 0; i < slots.size(); ++i) n += isFree(i) ? 0 : 1;
  return n;
}

// A file shorter than its header, or with a slot length of zero or less, gives a snapshot without
// slots. A partial slot at the end is dropped: 198 + 3 * 16 + 5 bytes give 3 slots.
Snapshot snapshotOf(const std::string& dataFile) {
  Snapshot s;
  Bytes all = readAll(dataFile);
  if (all.size() < size_t(kHeader)) return s;
  s.slotLen = int16_t(le16(all.data() + kSlotLenAt));
  if (s.slotLen <= 0) return s;
  size_t count = (all.size() - kHeader) / size_t(s.slotLen);
  for (size_t i = 0; i < count; ++i) {
    auto from = all.begin() + long(kHeader + i * size_t(s.slotLen));
    s.slots.emplace_back(from, from + s.slotLen);
  }
  return s;
}

// -1 means a missing or too short file, which keeps it apart from a clean file's 0.
int markOf(const std::string& file) {
  Bytes all = readAll(file);
  if (all.size() < size_t(kHeader)) return -1;
  return le16(all.data() + kMarkAt);
}

// A file left dirty must both carry mark 1 and be refused by lioOpen. If it is opened after all,
// it is closed again so that the slot is not kept.
void checkMarks(const Outcome& o, std::vector<std::string>& problems) {
  for (const Written& w : o.files) {
    if (!w.dirty) continue;
    if (markOf(w.path) != 1) problems.push_back(say("%s: written after its last clean header, but not marked", w.path));
    int16_t slot = isam::lioOpen(w.path.c_str());
    if (slot >= 0) {
      problems.push_back(say("%s: lioOpen accepted a file left in the middle of its writes", w.path));
      isam::lioClose(slot);
    }
  }
}

namespace {

// The counters and the deletion chain of a data file (all: its bytes, after:
// its slots): slots in use is the number of records, and the chain holds
// every free slot once.
void checkCounters(const std::string& dataFile, const Bytes& all, const Snapshot& after,
                   std::vector<std::string>& problems) {
  const size_t slots = after.slots.size();
  std::set<int32_t> free;
  for (size_t i = 0; i < slots; ++i)
    if (after.isFree(i)) free.insert(int32_t(i + 1));
  int32_t inUse = int32_t(le32(all.data() + kInUseAt));
  if (inUse != after.recordsInUse())
    problems.push_back(say("%s: slots in use %ld, records %ld", dataFile, inUse, after.recordsInUse()));
  std::set<int32_t> chained;
  int32_t at = int32_t(le32(all.data() + kChainAt));
  // The range test comes before isFree, which indexes the vector. A failed insert means the slot
  // was seen before, so a chain such as 3, 7, 3 stops instead of looping.
  while (at != 0) {
    if (at < 1 || size_t(at) > slots || !after.isFree(size_t(at - 1)) || !chained.insert(at).second) {
      problems.push_back(say("%s: chain reaches %ld, which is no free slot or is reached twice", dataFile, at));
      break;
    }
    at = int32_t(le32(after.slots[size_t(at - 1)].data() + 5));
  }
  // The walk admits free slots alone, so a difference here means that some free slot was not
  // reached.
  if (chained != free)
    problems.push_back(say("%s: %ld free slots, %ld of them on the chain", dataFile, long(free.size()), long(chained.size())));
}

// An index file of a data file and its key place, from the catalog record.
struct IndexDef {
  std::string name;
  int off;
  int len;
};

// The indexes of a data file's catalog; empty when there is no catalog.
std::vector<IndexDef> indexesOf(const std::string& dataFile, const std::string& prefix, const Snapshot& s) {
  std::vector<IndexDef> defs;
  if (s.slots.empty() || s.slots[0].size() < 2) return defs;
  const Bytes& cat = s.slots[0];
  int n = int16_t(le16(cat.data()));
  std::string base = dataFile.substr(0, dataFile.rfind('.'));
  // Entry k starts at byte 2 + 6 * k, so at 2, 8, 14, with the key offset and then its length; the
  // loop ends before an entry would pass the slot's end. For T.dt and prefix .nx, entry 0 names
  // T.nx0.
  for (int k = 0; k < n && 2 + 6 * k + 6 <= int(cat.size()); ++k) {
    int off = int16_t(le16(cat.data() + 2 + 6 * k));
    int len = int16_t(le16(cat.data() + 4 + 6 * k));
    if (off < 0) break;
    defs.push_back({base + prefix + std::to_string(k), off, len});
  }
  return defs;
}

// Every index holds exactly one entry per record, with the record's key, and
// passes the structural check. Answers the records lost: lostPerIndex for an
// index that cannot be opened, plus the records missing from some index.
int32_t checkIndexes(const std::string& dataFile, const std::string& prefix, const Snapshot& after,
                     int32_t lostPerIndex, std::vector<std::string>& problems) {
  const size_t slots = after.slots.size();
  int32_t lost = 0;
  // A set, so a record missing from several indexes is counted once.
  std::set<int32_t> missing;
  for (const IndexDef& d : indexesOf(dataFile, prefix, after)) {
    int16_t slot = isam::lioOpen(d.name.c_str());
    if (slot < 0) {
      problems.push_back(say("%s: cannot be opened", d.name));
      lost += lostPerIndex;
      continue;
    }
    // A multimap keeps repeated entries for one record, which a map would hide.
    std::multimap<int32_t, Bytes> entries;
    std::vector<std::string> tree;
    isam::checkIndexFile(slot, tree, nullptr, [&](const uint8_t* key, int32_t recno) {
      entries.emplace(recno, Bytes(key, key + d.len));
    });
    isam::lioClose(slot);
    for (const auto& t : tree) problems.push_back(d.name + ": " + t);
    // Starts at 1 because slot 1 holds the catalog, which has no index entry.
    for (size_t i = 1; i < slots; ++i) {
      if (after.isFree(i)) continue;
      auto range = entries.equal_range(int32_t(i + 1));
      Bytes want(after.slots[i].begin() + d.off, after.slots[i].begin() + d.off + d.len);
      // The count is tested first, so range.first is dereferenced only when there is exactly one
      // entry.
      if (std::distance(range.first, range.second) != 1 || range.first->second != want) {
        problems.push_back(say("%s: record %ld has no single entry with its key", d.name, long(i + 1)));
        missing.insert(int32_t(i + 1));
      }
      // What remains after the loop belongs to free slots, the catalog or numbers past the end of
      // the file.
      entries.erase(range.first, range.second);
    }
    if (!entries.empty()) problems.push_back(say("%s: %ld entries for no record", d.name, long(entries.size())));
  }
  return lost + int32_t(missing.size());
}

}  // namespace

int32_t checkRepaired(const std::string& dataFile, const std::string& prefix, const Snapshot& before,
                      std::vector<std::string>& problems) {
  Bytes all = readAll(dataFile);
  int32_t lost = 0;
  Snapshot after = snapshotOf(dataFile);
  // With another layout the slots cannot be paired, so every record but the catalog counts as
  // lost.
  if (after.slotLen != before.slotLen || after.slots.size() != before.slots.size()) {
    problems.push_back(say("%s: slot length or slot count changed by the repair", dataFile));
    return before.recordsInUse() - 1;
  }
  if (le16(all.data() + kMarkAt) != 0) problems.push_back(say("%s: still marked after the repair", dataFile));

  // Slots: records unchanged, free slots still free.
  const size_t slots = after.slots.size();
  for (size_t i = 0; i < slots; ++i) {
    if (before.isFree(i)) {
      if (!after.isFree(i)) problems.push_back(say("%s: free slot %ld lost its marker", dataFile, long(i + 1)));
    } else if (after.slots[i] != before.slots[i]) {
      problems.push_back(say("%s: record %ld changed by the repair", dataFile, long(i + 1)));
      // A changed catalog is a problem but not a lost data record.
      if (i > 0) ++lost;
    }
  }
  checkCounters(dataFile, all, after, problems);
  return lost + checkIndexes(dataFile, prefix, after, before.recordsInUse() - 1, problems);
}

// The answer tells whether the table was examined, not whether it passed: false when a file is
// marked, missing or without a catalog, and true even when problems were added.
bool checkCleanTable(const std::string& dataFile, const std::string& prefix, std::vector<std::string>& problems) {
  if (markOf(dataFile) != 0) return false;
  Snapshot s = snapshotOf(dataFile);
  std::vector<IndexDef> defs = indexesOf(dataFile, prefix, s);
  if (defs.empty()) return false;  // no catalog: btOpen refuses the table
  for (const IndexDef& d : defs)
    if (markOf(d.name) != 0) return false;
  Bytes all = readAll(dataFile);
  std::vector<std::string> found;
  checkCounters(dataFile, all, s, found);
  // The count of lost records is not used here, hence the 0.
  checkIndexes(dataFile, prefix, s, 0, found);
  for (const std::string& f : found) problems.push_back("every file clean, yet " + f);
  return true;
}

int checkCleanTables(const std::string& dir, const std::vector<const char*>& databases,
                     std::vector<std::string>& problems) {
  // Index files are opened through the library, so the checks work on a copy and leave dir as the
  // interrupted run left it.
  const std::string copy = freshDir();
  copyFiles(dir, copy);
  int checked = 0;
  for (const char* database : databases) {
    for (const TableFiles& t : kTableFiles) {
      const std::string data = copy + "/" + database + t.data;
      if (std::filesystem::exists(data) && checkCleanTable(data, t.prefix, problems)) ++checked;
    }
  }
  std::filesystem::remove_all(copy);
  return checked;
}

}  // namespace reliability
