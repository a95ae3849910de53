// write.h — the output files of an export: CSV, JSON Lines or one
// SQLite database.
//
//   csv     DIR/BASE-TABLE.csv per table: RFC 4180, a header row of the
//           column names, CRLF line ends; a field that holds a comma, a
//           double quote, CR or LF is quoted (quotes doubled); an empty
//           value is an empty field
//   jsonl   DIR/BASE-TABLE.jsonl per table: one JSON object per line, the
//           columns in order; an empty date or link is null
//   sqlite  one database file: one table per table, INTEGER and TEXT
//           columns, recno as INTEGER PRIMARY KEY, links to contacts as
//           REFERENCES "contacts", an index per key of the ISAM table
//
// Every file is written under a temporary name in its directory
// ("FINAL.XXXXXX.part", made exclusively), synced and checked (it holds
// every byte written), and put in place only when every table is complete.
// A final name that is a directory is refused before anything is replaced.
// The CSV or JSON Lines files are replaced as a set: each previous file
// first gets a second name ("FINAL.prev"), the folder is synced, every new
// file is renamed over its final name, the folder is synced, and only then
// do the second names go (and the folder is synced again). A failure on
// the way renames the previous files back (and removes a new file that had
// none), so the folder holds the previous set or the new one, never a mix.
// SIGINT, SIGTERM and SIGHUP wait until the set is whole. SQL goes only
// through prepared statements with bound values; identifiers are quoted.
// The rows of an SQLite export are added in one transaction, the indexes
// are made after the rows, and PRAGMA integrity_check must answer "ok"
// before the file is renamed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/values.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dbexport {

enum class Format { csv, jsonl, sqlite };

struct OutColumn {
  std::string name;
  bool integer;             // INTEGER, else TEXT
  bool referencesContacts;  // REFERENCES "contacts"
};

struct OutIndex {
  std::string name;
  std::vector<std::string> columns;
  std::vector<bool> nocase;
};

struct OutTable {
  std::string name;
  std::vector<OutColumn> columns;
  std::vector<std::string> primaryKey;  // column names
  std::vector<OutIndex> indexes;
  // Written while the table is open.
  std::string finalPath;
  std::string tempPath;
  int fd = -1;
  std::vector<char> buf;
  size_t used = 0;
  int64_t written = 0;  // bytes written to the file so far
  std::vector<std::string> jsonKeys;  // "\"name\":" per column
  sqlite3_stmt* insert = nullptr;
  int64_t rows = 0;
};

struct Output {
  Format format = Format::csv;
  std::string finalPath;  // the SQLite file
  std::string tempPath;
  int fd = -1;
  sqlite3* db = nullptr;
};

// SQLite: makes the temporary database and begins the transaction.
bool openOutput(Output& out, std::string& why);
// Creates the table's file (csv, jsonl) or its SQL table and insert statement.
bool beginTable(Output& out, OutTable& t, std::string& why);
bool writeRow(Output& out, OutTable& t, const Row& r, std::string& why);
// Completes the table's file (kept under its temporary name), or makes the
// SQL table's indexes.
bool endTable(Output& out, OutTable& t, std::string& why);
// Commits, checks and renames everything to its final name.
bool finishOutput(Output& out, std::vector<OutTable>& tables, std::string& why);
// Removes every temporary file after a failure.
void abandonOutput(Output& out, std::vector<OutTable>& tables);

// False with `why` ("PATH: is a directory") when an output cannot take the
// name `final`.
bool checkFinalPath(const std::string& final, std::string& why);

// Test seam: called before each step of putting the outputs in place (a
// second name for a previous file, a rename, a removal, a folder sync) with
// its running number from 1; true makes that step fail (EIO). Null: none.
using PlaceHook = bool (*)(int step);
void setPlaceHook(PlaceHook hook);

// A fresh file "FINAL.XXXXXX.part" beside `final`, with the mode a new file
// gets under the umask; -1 with `why` on failure.
int makeTempFile(const std::string& final, std::string& temp, std::string& why);

}  // namespace dbexport
