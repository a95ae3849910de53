// mig3.h — stage 3 of the conversion: the notes.
//
// Reads the old notes table (NAME.not, index NAME.nt0) in the order of its
// index 0 and adds every note whose contact is in the lookup table to the new
// notes table of the temporary database ("{x}{x}xx.not"), with `contactRec`
// renumbered through lkpFind. A note whose contact is 0 or was not
// transferred is dropped without a message. Then walks the new contacts in
// `sortName` order and stores in each contact that has notes their number
// (`noteCount`, offset 1094 of the contact record); a contact without notes
// is left as it is (not rewritten).
//
// The lookup table must be loaded (lkpLoad) before either pass.
//
// Messages go to the standard error stream; every failure that stops the
// stage has written its message when a function below answers it:
//   "ERROR: Cannot open old notes %s"          old notes table not opened
//   "ERROR: Cannot open new notes %s"          new notes table not opened
//   "ERROR: Old database %s corrupt\n"         btSize of the old table < 0,
//     + the API's error text or what was      or the walk over it found a
//     wrong ("record #%ld reached twice\n")   record missing, reached twice
//                                              or marked deleted
//   "FATAL ERROR - OUT OF DISK SPACE!\n"
//   "QUITTING CONVERSION NOW\n"                a note not added (btAdd <= 0)
//   "ERROR: Cannot open new contact %s"        new contact table not opened
//   "ERROR: New database %s corrupt\n"         btSize of the contacts < 0, or
//     + the API's error text or what was      the walk over the contacts (or
//     wrong                                    over a contact's records) failed
//   "ERROR: Cannot store note count in %s: "
//     + the API's error text + "\n"            btWrite of a contact failed
#pragma once

#include <cstdint>

namespace convert {

// Transfers the notes of the old database `name`; kExitOk (0) or
// kExitFailure (1).
// Both tables are closed again whatever the outcome.
int transferNotes(const char* name);

// Converts one old note (259 bytes) and adds it to the table `newDb`.
// 1 added, 0 dropped (its contact is not in the lookup table), -1 not added
// (the two fatal messages are written).
int convertNote(int16_t newDb, const uint8_t* oldNote);

// Stores the note count of every new contact; kExitOk (0) or kExitFailure (1).
int patchNotes();

// Counts the notes of the contact that is current in `contactDb`, whose
// record is in `contact` (room for a record of the contact table: 1825
// bytes), in the notes table `notesDb`, and
// rewrites the contact with its count. 1 rewritten, 0 the contact has no
// notes (not rewritten), -1 a note could not be read or the rewrite failed
// (message written).
int countNotes(int16_t contactDb, int16_t notesDb, uint8_t* contact);

// The program: the argument checks, the lookup file, the transfer and the
// counting pass; answers the exit code (the lookup module ends the process
// itself when the lookup file fails).
int mig3Main(int argc, char** argv);

}  // namespace convert
