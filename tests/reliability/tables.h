// tables.h — what a table's files must look like after an interruption and
// after a repair, read from the bytes on disk.
//
// Offsets of the 198-byte file header used here (little-endian):
//   6  16-bit slot length     10  16-bit modified mark
//   12 32-bit slots in use    20  32-bit deletion chain head
// A free slot starts with 0x1B 'd' 'e' 'l' 0x1B and a 32-bit link.
// Record 1 is the catalog: 16-bit index count, then per index the 16-bit
// key offset (negative ends the list), key length and key type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"

namespace reliability {

using Bytes = std::vector<uint8_t>;

// The four tables of a database: the data file's extension and the prefix
// of its index files.
struct TableFiles {
  const char* data;
  const char* prefix;
};
constexpr TableFiles kTableFiles[] = {{".dt", ".nx"}, {".not", ".nt"}, {".log", ".lo"}, {".rem", ".re"}};

// The slots of a data file as they lie on disk.
struct Snapshot {
  int slotLen = 0;
  std::vector<Bytes> slots;  // slot n at [n - 1]
  bool isFree(size_t i) const;
  int32_t recordsInUse() const;  // slots without the marker, catalog included
};

Snapshot snapshotOf(const std::string& dataFile);

// The modified mark of a file on disk; -1 when the header cannot be read.
int markOf(const std::string& file);

// Every file the run left with a slot write after its last clean header
// write must carry the mark, and lioOpen must refuse it. One line per
// problem.
void checkMarks(const Outcome& o, std::vector<std::string>& problems);

// A repaired data file (name with extension) and its index files (the data
// file's base name + prefix + index number): the mark is clear; every slot
// holds what `before` held, free slots on the chain apart; every free slot
// is on the chain once and the counters add up; every record is in every
// index, with its key, and nothing else is; every index passes the
// structural check. Answers the number of records of `before` that are not
// found whole (with all their keys) afterwards.
int32_t checkRepaired(const std::string& dataFile, const std::string& prefix,
                      const Snapshot& before, std::vector<std::string>& problems);

// A table whose data file and index files all carry a clean header must be
// complete: the counters and the chain of the data file add up, and every
// index holds exactly the keys of the records in use and passes the
// structural check. Answers false (and checks nothing) when some file of the
// table is marked or missing, or the data file has no catalog record. The
// index files are opened and closed: run it on a copy.
bool checkCleanTable(const std::string& dataFile, const std::string& prefix,
                     std::vector<std::string>& problems);

// checkCleanTable for every table (contacts, notes, letters & calls,
// reminders) of each database named, in directory `dir` (checked on a
// copy). Answers the number of tables found all clean and checked.
int checkCleanTables(const std::string& dir, const std::vector<const char*>& databases,
                     std::vector<std::string>& problems);

}  // namespace reliability
