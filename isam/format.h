// format.h — the on-disk format of the store, every constant of its files
// once: file header, record and free slots, index pages, stored keys and the
// catalog record, as named offsets and limits (the byte codecs: codec.h).
#pragma once

#include <cstdint>

namespace isam {

// ---- files and slots ----
//
// Every file of the store is a 198-byte header followed by slots of
// `slot length` bytes, numbered from 1: slot n starts at
// 198 + (n - 1) * slot_length. In a data file a slot is a record, in an
// index file a B-tree page.
constexpr int kHeaderSize = 198;
// Byte offset of slot n (from 1) of a file with slots of slotLen bytes.
inline int64_t slotOffset(int32_t n, int slotLen) { return kHeaderSize + int64_t(n - 1) * slotLen; }

// Record and page numbers: index pages hold them in 3 bytes, 0 being none.
constexpr int kNumberLen = 3;
constexpr int32_t kMaxSlotNumber = 16777215;
static_assert(kMaxSlotNumber == (1 << (8 * kNumberLen)) - 1);

// ---- the file header ----
//
// All integers little-endian, signed unless stated:
//   offset  width   field
//   0       16      size: record length, or stored key length of an index
//                   (the caller's key length + 3 when duplicates are allowed)
//   2       16      type: 6 for a data file, else the key type
//   4       16      format number, 7
//   6       16      slot length: record length, or 14 * (size + 6) + 5
//   8       16      descriptor of the open file (never interpreted on disk)
//   10      16      modified mark: 1 from the first slot write after a header
//                   write until the next header write
//   12      32      slots in use (records or pages)
//   16      32      key count of an index, 0 in a data file
//   20      32      deletion chain head, 0 = chain empty
//   24      32      root page of an index, 0 = empty
//   28      16      cursor path depth (at most 10)
//   30      10x32   cursor path, root first
//   70      21      current key under the cursor
//   91      16      duplicates flag
//   93      32      sequence counter of duplicate keys
//   97      65      file name of the last create or open, zero-terminated
//   162     32      reserved
//   194     16      open count
//   196     2       reserved
constexpr int16_t kFormatNumber = 7;  // the format field of every file of the store
constexpr int16_t kDataType = 6;      // the type field of a data file
constexpr int16_t kModifiedMark = 1;  // the modified field of a file written since its last header
constexpr int kMaxNameLen = 64;       // characters of a file name, without terminator
constexpr int kMaxDepth = 10;         // pages on the cursor path
constexpr int kCurKeyLen = 21;        // bytes of the current-key field
constexpr int kReserved1Len = 32;
constexpr int kReserved2Len = 2;

// Offsets of the header fields in the 198 bytes on disk.
namespace hdr {
constexpr int kSize = 0;        // 16-bit
constexpr int kType = 2;        // 16-bit
constexpr int kFormat = 4;      // 16-bit
constexpr int kSlotLen = 6;     // 16-bit
constexpr int kDescriptor = 8;  // 16-bit, unsigned
constexpr int kModified = 10;   // 16-bit
constexpr int kInUse = 12;      // 32-bit
constexpr int kKeyCount = 16;   // 32-bit
constexpr int kChainHead = 20;  // 32-bit
constexpr int kRoot = 24;       // 32-bit
constexpr int kDepth = 28;      // 16-bit
constexpr int kPath = 30;       // kMaxDepth x 32-bit
constexpr int kCurKey = 70;     // kCurKeyLen bytes
constexpr int kDups = 91;       // 16-bit
constexpr int kSequence = 93;   // 32-bit
constexpr int kName = 97;       // kMaxNameLen + 1 bytes
constexpr int kReserved1 = 162; // kReserved1Len bytes
constexpr int kOpenCount = 194; // 16-bit, unsigned
constexpr int kReserved2 = 196; // kReserved2Len bytes
static_assert(kSize + 2 == kType && kType + 2 == kFormat && kFormat + 2 == kSlotLen);
static_assert(kSlotLen + 2 == kDescriptor && kDescriptor + 2 == kModified && kModified + 2 == kInUse);
static_assert(kInUse + 4 == kKeyCount && kKeyCount + 4 == kChainHead && kChainHead + 4 == kRoot);
static_assert(kRoot + 4 == kDepth && kDepth + 2 == kPath && kPath + kMaxDepth * 4 == kCurKey);
static_assert(kCurKey + kCurKeyLen == kDups && kDups + 2 == kSequence && kSequence + 4 == kName);
static_assert(kName + kMaxNameLen + 1 == kReserved1 && kReserved1 + kReserved1Len == kOpenCount);
static_assert(kOpenCount + 2 == kReserved2 && kReserved2 + kReserved2Len == kHeaderSize);
}  // namespace hdr

// ---- stored keys ----
//
// An index stores its keys in `size` bytes: the caller's key, and when
// duplicate keys are allowed a 3-byte sequence suffix behind it (most
// significant byte first) that keeps equal keys in insertion order. A
// stored key fits the current-key field and the page buffers: 20 bytes.
constexpr int kMaxStoredKey = 20;
constexpr int kKeySuffixLen = 3;
constexpr int kMaxDupsKeyLen = kMaxStoredKey - kKeySuffixLen;  // 17: a caller's key with duplicates
constexpr uint32_t kMaxSequence = 0xFFFFFF;                     // the largest suffix
static_assert(kMaxStoredKey < kCurKeyLen);
static_assert(kMaxSequence == (uint32_t(1) << (8 * kKeySuffixLen)) - 1);
// The caller's part of a stored key of `storedLen` bytes.
constexpr int callerKeyLen(int storedLen, bool dups) { return dups ? storedLen - kKeySuffixLen : storedLen; }

// Key types (the header's type field of an index, the catalog's key type):
// the order is chosen by the type's low four bits; a type not listed orders
// its keys as bytes.
constexpr int16_t kTypeCaseless = 1;    // text without regard to letter case
constexpr int16_t kTypeDiff16 = 3;      // 16-bit, ordered by their difference
constexpr int16_t kTypeUnsigned32 = 4;  // unsigned 32-bit
constexpr int16_t kTypeUnsigned16 = 8;  // unsigned 16-bit
constexpr int16_t kTypeUnsigned32b = 9; // unsigned 32-bit, as 4
// Bit of a key type given at creation: duplicate keys accepted.
constexpr int16_t kDupsBit = 0x80;

// ---- record slots and the deletion chain ----
//
// A free slot:
//   offset  size  contents
//   0       5     marker 0x1B 'd' 'e' 'l' 0x1B
//   5       4     number of the slot freed before it (little-endian), 0 ends
//   9       rest  zero
// The chain is last-in, first-out; its head lives in the file header.
constexpr uint8_t kDeletionMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
constexpr int kMarkerLen = int(sizeof kDeletionMarker);
constexpr int kFreeLinkOffset = kMarkerLen;         // the link behind the marker
constexpr int kFreeSlotBytes = kFreeLinkOffset + 4;  // marker and link
static_assert(kFreeLinkOffset == 5 && kFreeSlotBytes == 9);

// ---- index pages ----
//
// A page of an index with stored key length k (page length 14 * (k + 6) + 5):
//   offset              width  contents
//   0                   1      n, number of entries, 0..14
//   1                   3      leftmost child, 0 in a leaf
//   4 + i*(k+6)         k      key of entry i, ascending
//   4 + i*(k+6) + k     3      child of entry i (keys between entry i and i+1)
//   4 + i*(k+6) + k + 3 3      record number of entry i
// 3-byte numbers are most significant byte first. Every entry carries a
// record number, in leaves and inner nodes alike. Every page but the root
// holds at least 7 entries.
constexpr int kNodeEntries = 14;
constexpr int kNodeMin = 7;
constexpr int kPageCount = 0;  // the entry count
constexpr int kPageLeftmost = 1;
constexpr int kPageHead = kPageLeftmost + kNumberLen;  // bytes in front of entry 0
static_assert(kPageHead == 4);
// Bytes of one entry, and where its child and its record number start.
constexpr int nodEntryLen(int k) { return k + 2 * kNumberLen; }
constexpr int nodChildAt(int k) { return k; }
constexpr int nodRecnoAt(int k) { return k + kNumberLen; }
// The page length of an index whose stored keys are k bytes long.
constexpr int lioPageLen(int k) { return kNodeEntries * nodEntryLen(k) + 5; }
constexpr int kMaxPageLen = lioPageLen(kMaxStoredKey);  // 369
static_assert(kMaxPageLen == 369);
static_assert(lioPageLen(kMaxStoredKey) == kPageHead + kNodeEntries * nodEntryLen(kMaxStoredKey) + 1);

// ---- the catalog record ----
//
// Record 1 of every data file holds the definitions of the table's indexes
// (little-endian, signed); user records start at record 2:
//   offset   size  contents
//   0        2     n, the number of indexes (1..10)
//   2 + 6k   2     start offset of index k's key in a record (-1 ends early)
//   4 + 6k   2     key length (1..20)
//   6 + 6k   2     key type (bit 0x80: duplicate keys accepted)
//   2 + 6n   rest  zero
constexpr int kMaxIndexes = 10;
constexpr int32_t kCatalogRecord = 1;
constexpr int32_t kFirstUserRecord = 2;
namespace catalog {
constexpr int kCount = 0;     // 16-bit n
constexpr int kDefs = 2;      // first triple
constexpr int kDefSize = 6;   // one triple: offset, length, type
constexpr int kDefOffset = 0;
constexpr int kDefLength = 2;
constexpr int kDefType = 4;
static_assert(kDefOffset + 2 == kDefLength && kDefLength + 2 == kDefType &&
              kDefType + 2 == kDefSize);
static_assert(kDefs == kCount + 2);
// Bytes a catalog of n definitions takes.
constexpr int minSize(int n) { return kDefs + kDefSize * n; }
static_assert(minSize(6) == 38 && minSize(kMaxIndexes) == 62);
}  // namespace catalog

}  // namespace isam
