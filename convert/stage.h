// stage.h — what every conversion stage shares: the command line, the names
// of the temporary files, the table name settings, the progress counter,
// the exit codes and the copying of record fields.
//
// Each stage takes exactly one argument, the database name without
// extension. Messages go to the standard error stream unless a stage says
// otherwise. A failing stage stops at once with exit code 1 and leaves the
// files as they are; a stage that has done all its work ends with 0.
//
// Progress: before a stage handles a record of a walk it writes "%04ld\r"
// with the number of records that remain after this one (n - 1 down to 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert/layouts.h"

namespace convert {

// The temporary database, its header file and the lookup file, always in
// the current directory.
inline constexpr char kTempName[] = "{x}{x}xx";
inline constexpr char kTempHeader[] = "{x}{x}xx.hdr";
inline constexpr char kLookupFile[] = "{x}{x}xx.xxx";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// The longest extension any stage adds to a database name (".hdr", ".nx0",
// ".not", ".nt0", ".log", ".lo0"); with it every file name must fit the
// store's 64 characters.
constexpr int kMaxExtensionLen = 4;
constexpr int kMaxDatabaseNameLen = 64 - kMaxExtensionLen;

// Writes the usage text "Usage: <stage> <database>\n\n" to out.
void writeUsage(std::FILE* out, const char* stage);

// With argc other than 2: writes the usage text to standard error and
// answers false.
bool checkArgCount(int argc, const char* stage);

// A name too long for its files to fit the store's file names: writes
// "ERROR: database name %s is too long (at most %d characters)\n" and
// answers false.
bool checkDatabaseName(const char* name);

// Writes the progress counter "%04ld\r".
void showProgress(int32_t remaining);

// The four tables of a database, and the name settings of each.
enum class Table { contacts, notes, logs, reminders };
void useTable(Table t);  // sets btDataExt and btIndexExt

// Writes the database API's last error text unchanged, without a line end.
void printErrorText();

// Ends the stage with exit code 1.
[[noreturn]] void stopStage();

// Closes a table the stage has written. A failed close leaves the table's
// counters off the disk, so it fails the stage: writes
// "ERROR: Cannot close %s: " with the temporary database's name, the API's
// error text and a line end, and answers false.
bool closeWritten(int16_t db);

// ---- the walks of the notes and letters & calls stages ----
//
// The database API reads and writes whole records of the size that a
// table's data file declares, up to 32,767 bytes. Every buffer handed to it
// has room for any such record, so a table of another record size (a wrong
// or damaged file) cannot make it overrun a buffer.
constexpr size_t kAnyRecord = 32768;

// Converts one old record into the new table; 1 added, 0 dropped (its
// contact was not transferred), -1 the stage must stop.
using ConvertFn = int (*)(int16_t newDb, int16_t oldDb, const uint8_t* old);
// Stores one contact's counters taken from the other table; 1 stored,
// 0 nothing to store, -1 the stage must stop.
using CountFn = int (*)(int16_t contactDb, int16_t tableDb, uint8_t* contact);

// Adds a converted record to the new table. Anything but 1 (no record could
// be allocated, a key was refused, a write failed) loses the record: writes
// "FATAL ERROR - OUT OF DISK SPACE!\n" and "QUITTING CONVERSION NOW\n" and
// answers false.
bool addConverted(int16_t newDb, uint8_t* rec);

// Walks the old table `t` of `name` in index 0 order, exactly as many records
// as btSize gives, and converts each into the temporary table of the same
// kind. `what` names the table in the open failures ("ERROR: Cannot open old
// %s %s", "ERROR: Cannot open new %s %s"). Answers the stage's exit code.
int transferTable(Table t, const char* name, const char* what, ConvertFn convert);

// Walks the new contacts in index 0 order and lets `count` store each one's
// counters from the temporary table `t` ("ERROR: Cannot open new %s %s"
// names it). Answers the stage's exit code.
int patchContacts(Table t, const char* what, CountFn count);

// ---- files outside the store (header files, the lookup file) ----
// Reads up to n bytes, retrying short reads; the bytes read, or -1 on error.
long readFull(int fd, uint8_t* p, size_t n);
// Writes n bytes, retrying short writes; true when all were written.
bool writeFull(int fd, const uint8_t* p, size_t n);

// ---- record fields ----
//
// copyText copies a text field: the characters up to its terminator, never
// more than the source field's room (nor the target's), then a terminator if
// the target has room for it. The target is expected zero-filled.
void copyText(uint8_t* dst, Field to, const uint8_t* src, Field from);
// Length of the text in a field, at most the field's room.
size_t textLen(const uint8_t* rec, Field f);

}  // namespace convert
