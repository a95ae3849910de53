// repair.h — repair/ is `dbmend`, the repair tool: it mends the main data
// file and the notes data file of a database in place, one after the other
// (the check before any write, the deletion chain, the keys, the indexes).
//
// Before the first write to either, both data files are checked (see
// precheck.h): a table that could not be repaired all the way is refused
// with every file unchanged. Run over one data file (<database>.dt, then
// <database>.not):
//   1. open it with lioBadOpen, which accepts a file left with the modified
//      mark by a program that did not close it;
//   2. slots in use := (file size - 198) / slot length (a partial record at
//      the end is neither counted nor touched);
//   3. relink the deletion chain from the deletion markers alone, highest
//      free slot first, and subtract the free slots from slots in use;
//   4. delete, recreate and fill every index file named in the catalog
//      record, with a progress bar;
//   5. lioClose, which writes the corrected header with the mark cleared;
//   6. one line of what was found and done (repairSummary).
//
// The catalog record (record 1 of a data file, its layout in isam/format.h)
// names the indexes: a count of 1..10 is accepted, and a key type of 6 (a
// data file) never names an index.
//
// Index file k of a data file is its name with everything from the last '.'
// (never the first character) replaced by btIndexExt and k: CONTACT.dt
// gives CONTACT.nx0, CONTACT.nx1, ... with btIndexExt = ".nx". Index files
// are always made with duplicate keys accepted, so catalog key lengths above
// 17 are refused by the storage layer.
//
// Streams: banners, usage and the success line go to standard error; every
// message of a per-file run goes to standard output. Exit codes: 0 after
// success, a usage or extension error and a missing data file; 255 after
// every other failure. A failure ends the process at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "isam/catalog.h"
#include "repair/key_pass.h"
#include "repair/precheck.h"

namespace repair {

// Definition k of a catalog record of `len` bytes (zero-filled to at least
// 2 bytes): ok with `def` filled in; end when its start offset is -1 (the
// list ends there); tooShort when the record cannot hold it.
enum class DefRead { ok, end, tooShort };
DefRead catalogDef(const uint8_t* cat, int len, int k, isam::catalog::Def& def);

// Highest index count a catalog record may give: a database has at most
// 10 indexes.
constexpr int kMaxCatalogIndexes = 10;

// The passes read a data file in blocks of whole records of about this many
// bytes, one transfer per block (isam/slot_blocks.h).
constexpr size_t kBlockBytes = size_t(256) << 10;

// Record slots of the open data file, from the file size:
// (end offset - 198) / slot length. -1 when the size cannot be had (the seek
// fails, the slot length is below 1, or the count does not fit 32 bits).
int32_t countRecords(int16_t slot);

// Relinks the deletion chain of the open data file over slots 1 .. slots in
// use: every slot starting with the deletion marker is free and gets the
// number of the previous free slot as its link; the header's chain head
// becomes the highest free slot. Prints "Rebuilding deletion list". Returns
// the number of free slots, -1 on failure. The keys of the records in use
// go to `keys` when given.
int32_t rebuildDeletionList(int16_t slot, HeldKeys* keys = nullptr);

// One rebuilt index file and the keys it holds.
struct IndexKeys {
  std::string name;
  int32_t keys;
};

// Rebuilds every index listed in the catalog record of the open data file,
// with btIndexExt as the index-file prefix; each index file built is added
// to `built` when given. 0 on success, -1 after a failure whose message it
// printed; an implausible index count ends the process with exit code 255.
// `held` gives the keys when they were taken already (catalogSpans, along
// the deletion chain's walk).
int16_t rebuildIndexes(int16_t slot, std::vector<IndexKeys>* built = nullptr,
                       const HeldKeys* held = nullptr);

// The key spans of the indexes rebuildIndexes will build, from the catalog
// record of the open data file; none when it cannot be read or its count is
// implausible (rebuildIndexes then reports it).
std::vector<KeySpan> catalogSpans(int16_t slot);

// Deletes, creates and fills one index file from the records of the open
// data file; skipFirst leaves out the catalog record. The keys come from
// `held` when it holds them for a walk from record 2, else from a pass over
// the records. 0 or -1 (message printed). The keys in the new index go to
// `keysWritten` when given.
int16_t buildIndex(int16_t slot, const std::string& name, int16_t start, int16_t keyLen,
                   int16_t type, int16_t skipFirst, const HeldColumn* held = nullptr,
                   int32_t* keysWritten = nullptr);

// Name of index file k of a data file: the data file's name with everything
// from its last '.' (searched back to the second character) replaced by ext
// and k ("%s%d"). Empty when the name has no such '.'.
std::string indexFileName(const std::string& dataName, const char* ext, int k);

// The per-file run over one data file: the check before the first write
// (unless `checked` gives its result), the passes, the closing header write
// and the summary line. Returns 0 when the file has been repaired and
// closed; on any failure prints its message and ends the process (exit
// code 0 for a missing file, else 255).
int16_t repairFile(const std::string& name, const TablePlan* checked = nullptr);

// The line that tells what a run found and did, without its line end:
//   CONTACT.dt: 288 records in use, 12 free slots relinked[, a partial record
//   of 10 bytes at the end left as it is]; keys written: CONTACT.nx0 288, ...
// `records` leaves out the catalog record.
std::string repairSummary(const std::string& name, int32_t records, int32_t freeSlots,
                          int32_t partialBytes, const std::vector<IndexKeys>& built);

// The extension of a database argument: from the first '.' of its last path
// part (after the last '/') to the end; empty when that part has no '.'.
std::string argumentExtension(const std::string& argument);

// The name a run works with: `database` itself, or, when its file names
// would not fit the 64 characters a header holds, its last part after the
// process has changed to its folder (the files are then named as the
// folder sees them). Unchanged when there is no folder part or the folder
// cannot be entered; the check refuses the long name then.
std::string workingName(const std::string& database);

// Writes the usage text, "Usage: dbmend <database>\n" and
// "Example: DBMEND CONTACT\n", to out (standard output flushed first).
void writeUsage(std::FILE* out);

// The whole program: argument checks, the check of both tables, the main
// run, the notes run and the success line. Returns the exit code (failures
// of a run end the process).
int dbmend(int argc, const char* const* argv);

// Ends the process after a failure of a run (exit code 255); standard output
// is flushed by the exit. The notes table's repair running side by side is
// let finish first, so that its table is not left halfway.
[[noreturn]] void fail();

}  // namespace repair
