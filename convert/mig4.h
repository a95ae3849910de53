// mig4.h — stage 4 of the conversion: the letters & calls.
//
// Reads the old letters & calls table (NAME.log, index NAME.lo0) in the order
// of its index 0 and adds every record whose contact is in the lookup table
// to the new table of the temporary database ("{x}{x}xx.log"), with
// `contactRec` renumbered through lkpFind. A record whose contact is 0 or was
// not transferred is dropped without a message. Then walks the new contacts
// in `sortName` order and stores in each contact that has such records:
//   `logCountSR`     (1098, 16-bit)  records of kind 'S' or 'R'
//   `logCountOther`  (1096, 16-bit)  records of every other kind ('s' too)
//   `logSumOther`    (1106, 32-bit)  sum of `amount` over the other kinds,
//                                    wrapping at 32 bits
//   `logLastRec`     (1102, 32-bit)  record number of its last record in the
//                                    order of the new table's index 0
// A contact without letters & calls keeps the values stage 2 copied and is
// not rewritten.
//
// The lookup table must be loaded (lkpLoad) before either pass.
//
// Messages go to the standard error stream; every failure that stops the
// stage has written its message when a function below answers it:
//   "ERROR: Cannot open old log %s"            old table not opened
//   "ERROR: Cannot open new log %s"            new table not opened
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
//   "ERROR: Cannot store letters & calls counters in %s: "
//     + the API's error text + "\n"            btWrite of a contact failed
#pragma once

#include <cstdint>

namespace convert {

// Transfers the letters & calls of the old database `name`; 0 done, 1 failed.
// Both tables are closed again whatever the outcome.
int transferLog(const char* name);

// Converts one old letters & calls record (54 bytes) and adds it to the table
// `newDb`. 1 added, 0 dropped (its contact is not in the lookup table), -1
// not added (the two fatal messages are written).
int convertLog(int16_t newDb, const uint8_t* oldLog);

// Stores the counters of every new contact; 0 done, 1 failed.
int patchLog();

// Computes the counters of the contact that is current in `contactDb`, whose
// record is in `contact` (room for a record of the contact table: 1825
// bytes), over its records in `logDb`, and
// rewrites the contact with them. 1 rewritten, 0 the contact has no letters &
// calls (not rewritten), -1 a record could not be read or the rewrite failed
// (message written).
int countLog(int16_t contactDb, int16_t logDb, uint8_t* contact);

// The program: the argument checks, the lookup file, the transfer and the
// counting pass; answers the exit code (the lookup module ends the process
// itself when the lookup file fails).
int mig4Main(int argc, char** argv);

}  // namespace convert
