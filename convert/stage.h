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
// On a pipe or a file the counter bytes are held back and written in large
// pieces: the same bytes, flushed before every other message and at the end
// of each walk (and of the process). On a terminal an update that comes
// sooner than 50 ms after the one shown is skipped, but the last value is
// always shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "common/paths.h"
#include "convert/layouts.h"
#include "isam/format.h"

namespace convert {

// The temporary database, its header file and the lookup file, always in
// the current directory.
using common::kLookupFile;
using common::kTempHeader;
using common::kTempName;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// The files of a database of the previous generation, by extension: its
// header file, the contacts and their five indexes, the notes and their
// index (the first kRequiredOldFiles, which stage 1 requires), then the
// letters & calls and their index.
inline constexpr const char* kOldFiles[] = {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3",
                                            ".nx4", ".not", ".nt0", ".log", ".lo0"};
constexpr int kRequiredOldFiles = 9;

// The longest extension any stage adds to a database name (".hdr", ".nx0",
// ".not", ".nt0", ".log", ".lo0"); with it every file name must fit the
// store's 64 characters.
constexpr int kMaxExtensionLen = int(common::kLongestExtension);
static_assert(sizeof ".hdr" - 1 <= common::kLongestExtension);
constexpr int kMaxDatabaseNameLen = isam::kMaxNameLen - kMaxExtensionLen;

// Writes the usage text "Usage: <stage> <database>\n\n" to out.
void writeUsage(std::FILE* out, const char* stage);

// Gathers the record writes of the storage layer (lioGatherRecordWrites)
// while it lives: a stage that writes runs of adjacent records holds one
// for its run; its end writes whatever is still held.
struct GatheredWrites {
  GatheredWrites();
  ~GatheredWrites();
  GatheredWrites(const GatheredWrites&) = delete;
  GatheredWrites& operator=(const GatheredWrites&) = delete;
};

// With argc other than 2: writes the usage text to standard error and
// answers false.
bool checkArgCount(int argc, const char* stage);

// The main of the program of a stage: a lone --help (the usage text above,
// on standard output) or --version is answered with exit code 0; any other
// command line goes to body, whose answer is the exit code.
int stageProgram(int argc, char** argv, const char* stage, int (*body)(int argc, char** argv));

// A name too long for its files to fit the store's file names: writes
// "ERROR: database name %s is too long (at most %d characters)\n" and
// answers false.
bool checkDatabaseName(const char* name);

// Writes the progress counter "%04ld\r" (held back or skipped as above).
void showProgress(int32_t remaining);
// Writes what showProgress has held back: the counter bytes on a pipe, the
// last value on a terminal. Called before every message a stage writes
// while a walk runs, and at the end of each walk.
void flushProgress();

// While set, showProgress hands each counter value to fn instead of writing it.
using ProgressFn = void (*)(int32_t remaining);
void setProgressObserver(ProgressFn fn);   // nullptr: the counter on standard error again

// The four tables of a database (in the order of common::kTableFiles), and
// the name settings of each.
enum class Table { contacts, notes, logs, reminders };
void useTable(Table t);  // sets btDataExt and btIndexExt
const char* dataExtOf(Table t);   // ".dt", ".not", ".log", ".rem"
const char* indexExtOf(Table t);  // ".nx", ".nt", ".lo", ".re"

// Takes the locks of a stage before its first change: the data files of the
// tables `old` of database `name` and `temp` of the temporary database are
// held for the whole run (isam/lock.h), a table's data file standing for the
// whole table. False when another program holds one of them (inUseName
// names it; a stage then stops, and stopStage writes the refusal). Files
// that do not exist are left to the stage's own opens. A program that only
// reads the tables holds them shared.
bool holdTables(const char* name, std::initializer_list<Table> old, std::initializer_list<Table> temp,
                bool shared = false);

// Writes the database API's last error text unchanged, without a line end.
void printErrorText();

// Ends the stage with exit code 1, after reportRefusal.
[[noreturn]] void stopStage();

// When a failure of the stage came from a file that another program holds
// (the locks of the database, isam/lock.h): writes "NAME is in use by
// another program\n" to standard error after the stage's own message.
// Called by stopStage and when a stage's body answers a failure.
void reportRefusal();

// Closes a table of database `name` that the stage has opened. A failed
// close may leave the table's header marked or its counters off the disk
// (opening a table writes its header too), so it fails the stage: writes
// "ERROR: Cannot close %s: " with the database's name, the API's error
// text and a line end, and answers false.
bool closeTable(int16_t db, const char* name);

// closeTable for a table of the temporary database, which the stage has
// written.
bool closeWritten(int16_t db);

// ---- record walks ----
//
// A walk visits the n records of a table (n as btSize counted) in the order
// of its current index with n + 1 calls: btStart, then btNext after each
// record. Each of the first n calls must bring a record: a user record
// (number 2 or more) that the walk has not reached before and that does not
// carry the deletion marker (the repair tool would take that slot for a
// free one and drop it). The last call must stay where the walk stands: the
// last record again, or nothing. Before the first call the data file's
// slots are accounted for: its slots in use plus the free slots on its
// deletion chain must make up the slots of the file, or a record may stand
// in a slot that neither the count nor the indexes know of. Anything else
// is a corrupt table, and the stage stops with exit code 1 after writing
// "ERROR: Old database %s corrupt\n" (or "ERROR: New database %s corrupt\n"
// for the temporary database) and then the API's error text or, when the
// API gave none, what was wrong ("record #%ld reached twice\n", ...).
//
// The record numbers reached are kept in one process-wide bitmap (a bit per
// possible record number), so one walk runs at a time.
enum class WalkFault {
  none,
  noRecord,       // a call that should bring a record brought none
  notUserRecord,  // an index entry names record 1 (the catalog) or below
  reachedTwice,   // a record number reached a second time
  markedFree,     // the record carries the deletion marker
  beyondCount,    // the last call brought yet another record
  chainOutside,   // the deletion chain links to a slot outside the file
  chainCycle,     // the deletion chain is longer than the file (a cycle)
  slotsUnaccounted,  // slots in use + free slots != the slots of the file
};

struct Walk {
  int16_t db = 0;
  int32_t count = 0;  // n
  int32_t calls = 0;  // calls made so far
  int32_t at = 0;     // the record the walk stands on, 0 before the first
  WalkFault fault = WalkFault::none;
  // The data file's accounts, for the message of a fault in them.
  int32_t inUse = 0;      // slots in use, from the header
  int32_t freeSlots = 0;  // slots on the deletion chain
  int64_t slots = 0;      // whole slots of the file
};

// A walk of the n records of the open table db; nothing is read yet.
Walk beginWalk(int16_t db, int32_t n);
// Makes the walk's next call (btStart first, btNext after) into buffer and
// checks its answer; false on a fault (kept in w.fault).
bool walkStep(Walk& w, void* buffer);

// Which database a corrupt-table message names.
enum class Side { oldDatabase, newDatabase };
// Writes "ERROR: Old database %s corrupt\n" or "ERROR: New database %s
// corrupt\n" with the name.
void reportCorrupt(Side side, const char* name);
// reportCorrupt, then the API's error text when it has one, else `what`.
void reportCorruptCall(Side side, const char* name, const char* what);
// reportCorrupt, then what the walk found wrong.
void reportWalkFault(const Walk& w, Side side, const char* name);

// Walks the n records of the open table db into buffer: before each record
// the progress counter, then each(). Stops when each() answers false (it
// has written its message) or when the walk finds the table corrupt (the
// message, naming `name` on `side`, is written here). `title`, unless null,
// is written after the walk's first call, before its first record. True
// when every record went through.
template <class Each>
bool walkRecords(int16_t db, int32_t n, void* buffer, Side side, const char* name,
                 const char* title, Each each) {
  Walk w = beginWalk(db, n);
  bool ok = walkStep(w, buffer);
  if (title) std::fputs(title, stderr);
  for (int32_t i = 0; ok && i < n; ++i) {
    showProgress(n - 1 - i);
    if (!each()) return false;
    ok = walkStep(w, buffer);
  }
  if (!ok) reportWalkFault(w, side, name);
  return ok;
}

// ---- the walks of the notes and letters & calls stages ----
//
// The database API reads and writes whole records of the size that a
// table's data file declares, up to 32,767 bytes. Every buffer handed to it
// has room for any such record, so a table of another record size (a wrong
// or damaged file) cannot make it overrun a buffer.
constexpr size_t kAnyRecord = 32768;

// Converts one old record into the new table; 1 added, 0 dropped (its
// contact was not transferred), -1 the stage must stop.
using ConvertFn = int (*)(int16_t newDb, const uint8_t* old);
// Stores one contact's counters taken from the other table; 1 stored,
// 0 nothing to store, -1 the stage must stop.
using CountFn = int (*)(int16_t contactDb, int16_t tableDb, uint8_t* contact);

// Adds a converted record to the new table. Anything but 1 (no record could
// be allocated, a key was refused, a write failed) loses the record: writes
// "FATAL ERROR - OUT OF DISK SPACE!\n" and "QUITTING CONVERSION NOW\n",
// then the cause (printAddCause), and answers false.
bool addConverted(int16_t newDb, uint8_t* rec);

// Writes the records of the new table that the storage layer still holds
// back (lioWriteHeld), at the end of a transfer: a write that fails loses
// records as a refused addition does, with the same lines, and answers
// false.
bool writeHeldRecords(int16_t newDb);

// After the out-of-disk-space lines of a record that was not added: unless
// the cause was a full disk (err is ENOSPC), one line with the database
// API's error text and the system's reason for err (when not 0), for
// instance "btAdd: could not insert key #0" or "btAdd: ...: Input/output
// error".
void printAddCause(int err);

// Walks the old table `t` of `name` in index 0 order, exactly as many records
// as btSize gives, and converts each into the temporary table of the same
// kind. `what` names the table in the open failures ("ERROR: Cannot open old
// %s %s", "ERROR: Cannot open new %s %s"). Answers the stage's exit code.
int transferTable(Table t, const char* name, const char* what, ConvertFn convert);

// Walks the new contacts in index 0 order and lets `count` store each one's
// counters from the temporary table `t` ("ERROR: Cannot open new %s %s"
// names it). Answers the stage's exit code.
int patchContacts(Table t, const char* what, CountFn count);

// A stage over a table linked to the contacts (mig3: the notes, "notes";
// mig4: the letters & calls, "log") has these parts, X naming its table:
//   transferX(name)   transferTable with convertX; both tables are closed
//                     again whatever the outcome; kExitOk or kExitFailure
//   convertX(newDb, old)  one old record converted and added to `newDb`:
//                     1 added, 0 dropped (its contact is 0 or was not
//                     transferred; no message), -1 not added (the two fatal
//                     messages are written)
//   patchX()          patchContacts with countX; kExitOk or kExitFailure
//   countX(contactDb, tableDb, contact)  the counters of the contact current
//                     in `contactDb` (its record in `contact`, room for a
//                     contact record: 1825 bytes) over its records in
//                     `tableDb`, and the contact rewritten with them
//                     (storeCounters): 1 rewritten, 0 it has none (not
//                     rewritten), -1 a record could not be read or the
//                     rewrite failed (message written)
//   migNMain          linkedStageMain
// The lookup table must be loaded (lkpLoad) before either pass. Messages go
// to the standard error stream; every failure that stops the stage has
// written its message when a part answers it:
//   "ERROR: Cannot open old X %s"              old table not opened
//   "ERROR: Cannot open new X %s"              new table not opened
//   "ERROR: Old database %s corrupt\n"         btSize of the old table < 0,
//     + the API's error text or what was      or the walk over it found a
//     wrong ("record #%ld reached twice\n")   record missing, reached twice
//                                              or marked deleted
//   "FATAL ERROR - OUT OF DISK SPACE!\n"
//   "QUITTING CONVERSION NOW\n"                a record not added (btAdd <= 0)
//   "ERROR: Cannot open new contact %s"        new contact table not opened
//   "ERROR: New database %s corrupt\n"         btSize of the contacts < 0, or
//     + the API's error text or what was      the walk over the contacts (or
//     wrong                                    over a contact's records) failed
//   "ERROR: Cannot store COUNTERS in %s: "
//     + the API's error text + "\n"            btWrite of a contact failed

// Opens the old contacts `name` under the initial table settings (".dt",
// ".nx") and counts them into `records`: the table, open. When it cannot be
// opened, writes `cannotOpen`; when it holds fewer than `least` records (an
// unknown size counts as none), writes `tooFew` and closes it; both are
// formats that take the name, and the answer is then not above 0.
int16_t openOldContacts(const char* name, const char* cannotOpen, const char* tooFew, int32_t least,
                        int32_t& records);

// Rewrites the contact current in `contactDb` from `contact`; when that
// fails, writes "ERROR: Cannot store WHAT in {x}{x}xx: ", the API's error
// text and a line end, and answers false.
bool storeCounters(int16_t contactDb, const uint8_t* contact, const char* what);

// The program of a stage over a linked table: the argument checks, its
// record writes gathered (GatheredWrites) while it runs, the reference date, the database name, the locks (the old table `t`; the
// temporary `t` and contacts), the lookup file (the lookup module ends the
// process when it fails), then "Transferring TITLE\n" and `transfer`,
// "Patching up TITLE\n" and `patch`. Answers the exit code.
int linkedStageMain(int argc, char** argv, const char* stage, Table t, const char* title,
                    int (*transfer)(const char* name), int (*patch)());

// The new record of a linked table begun from the old record `old`: its
// first `size` bytes zero but the contact link `link` (at the same place in
// both generations), renumbered through lkpFind. Null when the contact was
// not transferred (the record is dropped). The buffer has room for any
// record and stays the same until the next call.
uint8_t* beginLinked(const uint8_t* old, Field link, size_t size);

// Visits, in index order, the records of `recSize` bytes of the temporary
// table `tableDb` whose contact link (the 32-bit number at offset 0, the key
// of the table's index 0) is r: btRead finds the first, btNext steps on
// while the link stays r and the index has not ended. `visit` (may be null)
// sees each record and its number. Answers the number of records visited, 0
// when there is none, or -1 when a read fails on the way: a corrupt table,
// whose message ("ERROR: New database %s corrupt\n" and the API's error
// text) is then written.
using LinkVisit = void (*)(const uint8_t* rec, int32_t recNo);
int32_t visitLinked(int16_t tableDb, int32_t r, size_t recSize, LinkVisit visit);

// ---- files outside the store (header files, the lookup file) ----
// Reads up to n bytes, retrying short reads; the bytes read, or -1 on error.
long readFull(int fd, uint8_t* p, size_t n);

// ---- record fields ----
//
// copyText copies a text field: the characters up to its terminator, never
// more than the source field's room (nor the target's), then a terminator if
// the target has room for it. The target is expected zero-filled.
void copyText(uint8_t* dst, Field to, const uint8_t* src, Field from);
// Length of the text in a field, at most the field's room.
size_t textLen(const uint8_t* rec, Field f);

}  // namespace convert
