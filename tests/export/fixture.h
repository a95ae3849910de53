// fixture.h — databases for the exporter's tests, an independent
// decoder of their records, and readers of the exported files that are not
// the exporter's own (python3's csv and json modules, the sqlite3 library).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "isam/sysio.h"

namespace dbexport_test {

using Bytes = std::vector<uint8_t>;

// One column as the tests expect it, written down from the record layouts:
// kind 't' text, 'c' one character, 'b' unsigned byte, 'h' 16-bit, 'H'
// unsigned 16-bit, 'i' 32-bit, 'I' unsigned 32-bit, 'l' contact link (0 is
// empty), 'd' day number, 'w' date-time stamp (empty for 0 and when it is
// invalid: no day, or a time of 24:00:00 or later), 'r' the companion of
// the stamp before it over the same bytes (the stamp's value when it is
// invalid, else empty).
struct TestCol {
  const char* name;
  char kind;
  int off;
  int len;
};

struct TestTable {
  const char* name;      // exported table name
  const char* dataExt;
  int recordSize;
  std::vector<TestCol> cols;  // after recno
};

extern const TestTable kContacts, kNotes, kLetters, kReminders, kOldContacts;
extern const std::vector<TestCol> kTicklerSlot, kOldTicklerSlot;
constexpr int kTicklerAt = 1112, kTicklerSize = 47, kOldTicklerAt = 545, kOldTicklerSize = 45;

// A value as every reader sees it: 'n' nothing, 'i' integer, 's' text.
struct Cell {
  char type;
  int64_t i;
  std::string s;
  bool operator==(const Cell& o) const { return type == o.type && i == o.i && s == o.s; }
  // The CSV view: every value a text, nothing empty.
  std::string asText() const { return type == 'i' ? std::to_string(i) : s; }
};
using Rows = std::vector<std::vector<Cell>>;

// Texts between UTF-8 and code page 437, through a table of the characters
// the tests use (ASCII and a few letters and box-drawing characters).
Bytes toCp437(const std::string& utf8);
std::string fromCp437(const uint8_t* p, int room);  // up to the terminator
// ISO 8601 from a day count since 31 December 1899, by the civil calendar.
std::string isoDate(uint32_t day);

// The expected rows of a table, decoded from the data file's bytes.
Rows expectedRows(const TestTable& t, const std::string& base);
// The expected tickler rows: slots with any nonzero byte.
Rows expectedTickler(const TestTable& contacts, const std::string& base);

// Makes a current-generation database (all four tables, the key definitions
// of the conversion) with texts holding commas, quotes, line ends and
// code-page characters above 0x7F; some contacts are deleted again.
void makeCurrentDatabase(const std::string& name);

// Every byte and the modification time of every file of a database.
struct FileState {
  Bytes bytes;
  int64_t mtimeNs;
  bool operator==(const FileState& o) const { return bytes == o.bytes && mtimeNs == o.mtimeNs; }
};
std::map<std::string, FileState> snapshot(const std::string& dir);

struct Result {
  int code;
  std::string out;
  std::string err;
};
// Runs the program's body in a child process. limitBytes > 0 limits the size
// of files the child may write (RLIMIT_FSIZE); ignoreLimitSignal makes the
// write fail instead of the signal ending the child.
// readHook, when given, is installed in the child for every read of the
// database's files; setup, when given, runs in the child before the program.
Result runExport(const std::vector<std::string>& args, long limitBytes = 0, bool ignoreLimitSignal = true,
                 isam::sysio::ReadHook readHook = nullptr, void (*setup)() = nullptr);

// Rows of a CSV file read by python3's csv module (all cells texts), and of
// a JSON Lines file read by its json module (keys in file order).
Rows readCsv(const std::string& path, std::vector<std::string>* header = nullptr);
Rows readJsonl(const std::string& path, std::vector<std::string>* keys = nullptr);
// Rows of an SQL query on a database file, through the sqlite3 library.
Rows querySqlite(const std::string& path, const std::string& sql);
// Standard output of a shell command.
std::string shell(const std::string& command);

// Files in a directory (names only).
std::vector<std::string> listDir(const std::string& dir);

}  // namespace dbexport_test
