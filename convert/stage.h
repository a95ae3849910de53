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

// With argc other than 2: writes "Usage: <stage> <database>\n\n" and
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

// ---- record fields ----
//
// copyText copies a text field: the characters up to its terminator, never
// more than the source field's room (nor the target's), then a terminator if
// the target has room for it. The target is expected zero-filled.
void copyText(uint8_t* dst, Field to, const uint8_t* src, Field from);
// Length of the text in a field, at most the field's room.
size_t textLen(const uint8_t* rec, Field f);

}  // namespace convert
