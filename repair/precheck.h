// precheck.h — what dbmend checks before it writes a byte of a database.
//
// A repair relinks the deletion chain in the data file, then deletes each
// index file and makes it anew from the records. A table that cannot go
// all the way would be left worse than it was found, so each data file is
// checked first, with nothing written:
//   - it exists (a missing file is left to the run, which says so), is a
//     regular file, opens for reading and writing, and holds a whole header
//     under a name of at most 64 characters;
//   - its header: type 6, format number 7, slot length equal to the record
//     length and room in a slot for the deletion marker and its link, and a
//     slot count that record numbers can name;
//   - its catalog record (record 1): index count 1..10, as many definitions
//     as the count inside the record (an offset of -1 before the count would
//     leave index files unbuilt that the database API opens), each key inside a record, a
//     key type other than 6 and not negative, and a key length of at most 17
//     (index files are made to accept duplicate keys, which adds 3 bytes);
//   - every index file it will make: a name of at most 64 characters, no
//     directory in its place (any other file can be deleted), and a folder
//     that lets a file be created and removed (tried with a scratch file of
//     its own).
//
// A refused table gets the message the failing pass would have written
// (where it has one), then a line naming the file and the cause, then
// "No file was changed."; the caller ends the process.
#pragma once

#include <cstdint>
#include <string>

namespace repair {

// What the check found out about a data file that can be repaired.
struct TablePlan {
  int32_t slots = 0;         // whole record slots
  int32_t partialBytes = 0;  // bytes of a cut record after the last slot
};

enum class Precheck { ok, missing, refused };

// Checks the data file `name`, whose index files carry the prefix
// `indexExt`. ok: `plan` is filled in. missing: no file of that name exists
// (nothing printed). refused: the messages are printed on standard output.
Precheck precheckTable(const std::string& name, const char* indexExt, TablePlan& plan);

// True when a key definition fits a record of `recLen` bytes and names an
// index type: the start inside the record, the key of at least one byte
// inside it too, the type not 6 (a data file) nor negative. Otherwise
// prints the message of the first rule broken and returns false.
bool keyDefFits(int recLen, int16_t start, int16_t keyLen, int16_t type);

// The same rules without a message: the format of the message of the first
// rule broken (its one %d takes the start, the key length or the type), or
// null when the definition fits.
const char* keyDefFault(int recLen, int16_t start, int16_t keyLen, int16_t type, int* value);

}  // namespace repair
