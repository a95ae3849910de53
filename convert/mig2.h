// mig2.h — stage 2 of the conversion: the contacts, the lookup file and the
// reminders made from the contacts' tickler slots.
//
// Every old contact (OldContactRec, in old index-0 order) becomes a new
// ContactRec in the temporary database "{x}{x}xx"; the pair of record
// numbers (old, new) is appended to the lookup table. A second pass over the
// new contacts (index 0, sortName order) adds one ReminderRec per tickler
// slot whose `when` is not 0. The lookup table is saved in "{x}{x}xx.xxx".
//
// Contact conversion, into a zero-filled 1825-byte record:
//   name1, name2     old 16, old 37, trailing blanks removed
//   sortName         name1 (at most 15 characters), a blank if fewer than
//                    15 were taken, then name2 up to 15 characters in all
//   text at 342      old 37 untrimmed when the old text at 275 is empty
//   text at 248      old 202 with a-z turned into A-Z
//   440              old 369 (16-bit) widened without sign
//   tickler slot i   when = old dayNumber x 65536; shortText, text, mark
//   the rest         texts and numbers as the layout table says
// Reminder name: name1, then ", " and name2 if name2 is not empty, at most
// 19 characters; a name of exactly "-" with a non-empty altName becomes
// altName in "%-19.19s".
#pragma once

#include <cstddef>
#include <cstdint>

namespace convert {

// Removes trailing blanks (32 only) from the text in a field of `room`
// bytes, in place; an all-blank text becomes empty.
void trimRight(char* text, size_t room);

// Sets sortName of the contact record from its name1 and name2, trimming
// both in place first.
void buildSortName(uint8_t* contact);

// The reminder name of a contact record, 19 characters at most, into `out`
// (20 bytes).
void reminderName(const uint8_t* contact, char* out);

// Builds the new record from the old one (both buffers of their record
// size); nothing else.
void buildContact(const uint8_t* oldContact, uint8_t* contact);

// Converts the old contact in `oldContact`, the current record of `oldDb`,
// adds it to `newDb` and appends the lookup entry. A contact not added ends
// the process (the two fatal messages, exit code 1).
void convertContact(int16_t newDb, int16_t oldDb, const uint8_t* oldContact, uint8_t* contact);

// Adds the reminders of the current new contact (in `contact`) to
// `reminderDb`; failures are reported on the standard output stream.
void makeReminders(int16_t contactDb, int16_t reminderDb, const uint8_t* contact);

// Both passes over the contacts of the old database `name`; ends the process
// on failures.
void transferContacts(const char* name);

// The whole stage; the exit code.
int mig2Main(int argc, char** argv);

}  // namespace convert
