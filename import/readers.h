// readers.h — the tables of an import as rows of cells, from what dbexport
// writes:
//   csv     FILE per table, RFC 4180: a header row of column names, then one
//           row per record; fields separated by commas, a field in double
//           quotes may hold commas, quotes (doubled) and line ends; lines end
//           in CR LF or LF; a UTF-8 byte-order mark before the header is
//           skipped, and so is a blank line (in a table of more than one
//           column). An empty field is null, a quoted empty field an empty
//           text; every other field is a text.
//   jsonl   FILE per table, one JSON object per line (the members are the
//           columns, in any order); values are strings, whole numbers
//           (integers of 64 bits) or null; a blank last line is allowed.
//           The parser is strict: anything else (true, false, fractions,
//           arrays, nested objects, a member twice, text after the object)
//           is a syntax error.
//   sqlite  one database file, a table per table: INTEGER, TEXT and NULL
//           values, in the order of their rowid.
// A syntax error stops the file: its place and cause go to `why`. Every
// input must be a regular file; it is opened without blocking (a FIFO or a
// device is refused, never waited on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "import/values.h"

struct sqlite3;

namespace dbimport {

enum class Format { csv, jsonl, sqlite };

// One row: the column names it comes with (the header row for CSV and
// SQLite, the members of the line for JSON Lines), its cells in the same
// order, and its place (line of a text file where the row begins, row
// number from 1 of an SQLite table). A CSV row may have more or fewer
// cells than names.
struct RowView {
  const std::vector<std::string_view>* names;
  const std::vector<Cell>* cells;
  int64_t place;
};
using RowFn = std::function<void(const RowView&)>;

enum class ReadResult { ok, missing, failed };

// The place word of the format: "line" or "row".
const char* placeWord(Format f);

// A text file read whole into memory; missing when it does not exist.
ReadResult readWholeFile(const std::string& path, std::string& bytes, std::string& why);

// The rows of a text file's bytes (changed in place: quoted and escaped
// texts are unfolded where they stand). `file` names it in `why`.
bool parseCsv(std::string& bytes, const std::string& file, const RowFn& fn, std::string& why);
bool parseJsonl(std::string& bytes, const std::string& file, const RowFn& fn, std::string& why);

// An SQLite input, opened read-only.
struct SqliteInput {
  sqlite3* db = nullptr;
  std::string path;
};
bool openSqlite(SqliteInput& in, const std::string& path, std::string& why);
void closeSqlite(SqliteInput& in);
ReadResult readSqliteTable(SqliteInput& in, const std::string& table, const RowFn& fn, std::string& why);

}  // namespace dbimport
