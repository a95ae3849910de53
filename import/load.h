// load.h — the tables of an import checked and turned into records of the
// current generation, before anything is written.
//
// The columns are those dbexport writes (export/tables.h), by name
// and in any order; other columns are left alone. Every column is required
// but these: `sortName` (without the column every contact's is built from
// its `name1` and `name2` as the conversion builds it, both trimmed of
// trailing blanks; an empty cell is an empty key) and, after a date-time
// column X, `XRaw`: when present and not null it is the stamp itself, and
// the date column is not read (which is then empty, or, in exports made
// before XRaw, may hold the stamp in decimal).
//
// The contacts table must be there; a missing tickler, notes, letters_calls
// or reminders table is an empty one. Record numbers: the rows of a table
// become records 2, 3, ... in the order they come; `recno` (which may be
// empty) only names a row for the links. Links follow the renumbering: a
// note's, a letter's and a reminder's `contactRec` and a tickler row's
// `contact` must name a contact of the import (empty is "no contact", 0),
// a contact's `logLastRec` that names a letters & calls row follows that
// row (one that names none, 0 among them, is kept as it is). A record
// number twice in a table and a tickler slot twice for a contact are
// problems like a bad value.
//
// A row with a problem is rejected; so, in turn, is a row whose link names
// a rejected row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "import/readers.h"
#include "import/values.h"
#include "export/tables.h"

namespace dbimport {

struct Problem {
  int64_t place;  // 0: the file as a whole
  std::string column;
  std::string what;
};

// One table of the import.
struct Table {
  int kind = 0;            // dbexport's table kind (0..3), or kTickler
  std::string name;        // table name
  std::string file;        // where it was read (for the messages)
  bool found = false;
  bool fatal = false;      // the file cannot be read row by row (syntax, missing column)
  int size = 0;            // record (or tickler slot) bytes
  std::vector<uint8_t> recs;
  std::vector<int64_t> recno;   // -1: none
  std::vector<int64_t> link;    // old record number the row links to, 0: none
  std::vector<int64_t> link2;   // contacts: old letters & calls record of logLastRec; tickler: slot
  std::vector<int64_t> place;
  std::vector<uint8_t> bad;
  std::vector<Problem> problems;
  int64_t rejected = 0;
  int32_t count() const { return int32_t(place.size()); }
};

constexpr int kTickler = 4;
constexpr int kTables = 5;  // contacts, notes, letters_calls, reminders, tickler

struct Import {
  Format format = Format::csv;
  Table t[kTables];
};

// Reads every table from `from` (csv, jsonl: the path prefix of the files
// PREFIX-TABLE.EXT; sqlite: the database file). False with `why` when an
// input cannot be read at all. With `progress`, a line on standard error
// counts the rows read of a table every 16384 rows ("contacts 16384 rows
// read", ended by a carriage return; the last one by a line end).
bool loadImport(Format format, const std::string& from, const Encoder& enc, bool progress, Import& im,
                std::string& why);

// Checks the links, renumbers, and leaves in each table's records only the
// accepted rows, with their links set to the new numbers. Run after
// loadImport, whatever problems it found.
void settleImport(Import& im);

// Problems in all, and whether any makes the whole import fail even with
// --skip-bad.
int64_t problemCount(const Import& im);
bool anyFatal(const Import& im);

}  // namespace dbimport
