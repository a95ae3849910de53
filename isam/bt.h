// bt.h — the ISAM engine's main header, its database API. The engine
// (isam/) keeps tables of fixed-size records with B-tree indexes in files of
// its own format (format.h): the storage layer (lio.h) below, this API above.
//
// A database: a data file of fixed-size records plus one to ten B-tree index
// files, one per key.
//
// Files of a database named NAME: the data file NAME + btDataExt (".dt") and
// index file k NAME + btIndexExt (".nx") + k in decimal.
//
// Record 1 of the data file is the catalog record, which holds the key
// definitions (its layout is in format.h); user records start at record 2.
//
// Results: 1 success, 0 soft failure (nothing found, no current record,
// file missing, table full, key rejected), -1 hard failure; btOpen answers
// a handle 1..10, btSize a count, btCurrent a record number. After a failure
// btErrorText() gives "operation: detail".
//
// Typical use:
//   KeyDef keys[] = {{0, 16, 1 | 0x80}, {16, 4, 9}, {-1, 0, 0}};
//   btCreate("PEOPLE", 64, keys, 0);
//   int16_t db = btOpen("PEOPLE");
//   btAdd(db, record);
//   for (int32_t i = 0, n = btSize(db); i < n; ++i)
//     (i == 0 ? btStart : btNext)(db, record);   // records in index 0 order
//   btClose(db);
#pragma once

#include <cstdint>

#include "isam/format.h"

namespace isam {

constexpr int kMaxDatabases = 10;
constexpr int kKeyBufLen = kMaxStoredKey;  // bytes of a key buffer: the longest key

struct KeyDef {
  int16_t offset;  // negative ends a list
  int16_t length;
  int16_t type;
};

// Name settings, read only while a database is created or opened.
extern const char* btDataExt;
extern const char* btIndexExt;

int16_t btCreate(const char* name, int16_t datasize, const KeyDef* defs, int16_t dups);
int16_t btOpen(const char* name);
int16_t btClose(int16_t handle);
int16_t btSync(int16_t handle);
const char* btErrorText();

int16_t btAdd(int16_t handle, void* record);
int16_t btRead(int16_t handle, void* record);
int16_t btFind(int16_t handle, void* record);
int16_t btWrite(int16_t handle, const void* record);
int16_t btDelete(int16_t handle);
int32_t btCurrent(int16_t handle, void* buffer);
// The storage layer's file slot (isam/lio.h) of the database's data file,
// for a program that must keep record numbers: it takes a number with
// lioAlloc and gives it back with lioFree. -1 for a bad handle.
int16_t btDataFile(int16_t handle);

int16_t btStart(int16_t handle, void* buffer);
int16_t btEnd(int16_t handle, void* buffer);
int16_t btNext(int16_t handle, void* buffer);
int16_t btPrev(int16_t handle, void* buffer);
int16_t btLimit();
int16_t btSelect(int16_t handle, int16_t k);
int32_t btSize(int16_t handle);

}  // namespace isam
