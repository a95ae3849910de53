// bt_internal.h — internal operations of the database API, shared by the
// catalog, the record operations and the navigation. Not for programs.
//
// An open database is one entry of the process-wide table `fsys`; its handle
// is the entry's position plus one (1..10).
#pragma once

#include <cstdint>

#include "isam/bt.h"
#include "isam/catalog.h"

namespace isam {

constexpr int kErrorTextLen = 80;  // error text and detail scratch, terminator included

struct KeyPlace {
  int16_t offset;
  int16_t length;
};

struct FsysEntry {
  uint8_t inUse;
  int16_t data;                   // file slot of the data file
  int16_t index[kMaxIndexes];     // file slots of index files 0..n-1
  int16_t curIndex;               // index used by positioning and key operations
  int16_t nIndex;                 // n, from the catalog record
  KeyPlace place[kMaxIndexes];    // from the catalog record
  int16_t type[kMaxIndexes];      // from the catalog record
  uint8_t* record;                // owned, one data record: the current record
  int32_t current;                // current record number, 0 = none
};

// The table of open databases.
extern FsysEntry fsys[kMaxDatabases];

// ---- error state ----
// Stores the operation name and empties the error text.
void btBegin(const char* op);
// Stores the operation name and keeps the error text (btSync, btSize).
void btSetOperation(const char* op);
// Formats the detail, composes "operation: detail" (cut at 80 bytes) and
// returns code.
int16_t btFail(int16_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// p = handle - 1. 1 valid; 0 invalid, with the error text set.
int16_t btCheckHandle(int p);

// ---- record operations ----
// Fills the key buffer (20 bytes, zero-padded) with index k's key taken from
// record; 0 (no key made) when k is not below the index count.
int16_t btMakeKey(const FsysEntry& e, int k, const void* record);
const uint8_t* btKeyBuffer();
// Fills the update order: indexes refusing duplicates, then the others, the
// current index last. Answers the number of entries (n).
int btUpdateOrder(const FsysEntry& e);
const uint8_t* btUpdateList();
int16_t btReposition(int16_t handle, int32_t r);
int32_t btFindEntry(int16_t handle, int k, const void* key, int32_t r);
void btClearCurrent(FsysEntry& e);

// ---- navigation ----
int16_t btLoad(FsysEntry& e, int32_t r, void* buffer);

}  // namespace isam
