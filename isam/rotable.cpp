// rotable.cpp — one table of a database read without changing a byte.
#include "isam/rotable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "isam/catalog.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "isam/slot_blocks.h"

namespace isam {

namespace {

constexpr int kScanBytes = 1 << 20;

// Catalog record: n (16-bit) at 0, then n definitions of offset, length and
// type (16-bit each) from offset 2.

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Holds at most 511 characters and cuts the rest. Callers pass only numbers through it and join
// file names outside, so a long path cannot push the cause out of the message.
std::string format(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

// Opens a file of the table and reads its header.
Probe openWithHeader(const std::string& name, RoFile& f, FILEHDR& h, uint8_t* raw, std::string& why) {
  int err = 0;
  switch (openReadOnly(name, f, err)) {
    case Opened::ok:
      break;
    case Opened::missing:
      why = name + ": does not exist";
      return Probe::missing;
    case Opened::notAFile:
      why = name + ": not a regular file";
      return Probe::damaged;
    case Opened::failed:
      why = name + ": cannot be opened: " + std::strerror(err);
      return Probe::damaged;
    case Opened::inUse:
      why = inUseText(name);
      return Probe::inUse;
  }
  // The size test comes first, so a file shorter than a header is refused without a read.
  if (f.size < kHeaderSize || !readAt(f, 0, raw, kHeaderSize)) {
    why = name + ": header cannot be read";
    return Probe::damaged;
  }
  decodeHeader(raw, h);
  // Tested before the modified mark, so a header of another format is reported as such and its
  // mark is not interpreted.
  if (h.format != kFormatNumber) {
    why = name + format(": format number %d, expected %d", h.format, kFormatNumber);
    return Probe::damaged;
  }
  if (h.modified != 0) {
    why = name + ": not closed cleanly";
    return Probe::marked;
  }
  return Probe::ok;
}

// The deletion chain from its head: every link in range, every member
// marked, no cycle; slots in use + chain = slots.
Probe readChain(RoTable& t, const FILEHDR& h, std::string& why) {
  // Sized slots + 1 so that a slot number is its own index. While the chain is walked it serves as
  // the visited set; later scanNext uses it to skip free slots.
  t.onChain.assign(size_t(t.slots) + 1, false);
  int32_t length = 0;
  uint8_t head[kFreeSlotBytes];
  for (int32_t n = h.chainHead; n != 0;) {
    // Slot 1 is the catalog and can never be free, hence the lower bound of 2. The range tests
    // must precede the onChain lookup, which they keep inside the vector. With 5 slots and links
    // 4, 2, 4, the second visit to 4 finds its flag set and ends the walk.
    if (n < 2 || n > t.slots || t.onChain[size_t(n)]) {
      why = t.dataName + format(": deletion chain broken at slot %d", int(n));
      return Probe::damaged;
    }
    t.onChain[size_t(n)] = true;
    length += 1;
    // A slot shorter than kFreeSlotBytes cannot hold marker and link, and reading that many bytes
    // would run into the next slot. Such a table passes only with an empty chain.
    if (t.recordSize < kFreeSlotBytes || !readAt(t.file, slotOffset(n, t.recordSize), head, sizeof head) ||
        !isDeletionMarker(head)) {
      why = t.dataName + format(": deletion chain holds slot %d, which is not a free slot", int(n));
      return Probe::damaged;
    }
    n = getS32(head + kFreeLinkOffset);
  }
  // Added in 64 bits, so a damaged inUse cannot overflow the sum.
  if (int64_t(h.inUse) + length != t.slots) {
    why = t.dataName + format(": %d slots in use and %d free, but the file holds %d slots", int(h.inUse),
                              int(length), int(t.slots));
    return Probe::damaged;
  }
  // The catalog slot counts as in use but is no user record: 10 slots with 3 free give inUse 7 and
  // 6 records.
  t.records = h.inUse - 1;
  return Probe::ok;
}

Probe readCatalog(RoTable& t, std::string& why) {
  std::vector<uint8_t> rec(size_t(t.recordSize));
  if (t.slots < 1 || !readAt(t.file, slotOffset(1, t.recordSize), rec.data(), rec.size())) {
    why = t.dataName + ": catalog record cannot be read";
    return Probe::damaged;
  }
  const int n = catalog::countOf(rec.data());
  // The size test keeps the definitions read below inside rec.
  if (n < 1 || n > kMaxIndexes || catalog::minSize(n) > t.recordSize) {
    why = t.dataName + format(": catalog record names %d indexes", n);
    return Probe::damaged;
  }
  t.keys.clear();
  for (int k = 0; k < n; ++k) {
    const catalog::Def d = catalog::defAt(rec.data(), k);
    KeySpec key{d.offset, d.length, d.type};
    // The 16-bit fields are added as int, so the sum cannot wrap. In a record of 100 bytes, offset
    // 90 with length 10 just fits; length 11 is refused.
    if (key.off < 0 || key.len < 1 || key.len > kMaxStoredKey || key.off + key.len > t.recordSize) {
      why = t.dataName + format(": key %d of the catalog record lies outside the record", k);
      return Probe::damaged;
    }
    t.keys.push_back(key);
  }
  return Probe::ok;
}

std::string indexName(const std::string& prefix, size_t k) { return prefix + std::to_string(k); }

Probe checkIndexes(const std::string& prefix, RoTable& t, std::string& why) {
  t.indexHeaders.assign(t.keys.size(), {});
  for (size_t k = 0; k < t.keys.size(); ++k) {
    const std::string name = indexName(prefix, k);
    // Closed again at the end of each turn; just the header bytes stay in t, for
    // unchangedSinceProbe to compare.
    RoFile f;
    FILEHDR h{};
    Probe p = openWithHeader(name, f, h, t.indexHeaders[k].data(), why);
    // Probe::missing is kept for an absent data file, so an absent index counts as damage.
    if (p == Probe::missing) return Probe::damaged;
    if (p != Probe::ok) return p;
    if (h.type == kDataType) {
      why = name + ": a data file, not an index";
      return Probe::damaged;
    }
    if (h.keyCount != t.records) {
      why = name + format(": %d keys for %d records", int(h.keyCount), int(t.records));
      return Probe::damaged;
    }
  }
  return Probe::ok;
}

}  // namespace

// Expects a fresh t, since opening overwrites the descriptor in t.file. The order of the steps
// matters: the chain needs the slot count, the catalog the record length, and the index check both
// the keys and the record count.
Probe probeTable(const std::string& dataName, const std::string& indexPrefix, RoTable& t, std::string& why,
                 bool partialAllowed) {
  t.dataName = dataName;
  FILEHDR h{};
  Probe p = openWithHeader(t.dataName, t.file, h, t.dataHeader.data(), why);
  if (p != Probe::ok) return p;
  if (h.type != kDataType || h.slotLen < 1 || h.slotLen != h.size) {
    why = t.dataName + format(": not a data file (type %d, record length %d, slot length %d)", h.type, h.size,
                              h.slotLen);
    return Probe::damaged;
  }
  t.recordSize = h.slotLen;
  const int64_t body = t.file.size - kHeaderSize;
  if (body % t.recordSize != 0 && !partialAllowed) {
    why = t.dataName + format(": a partial record at the end (%lld bytes)", (long long)(body % t.recordSize));
    return Probe::damaged;
  }
  // Checked before the count is narrowed to 32 bits.
  if (body / t.recordSize > kMaxSlotNumber) {
    why = t.dataName + ": more slots than record numbers can name";
    return Probe::damaged;
  }
  // The division drops an allowed partial tail: a body of 1050 bytes with records of 100 gives 10
  // slots.
  t.slots = int32_t(body / t.recordSize);
  if ((p = readChain(t, h, why)) != Probe::ok) return p;
  if ((p = readCatalog(t, why)) != Probe::ok) return p;
  return checkIndexes(indexPrefix, t, why);
}

// The data file is checked through the descriptor still open in t, while the indexes are opened
// again by name. An index that is missing, unreadable or in use gives the same answer as one whose
// header differs.
bool unchangedSinceProbe(const std::string& indexPrefix, const RoTable& t, std::string& why) {
  const char* const kChanged = ": changed while it was being exported; export again";
  std::array<uint8_t, kHeaderSize> now{};
  struct stat st {};
  if (::fstat(t.file.fd, &st) != 0 || int64_t(st.st_size) != t.file.size ||
      !readAt(t.file, 0, now.data(), now.size()) || now != t.dataHeader) {
    why = t.dataName + kChanged;
    return false;
  }
  for (size_t k = 0; k < t.indexHeaders.size(); ++k) {
    const std::string name = indexName(indexPrefix, k);
    RoFile f;
    int err = 0;
    if (openReadOnly(name, f, err) != Opened::ok || !readAt(f, 0, now.data(), now.size()) ||
        now != t.indexHeaders[k]) {
      why = name + kChanged;
      return false;
    }
  }
  return true;
}

// The position lives in s, so each call resumes where the last one stopped. Use rec before the
// next call, which may load another block.
int scanNext(const RoTable& t, Scan& s, int32_t& recno, const uint8_t*& rec, std::string& why) {
  if (s.blocks.slotLen != t.recordSize) s.blocks = slotBlocks(t.recordSize, kScanBytes);
  for (; s.next <= t.slots; ++s.next) {
    if (t.onChain[size_t(s.next)]) continue;
    rec = heldSlot(s.blocks, s.next);
    if (rec == nullptr) {
      const int32_t n = blockLength(s.blocks, s.next, t.slots);
      // Fewer slots than expected is a failure too, so a short read is never taken for the end of
      // the table. s.next stays put, and a repeated call tries the same slot.
      if (readBlock(s.blocks, t.file, s.next, t.slots) != n) {
        why = t.dataName + format(": records %d to %d cannot be read", int(s.next), int(s.next + n - 1));
        return -1;
      }
      rec = heldSlot(s.blocks, s.next);
    }
    recno = s.next;
    // A slot marked free that the chain does not hold is damage, as the
    // checker says: its bytes are no record (the repair tool takes it for
    // a free slot), and the table is not exported over it.
    if (t.recordSize >= kMarkerLen && isDeletionMarker(rec)) {
      why = t.dataName + format(": slot %d is marked free but not on the deletion chain", int(s.next));
      return -1;
    }
    // The return bypasses the loop's own increment.
    s.next += 1;
    return 1;
  }
  return 0;
}

}  // namespace isam
