// rescue_index.h — the indexes of a rescued table, built after its records:
// each index file on its own, over the records of the data file in record
// order, as a table whose every index accepts duplicate keys gets them when
// its records are added one by one.
//
// The data file holds the table's records as they will stay: the catalog in
// slot 1, records and free slots (deletion marker) from slot 2 on, its slots
// in use counted in its header. It carries the modified mark on disk before
// the first index file is replaced and keeps it: the caller writes its clean
// header once every index file is complete, so that a run stopped in between
// leaves a table the database API refuses, never a clean one with a missing
// or partial index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/index_build.h"

namespace rescue {

// One index file of the table (named as the database API names it: NAME +
// index extension + k) and its key: the field at `start` of `length` bytes
// (1..17, room for the 3-byte sequence suffix of duplicate keys) of type
// `type` (without bit 0x80). It is what repair's index builder takes.
using IndexFile = repair::IndexJob;

// Builds every index file of `indexes`, each made anew (an existing file of
// the name is replaced), accepting duplicates, with one entry per record of
// the open data file `dataSlot` (a storage-layer slot, see isam/lio.h),
// in record order. True when every file is complete with its clean header;
// false with `why` naming the file and the cause. The data file is only read
// (its mark is put on disk first if it lacks it) and stays open.
bool buildRescuedIndexes(int16_t dataSlot, const std::vector<IndexFile>& indexes, std::string& why);

}  // namespace rescue
