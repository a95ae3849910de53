// stages.h — the programs under test as library calls, and the databases
// they start from.
//
// The fixture directories, made once per test program from a generated old
// database (40 contacts, 5 of them deleted again, 70 notes, 70 letters &
// calls):
//   old     the old database CONTACT
//   after1  old + the empty temporary database made by mig1
//   after2  after1 + the contacts and reminders of mig2, and the lookup file
//   after3  after2 + the notes of mig3
#pragma once

#include <string>

namespace reliability {

constexpr char kDatabase[] = "CONTACT";
constexpr char kTemp[] = "{x}{x}xx";

enum class Program { mig1, mig2, mig3, mig4, dbmend, dbrescue };

// The database dbrescue writes from kDatabase (its default output name).
constexpr char kRescued[] = "CONTACT-rescued";
const char* nameOf(Program p);

// Runs program p on `database` in directory dir, in this process (call it
// in a child): the program's exit code, or the process ends inside it.
int runStage(Program p, const std::string& dir, const char* database);

// Sets DBMEND_WORKERS for the index builds of this process, or removes it
// when `workers` is null (call it in a child).
void useWorkers(const char* workers);
// dbmend's key pass holds no keys, so that every index is built key by key
// through the page cache (the array of an index held whole, then the cache
// when it passes its room) instead of filled at once from held keys; false
// gives back the usual budget.
void buildKeyByKey(bool on);

// The fixture directory of a state ("old", "after1", ...), made on first use.
const std::string& fixture(const std::string& state);

// A fresh empty directory under the fixture root, for one run.
std::string freshDir();

// A table of database `base` (path and name) whose one index, a 32-bit key
// at offset 0, refuses duplicate keys: 30 records of `size` bytes with keys
// 1..30, records 7 and 20 deleted again.
void makeUniqueTable(const std::string& base, const char* dataExt, const char* indexExt, int16_t size);

// The database with a unique index: such a notes table U.not of 259-byte
// records; made on first use.
constexpr char kUnique[] = "U";
const std::string& uniqueFixture();

}  // namespace reliability
