// dbcheck.h — check/ is `dbcheck`: a read-only check of a whole database
// that lists what is wrong, file by file, and says which program cures it
// (dbmend, dbrescue, or a backup).
//
// A database NAME is up to four tables in the current directory, each a data
// file and one index file per key named by the data file's catalog record:
//
//   table            data file    index file k
//   contacts         NAME.dt      NAME.nx<k>
//   notes            NAME.not     NAME.nt<k>
//   letters & calls  NAME.log     NAME.lo<k>
//   reminders        NAME.rem     NAME.re<k>
//
// For every table whose data file exists the check looks at:
//   - the data file's header: format number 7, type 6, slot length equal to
//     the record length, the modified mark (set: "not closed cleanly"); the
//     slot count from the file size and a partial record at its end (a
//     warning only: the next record added past the end takes its place);
//   - the deletion chain from its head: links in range, every member marked,
//     no cycle; slots in use + chain length = slots in the file; marked slots
//     that are not on the chain;
//   - the catalog record (record 1): index count 1..10, every key inside the
//     record, key length 1..20, a key type other than 6; in the contacts and
//     notes tables a key longer than 17 bytes is a warning: dbmend, which
//     makes every index with duplicate keys, cannot rebuild it;
//   - each index file: its header against the catalog, the B-tree structure
//     (isam/check.h), the key count, pages in use + the free page chain;
//   - the cross-check: every record in use has exactly one entry with its key
//     in each index, and no entry names a free slot, record 1 or a slot past
//     the end;
//   - the links to contacts: each note, letters & calls record and reminder
//     names its contact by record number. In a converted database (the
//     temporary name "{x}{x}xx", or contact records of the current
//     generation's 1825 bytes) a link that names no live contact record is a
//     problem; with contact records of the previous generation (1228 bytes)
//     such records are normal and only counted. Tables whose record size is
//     not their layout's, and databases with contacts of any other size, are
//     not linked.
//
// Nothing is ever written: every file is opened read-only. Files whose
// modified mark is set are checked like any other.
//
// Memory: fixed buffers, two bits per slot of the data file (and, inside the
// tree check, one bit per page of the index being walked), up to 64 MiB for
// the key bytes of the records and as much for the image of the index file
// being walked. Time:
// one sequential pass over the data file in large reads, which keeps the
// deletion markers and, while they fit, the keys of every index; then one
// walk per index over its file read in large reads, with one small read of
// the record behind each entry only for the keys that did not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dbcheck {

constexpr int kProblemLines = 100;  // problems listed per file; the rest are counted

// One table of a database: its name in messages, data-file extension,
// index-file prefix, and whether `dbmend` repairs it.
struct TableKind {
  const char* name;
  const char* dataExt;
  const char* indexExt;
  bool mendable;
};
extern const TableKind kTables[4];

// The problems of one file: how many were found and how many listed.
struct FileProblems {
  std::string file;
  int64_t found = 0;
  int64_t listed = 0;
  size_t end = 0;  // Report::problems index just past the file's last listed line
};

struct Report {
  std::string database;
  int tablesFound = 0;                 // tables whose data file exists
  std::vector<std::string> summary;    // one line per table and per index
  std::vector<std::string> problems;   // the first kProblemLines problems of each file
  int64_t problemCount = 0;            // all problems found
  int64_t tableProblems[4] = {};       // problems per table, in kTables order
  // Problems `dbmend` leaves as they are (a data file's header fields, the
  // catalog record, an unreadable data file, a link to no contact), per table.
  int64_t tableBeyondMend[4] = {};
  std::vector<FileProblems> files;     // every file with a problem, in the order found
  std::vector<std::string> warnings;   // findings that need nothing done
  // Of tableBeyondMend: problems of the data file's header or catalog record,
  // on which dbmend refuses to work.
  int64_t tableRescue[4] = {};
  // A key longer than dbmend can rebuild (17 bytes), or slots too short
  // for a free slot's marker and link: dbmend refuses the table.
  bool tableMendRefused[4] = {};
  // dbmend would refuse the table before its first write (its data file's
  // header or catalog record, a key or slot it cannot rebuild, a data file
  // it cannot open, a directory where an index file should be): it then
  // mends neither table of the database.
  bool tableStopsMend[4] = {};
  // Slots too short for a free slot's marker and link (9 bytes): neither
  // dbmend nor dbrescue can keep a free slot in the table.
  bool tableShortSlots[4] = {};
  // The table has no data file (beside index files of its own, or none).
  bool dataMissing[4] = {};
  // The data file, or its folder, that dbmend would write is not writable
  // for this user (empty when it is).
  std::string cannotWrite[4];
  // Records whose contact is not a live contact record (notes, letters &
  // calls, reminders); problems in a converted database, only counted in one
  // of the previous generation.
  int64_t tableOrphans[4] = {};
  // A file that a program changing the database holds (isam/lock.h): the
  // check stops there, and nothing it found counts.
  std::string inUse;
};

// Checks every table of the database `name` (a name without extension).
Report checkDatabase(const std::string& name);

// Writes the summary lines, the problem lines (at most kProblemLines of each
// file, then "... and N more of FILE"), the warnings and the verdict line.
void printReport(const Report& report, std::FILE* out);

// The verdict line without its line end: the problem count (or "no problems
// found" with the number of warnings), then per table what to do: "run
// dbmend" for the contacts and notes tables when it cures every one of their
// problems; "restore from a backup, or save the records with dbrescue" for a
// table with a damaged data header or catalog record, and for a contacts or
// notes table with a key longer than 17 bytes (dbmend refuses both);
// "restore from a backup or convert again" otherwise. Every command named
// works as printed on that database: where dbmend would refuse the whole
// database (the other table stops it, the contacts data file is missing, the
// name is too long for its files) the line says what to do first, and a
// command that needs a name without its folder is given as
// "cd DIR && dbrescue NAME".
std::string verdict(const Report& report);

// 0 no problems, 1 problems found, 2 no data file of the database exists or
// a file of it is in use by another program.
int exitStatus(const Report& report);

// Test-only: the memory for held keys and index images (64 MiB until set);
// 0 reads every record and page where it is needed.
void setHeldBudget(size_t bytes);

}  // namespace dbcheck
