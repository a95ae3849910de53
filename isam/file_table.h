// file_table.h — the storage layer's file table: the header of an open file
// (FILEHDR) and its codec, and the calls that create, open, flush and close
// files, read their header's fields and keep their failures.
//
// While a file is open its header lives in a slot of the process-wide file
// table (30 slots); the slot number is the handle of every operation of the
// storage layer.
#pragma once

#include <cstdint>

#include "isam/format.h"

namespace isam {

constexpr int kMaxFiles = 30;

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
  uint8_t curKey[kCurKeyLen];
  int16_t dups;
  int32_t sequence;
  char name[kMaxNameLen + 1];
  uint8_t reserved1[kReserved1Len];
  uint16_t openCount;
  uint8_t reserved2[kReserved2Len];
};

void encodeHeader(const FILEHDR& h, uint8_t* out);  // out: 198 bytes
void decodeHeader(const uint8_t* in, FILEHDR& h);

// ---- the table ----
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

}  // namespace isam
