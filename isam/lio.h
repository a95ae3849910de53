// lio.h — the storage layer: file table, file headers, record slots, index
// pages and the B-tree operations on index files.
//
// Every file of the store is a 198-byte header followed by slots of
// `slot length` bytes, numbered from 1: slot n starts at
// 198 + (n - 1) * slot_length. In a data file a slot is a record, in an
// index file a B-tree page.
//
// The header (all integers little-endian, signed unless stated):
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
//
// While a file is open its header lives in a slot of the process-wide file
// table (30 slots); the slot number is the handle of every operation below.
// Results: -1 on failure (0 for lioRead/lioWrite, which answer the slot
// length on success). Nothing here prints, except the two fatal messages of
// the page stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

constexpr int kHeaderSize = 198;
constexpr int kMaxFiles = 30;
constexpr int kMaxNameLen = 64;   // characters of a file name, without terminator
constexpr int kMaxDepth = 10;     // pages on the cursor path
constexpr int kMaxStoredKey = 20; // bytes of a stored key (current-key field holds 21)
// The page length of an index whose stored keys are k bytes long.
constexpr int lioPageLen(int k) { return 14 * (k + 6) + 5; }
constexpr int kMaxPageLen = lioPageLen(kMaxStoredKey);  // 369
constexpr int16_t kDataType = 6;
constexpr int16_t kFormatNumber = 7;  // the header's format field of every file of the store
constexpr int32_t kMaxSlotNumber = 16777215;  // 3-byte numbers of index pages

// Offsets of the header fields in the 198 bytes on disk.
namespace hdr {
constexpr int kSize = 0;
constexpr int kType = 2;
constexpr int kFormat = 4;
constexpr int kSlotLen = 6;
constexpr int kDescriptor = 8;
constexpr int kModified = 10;
constexpr int kInUse = 12;
constexpr int kKeyCount = 16;
constexpr int kChainHead = 20;
constexpr int kRoot = 24;
constexpr int kDepth = 28;
constexpr int kPath = 30;
constexpr int kCurKey = 70;
constexpr int kDups = 91;
constexpr int kSequence = 93;
constexpr int kName = 97;
constexpr int kReserved1 = 162;
constexpr int kOpenCount = 194;
constexpr int kReserved2 = 196;
static_assert(kPath + kMaxDepth * 4 == kCurKey);
static_assert(kCurKey + 21 == kDups);
static_assert(kName + kMaxNameLen + 1 == kReserved1);
static_assert(kReserved1 + 32 == kOpenCount);
static_assert(kReserved2 + 2 == kHeaderSize);
}  // namespace hdr

// The header of an open file, field by field. encodeHeader/decodeHeader are
// the only translation to and from the 198 bytes on disk.
struct FILEHDR {
  int16_t size;
  int16_t type;
  int16_t format;
  int16_t slotLen;
  uint16_t descriptor;
  int16_t modified;
  int32_t inUse;
  int32_t keyCount;
  int32_t chainHead;
  int32_t root;
  int16_t depth;
  int32_t path[kMaxDepth];
  uint8_t curKey[21];
  int16_t dups;
  int32_t sequence;
  char name[kMaxNameLen + 1];
  uint8_t reserved1[32];
  uint16_t openCount;
  uint8_t reserved2[2];
};

void encodeHeader(const FILEHDR& h, uint8_t* out);  // out: 198 bytes
void decodeHeader(const uint8_t* in, FILEHDR& h);

// ---- file table and headers ----
void lioInit();
// Creates the file, commits it and then its folder, so that it is on the
// disk under its name when the call answers 0.
int16_t lioCreate(const char* name, int16_t size, int16_t type, int16_t dups);
// lioCreate for a caller that creates several files in one folder: the file
// is committed, its name is not; the caller commits the folder
// (lioSyncFolder) before anything counts on the names.
int16_t lioCreateFile(const char* name, int16_t size, int16_t type, int16_t dups);
// A file to be filled before anything counts on it (an index that is being
// rebuilt while its data file carries the mark): created with the modified
// mark in its header and not committed; it is opened with lioBadOpen, and
// its clean close commits it. Its folder is the caller's to commit.
int16_t lioCreateMarked(const char* name, int16_t size, int16_t type, int16_t dups);
int16_t lioOpen(const char* name);
int16_t lioBadOpen(const char* name);
int16_t lioReadHeader(int16_t slot);
int16_t lioWriteHeader(int16_t slot);
int16_t lioMarkModified(int16_t slot);
int16_t lioFlush(int16_t slot);
int16_t lioClose(int16_t slot);
// Gives up the slot without writing anything: the file stays on disk as it
// is (marked when a slot was written since its last clean header), its
// cached pages and records are forgotten, its descriptor is closed.
void lioRelease(int16_t slot);
FILEHDR* lioHeaderOf(int16_t slot);

// A file fails when a write or commit of it fails, or when an operation
// that had changed it could not finish (the B-tree operations and the
// database API call lioSetFailed then). A failed file is written no more:
// every later header write puts its header on disk with the modified mark
// and answers -1, and so do its flush and its close. The close gives up the
// slot all the same. Another file's flush or close never fails with it.
void lioSetFailed(int16_t slot);
bool lioFailed(int16_t slot);

// For a forked process that must write only the files it opens itself:
// forgets every cached page and record block without writing any.
void lioDropCaches();

// For a forked process that builds one index from now on: lioDropCaches,
// and the page cache's images are sized to that index's page length rather
// than to the longest page (page_cache.h), so that it takes the memory of
// the pages it holds.
void lioDropCachesForOneIndex();
int32_t lioCount(int16_t slot);
int16_t lioEmpty(int16_t slot);
int16_t lioRecSize(int16_t slot);
int16_t lioKeyLen(int16_t slot);
int16_t lioDups(int16_t slot);
int fileExists(const char* name);
// Commits the folder that holds the file `name` (the part before its last
// '/', the current folder when there is none), so that a file created,
// removed or renamed there is on the disk under its name: 0, or -1 when the
// folder cannot be opened or committed.
int16_t lioSyncFolder(const char* name);

// ---- record slots and the deletion chain ----
//
// A free slot:
//   offset  size  contents
//   0       5     marker 0x1B 'd' 'e' 'l' 0x1B
//   5       4     number of the slot freed before it (little-endian), 0 ends
//   9       rest  zero
// The chain is last-in, first-out; its head lives in the file header.
constexpr uint8_t kDeletionMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
constexpr int kFreeLinkOffset = int(sizeof kDeletionMarker);  // the link behind the marker
constexpr int kFreeSlotBytes = kFreeLinkOffset + 4;            // marker and link
static_assert(kFreeLinkOffset == 5 && kFreeSlotBytes == 9);
bool isDeletionMarker(const uint8_t* slot);  // first five bytes are the marker

int32_t lioAlloc(int16_t slot);
int16_t lioFree(int16_t slot, int32_t n);
int lioRead(int16_t slot, int32_t n, void* buf);         // slot length, or 0
int lioWrite(int16_t slot, int32_t n, const void* buf);  // slot length, or 0
// Writes `count` adjacent slots from slot `first` on in one transfer, the
// mark first as lioWrite does: count, or 0 when not all of them were written.
int32_t lioWriteSlots(int16_t slot, int32_t first, int32_t count, const void* buf);
// Reads up to `count` adjacent slots from slot `first` on in one transfer:
// the number of whole slots read (fewer at the end of the file), -1 when the
// read fails. Slots already written through the cache of an index may be
// newer in the cache than on disk; this reads the disk.
int32_t lioReadSlots(int16_t slot, int32_t first, int32_t count, void* buf);
// Bytes of the open file on disk, header included; -1 when not known.
int64_t lioFileSize(int16_t slot);

// Set by every lioAlloc; cleared and tested by the B-tree insertion.
extern int16_t lioPageAllocated;

// ---- index pages ----
uint8_t* lioGetPage(int16_t slot, int32_t page);
uint8_t* lioPutPage(int16_t slot, int32_t page);
int16_t lioFlushPages();
void lioPut3(uint32_t v, uint8_t* dst);
uint32_t lioGet3(const uint8_t* src);

// ---- B-tree operations on an index file ----
// Keys are stored keys (the header's size field bytes); `out` buffers receive
// the caller's part of a key (lioKeyLen bytes, at least 20 bytes of room).
int16_t lioKeyCmp(int16_t len, const void* a, const void* b, int16_t type);
int32_t lioSearch(int16_t slot, const void* key, int32_t recno);
int32_t lioInsert(int16_t slot, const void* key, int32_t recno);
// lioInsert for a caller that fills an index key after key and places no
// cursor in between (dbmend's index builds): after a split the cursor is not
// searched again, so it is left where the insertion put it. Every page,
// counter and suffix is as lioInsert leaves them; the last key of such a run
// goes through lioInsert, so that the cursor written with the header is too.
int32_t lioInsertKey(int16_t slot, const void* key, int32_t recno);
// For an empty index about to be filled (dbmend's index builds): its pages
// are held in memory by page number until its header is written, then
// written in one transfer (page_cache.h). False when they cannot be; the
// cache holds them then. The bytes of the file are the same either way.
bool lioHoldWhole(int16_t slot);
// Fills an empty index with duplicates allowed with `count` keys, key i's
// caller's part at keys + i * width and its record number recnos[i]: every
// page, counter and suffix as lioInsertKey of keys 0..count-2 and lioInsert
// of the last leave them, cursor included. count, or -1: with nothing
// changed when the index, its key type or a record number does not allow it
// or the memory cannot be had (the keys then go in one at a time), with the
// file failed when a page cannot be had.
int32_t lioFillIndex(int16_t slot, const uint8_t* keys, size_t width, const int32_t* recnos, int32_t count);
int32_t lioFind(int16_t slot, const void* key);
int32_t lioSeek(int16_t slot, const void* key, void* out);
int32_t lioFirst(int16_t slot, void* out);
int32_t lioLast(int16_t slot, void* out);
int32_t lioNext(int16_t slot, void* out);
int32_t lioPrev(int16_t slot, void* out);
int32_t lioFindRec(int16_t slot, const void* key, int32_t recno);
int32_t lioDelete(int16_t slot, const void* key);  // key null: the entry under the cursor

}  // namespace isam
