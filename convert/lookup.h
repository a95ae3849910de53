// lookup.h — the lookup table: which new contact record number each old
// contact record number became. The contacts stage fills and saves it; the
// notes and letters & calls stages load it and renumber their links.
//
// Lookup file "{x}{x}xx.xxx" (little-endian, no signature):
//   offset  width      contents
//   0       2          count of entries, unsigned
//   2       8 x count  entries in transfer order: oldRec (4), newRec (4)
// The file is written without truncation: bytes of an earlier, longer file
// behind 2 + 8 x count stay and are never read.
//
// The table is one allocation of count x 8 bytes, so it holds 1 to 8190
// entries (the old allocator's limit of 65,524 bytes in one block); any other
// count is refused as a lack of memory.
//
// Both numbers of an entry are record numbers of contacts, 2 or more
// (record 1 of a data file is its catalog record). The table never takes an
// entry with a number below 2, and a lookup file holding one, or a new
// number beyond the slots of the new contact data file, is refused: such an
// entry would tie notes and letters & calls to no contact, or to the wrong
// one. The stages that load the file also refuse one whose entries are not
// one per converted contact: an old number in two entries, a new number in
// two entries or naming a free slot, or a count other than the contacts of
// "{x}{x}xx.dt" (a cut count, or a file from another run).
#pragma once

#include <cstdint>

namespace convert {

struct LookupEntry {
  int32_t oldRec;  // record number in the old contact data file
  int32_t newRec;  // record number of the same contact in the new one
};
constexpr int kLookupEntrySize = 8;       // bytes of an entry in the file
constexpr int kLookupCountSize = 2;       // bytes of the count in the file
constexpr int32_t kMaxLookupEntries = 8190;

// The table and the number of entries in use. lkpTable is null until
// lkpAllocate or lkpLoad; it is never freed before the process ends.
extern LookupEntry* lkpTable;
extern uint16_t lkpCount;

// Allocates the table for `entries` entries and sets lkpCount to 0. False
// for a count outside 1 to 8190 or when the allocation fails.
bool lkpAllocate(int32_t entries);
// The smallest record number of a contact.
constexpr int32_t kFirstContactRec = 2;

// Appends an entry; false when the table is full or a number is below 2.
bool lkpAppend(int32_t oldRec, int32_t newRec);

// The newRec of the first entry whose oldRec equals oldRec; 0 if none, and
// 0 for an oldRec below 2 (and for a newRec below 2). The answer comes from a
// hash index kept beside the table, which takes in the entries appended
// since the last call before it looks, so a lookup costs no scan of the
// table. Entries are added through lkpAppend and lkpReadFile only: an entry
// rewritten in place after a lookup has seen it may not be found by its new
// number.
int32_t lkpFind(int32_t oldRec);

// Results of the file operations behind lkpSave and lkpLoad.
enum class LkpStatus { ok, cannotOpen, cannotWrite, cannotRead, noMemory, badEntry, empty, notConverted };

// Why the last lkpReadFile or lkpCheckConverted refused the file: a text
// naming the file, without a line end; empty after success.
const char* lkpFault();

// The highest record number the new contact data file "{x}{x}xx.dt" has a
// slot for (from its size); the largest int32_t when it cannot be measured
// (the stage that opens the table then finds it missing).
int32_t newContactSlots();

// Writes the count and the entries to the file from offset 0, creating the
// file if needed and keeping the length of a longer one.
LkpStatus lkpWriteFile(const char* path);
// Reads the count, allocates the table and reads every entry. An empty file
// is empty; a file cut inside its count or holding fewer entries than its
// count announces is cannotRead, one with a number below 2, a newRec above
// maxNewRec or an oldRec in two entries is badEntry; one that cannot be
// opened (missing, not a regular file, in use by another program) is
// cannotOpen; the table is then empty (lkpCount 0) and lkpFault says why.
LkpStatus lkpReadFile(const char* path, int32_t maxNewRec);

// Checks the loaded table against the new contact data file `contacts`:
// one entry per contact in use (its slots in use less the catalog record),
// each new number in one entry only and naming a slot that is not free.
// ok when it holds, or when the file cannot be read (the stage that opens
// the table reports that); otherwise notConverted, with the table emptied.
LkpStatus lkpCheckConverted(const char* contacts);

// lkpWriteFile("{x}{x}xx.xxx"). Failures end the process with exit code 1:
// "ERROR: cannot open temporary log file to write\n" or
// "ERROR: cannot write temporary log file\n" on the standard output stream.
void lkpSave();
// lkpReadFile("{x}{x}xx.xxx", newContactSlots()), then lkpCheckConverted
// ("{x}{x}xx.dt"). Failures end the process with exit code 1:
// "ERROR: cannot open temporary log file to read\n" (standard output),
// "Not enough memory to convert.\n" + "Try splitting up the database\n"
// (a count of 0 or above 8190), or "Can't read lookup file\n" followed by
// the line of lkpFault (an empty or cut file, a read error, a refused
// entry, entries that are not one per converted contact; standard error).
void lkpLoad();

// The contacts stage's message for a table it cannot have (standard error):
// "ERROR: Not enough memory to convert.\n", "Try splitting up the database\n".
// The first stage gives it too, for an old database with too many contacts.
void lkpReportNoMemory();

}  // namespace convert
