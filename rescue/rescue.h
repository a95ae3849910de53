// rescue.h — rescue/ is `dbrescue`: the records of a damaged database saved
// into a new one, when a table is too damaged for `dbmend` to repair it in
// place; not a byte of the damaged database changes.
//
//   dbrescue [-q] NAME [--out NEWNAME]
//
// Every table of NAME (contacts .dt, notes .not, letters & calls .log,
// reminders .rem) whose data file exists is read slot by slot through
// read-only file descriptors (isam/rofile.h): not a byte and not a time
// stamp of NAME's files changes. For each table that can be read, a new
// table is made under NEWNAME (default NAME-rescued) with btCreate and every
// record is saved into it, so the new table and all its indexes are sound:
//   - a table with an index that refuses duplicate keys, where the new
//     table may refuse a record, gets its records one by one with btAdd;
//   - a table whose every index accepts duplicates cannot refuse one: its
//     slots are written into the new data file in slot order, in blocks of
//     about a megabyte, one write each, then each index file is built alone
//     over the records (rescue/rescue_index.h). The data file carries the
//     modified mark on disk from its first record write until every index
//     is complete. Both ways give the same records, free slots and index
//     entries.
//
// The record size of a table, first that applies:
//   1. the data header's, when its size and slot length agree, the file
//      holds at least the catalog slot, and the catalog record agrees: if it
//      looks like one (count 1..10, keys of 1..20 bytes at offsets from 0),
//      every key lies inside that size and the record is zero from the key
//      definitions up to it;
//   2. the one the catalog record shows: of the header's size, the header's
//      slot length and the end of the zeros behind the key definitions
//      (which is where record 2 begins), the first with which the catalog
//      agrees, that does not reach past those zeros and that divides the
//      file's slots without a rest;
//   3. the record layout's, for the table's extension and the database's
//      generation (contacts 1825 or 1228, notes 259, letters & calls 54,
//      reminders 72).
// The generation: the header file NAME.hdr (format 13067 current, 12859
// previous); else the contacts record size from steps 1 and 2 (1825, 1228);
// else the current one.
//
// The keys, first that applies:
//   1. the catalog record's, when its count is 1..10 and every key (length
//      1..20, type not 6) lies inside the record;
//   2. for a table of the current generation, those of the record layouts,
//      when they fit the record;
//   3. for a table of the previous generation, those its index files show:
//      each index file's header gives the key length and type, and the
//      first entries with a non-zero key, matched against the bytes of the
//      records they name, give the offset (the lowest one that all match);
//   4. one index on the layout's first field.
// An index accepts duplicate keys unless the catalog type lacks bit 0x80
// and the original index file's header says it refuses them; where that
// cannot be told, duplicates are accepted, so no record is refused on a
// guess.
//
// Slots 2 to the end that carry neither the deletion marker nor only zero
// bytes are added in slot order, and each keeps its record number: the
// record of slot n is record n of the new table, since notes, letters &
// calls and reminders name their contact by its record number. The number
// of a slot not saved (free, zeros, refused) is held while the later
// records are added and then freed, lowest first, so those slots are free
// slots of the new table, on its deletion chain, the highest at its head.
// Two side files, made only when needed:
//   NEWNAME.partial  a last slot cut short, per entry the line
//                    "<data file> offset <offset> length <n>\n", then the n
//                    bytes as they are, then "\n";
//   NEWNAME.refused  a record the new table refused, per entry the line
//                    "<data file> slot <n> offset <offset> length <n>: <reason>\n",
//                    then the record's bytes, then "\n".
// The header file NAME.hdr, when there is one, is copied to NEWNAME.hdr.
//
// Exit status: 0 every record saved; 1 some went to a side file, a table
// could not be read or written, or the output exists; 2 usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/bt.h"
#include "isam/rofile.h"

namespace rescue {

// The largest record the storage layer's 16-bit sizes can describe.
constexpr int kMaxRecordSize = 32767;

enum class Generation { previous, current };

// One index of a new table: key offset, length, type (without bit 0x80) and
// whether it accepts duplicate keys.
struct Key {
  int16_t offset;
  int16_t length;
  int16_t type;
  bool dups;
};

enum class SizeSource { none, header, catalog, layout };
struct SizeChoice {
  int size = 0;
  SizeSource source = SizeSource::none;
};

enum class KeySource { catalog, layouts, indexFiles, firstField };
struct KeyChoice {
  std::vector<Key> keys;
  KeySource source = KeySource::firstField;
  std::vector<std::string> leftOut;  // index files that showed no key, and why
  // Original index files that exist but could not be read ("NAME.nt0: not a
  // regular file"): what they would have told (duplicates, keys) is not
  // known, so the table may not be saved as it was.
  std::vector<std::string> unreadable;
};

// The start of a data file: its length, its 198-byte header (zeros when the
// file is shorter) and the bytes from offset 198 on, at most
// kMaxRecordSize + 1 of them.
struct DataHead {
  int64_t fileSize = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> body;
};

// Steps 1 and 2 of the record size; source none when neither applies.
SizeChoice recordSizeFromFile(const DataHead& head);
// All three steps; layoutSize 0 when there is no layout to fall back on.
SizeChoice chooseRecordSize(const DataHead& head, int layoutSize);

// Step 1 of the keys: the catalog record's keys when it is sound and fits a
// record of `size` bytes; false otherwise. Duplicates as the type's bit 0x80
// says (the caller consults the index files).
bool catalogKeys(const DataHead& head, int size, std::vector<Key>& keys);

// One table of a database: its name in the report, extensions, the record
// sizes of its layout in the previous and the current generation (0: none),
// the layout's keys (current generation) and the layout's first field.
struct TableKind {
  const char* name;
  const char* dataExt;
  const char* indexExt;
  int oldSize;
  int newSize;
  const isam::KeyDef* layoutKeys;  // ends with a negative offset
  Key firstField;
};
extern const TableKind kTables[4];

// Duplicates of index k as the original index file's header tells them:
// the file `name` must hold a key of that length and type. A file that
// exists but cannot be read is named in `unreadable` with the cause, and
// duplicates are accepted.
bool indexAcceptsDups(const std::string& name, const Key& key, std::vector<std::string>& unreadable);

// Step 3 of the keys: what index files base + indexExt + 0, 1, ... show for
// records of `size` bytes in `data`, which has `slots` whole slots. An index
// file that shows no key is named in leftOut with the reason, one that
// exists but cannot be read in `unreadable`.
std::vector<Key> keysFromIndexFiles(const std::string& base, const char* indexExt,
                                    const isam::RoFile& data, int size, int32_t slots,
                                    std::vector<std::string>& leftOut, std::vector<std::string>& unreadable);

// All four steps.
KeyChoice chooseKeys(const std::string& base, const TableKind& kind, Generation gen,
                     const DataHead& head, const isam::RoFile& data, int size, int32_t slots);

// Texts of the report: "from the data header", "{0,4,4} {16,4,9 unique}".
const char* sizeSourceText(SizeSource s);
const char* keySourceText(KeySource s);
std::string keysText(const std::vector<Key>& keys);

// The whole program. Returns the exit status.
int dbrescueMain(int argc, const char* const* argv);

// How a table whose every index accepts duplicate keys, so that no record
// can be refused, is saved: its slots written in blocks, then each index
// built alone over the records (blocks, what the program does), or record
// by record with btAdd as a table with a unique index is (byRecord). Both
// leave the same records, free slots and index entries.
enum class SavePath { blocks, byRecord };
int dbrescueMain(int argc, const char* const* argv, SavePath path);

}  // namespace rescue
