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
// A stage over a linked table (stage.h: its parts, their answers and its
// messages), X being "notes" and COUNTERS "note count".
#pragma once

#include <cstdint>

namespace convert {

// Converts one old note (259 bytes) and adds it to the table `newDb`.
int convertNote(int16_t newDb, const uint8_t* oldNote);
// Counts the notes of the current contact and stores their number.
int countNotes(int16_t contactDb, int16_t notesDb, uint8_t* contact);

int transferNotes(const char* name);  // transferTable over the notes
int patchNotes();                     // patchContacts with countNotes
int mig3Main(int argc, char** argv);

}  // namespace convert
