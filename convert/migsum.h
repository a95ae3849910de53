// migsum.h — the summary of a conversion: records per table in the old
// database and in the converted one ("{x}{x}xx"), the notes and letters &
// calls left out because their contact is not in the lookup file, and the
// lookup file itself against the old contacts.
//
// Printed by the program `migsum NAME` after mig1..mig4 (standard output):
//
//   conversion of NAME into {x}{x}xx
//   table               before     after   dropped
//   contacts              8190      8190         0
//   notes                50000     45056      4944
//   letters & calls      50000     45018      4982
//   reminders            14770     14770         -
//   lookup file: each old contact once: yes
//   every table: after = before - dropped: yes
//
// "dropped" is counted from the old records and the lookup file, not from
// the difference, so the last line checks the stages: it says "yes" when
// each new table holds exactly the old records less the dropped ones (each
// stage run once), there is one reminder per used tickler slot of the new
// contacts (the "before" of the reminders), and the lookup file names every
// old contact's record number exactly once and nothing else. A count that
// cannot be taken (a table that cannot be opened, is inconsistent or whose
// records cannot all be read) shows "-" and makes the verdict "NO"; the
// program names the file and the cause on standard error.
//
// Every file is read through the storage layer's read-only table
// (isam/rotable.h): no byte, header or time stamp of either database
// changes. `migsum DIR/NAME` works in DIR, beside the database, where the
// stages and dbconvert make "{x}{x}xx".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace convert {

struct ConversionSummary {
  // -1: the table could not be opened, is inconsistent or could not be
  // walked.
  int32_t contactsBefore = -1, contactsAfter = -1;
  int32_t notesBefore = -1, notesAfter = -1, notesDropped = -1;
  int32_t logsBefore = -1, logsAfter = -1, logsDropped = -1;
  int32_t ticklerSlots = -1;   // used tickler slots of the new contacts
  int32_t reminders = -1;
  int32_t lookupEntries = -1;  // -1: the lookup file could not be read
  // 1: the lookup file's old record numbers are distinct and are exactly
  // the old contacts' record numbers; 0: they are not; -1: unknown.
  int lookupMatches = -1;
  // Why a count could not be taken: the file and the cause, one each.
  std::vector<std::string> problems;
};

// Counts the records of the old database `name` and of "{x}{x}xx" (both in
// the current directory), the old notes and letters & calls whose contact
// is not in the lookup file, the used tickler slots of the new contacts, and
// compares the lookup file with the old contacts.
ConversionSummary summarizeConversion(const char* name);

// True when every count is known, the lookup file matches the old contacts,
// every old contact is in the new contact table, the new notes and letters
// & calls tables hold the old records less the dropped ones, and there is
// one reminder per used tickler slot.
bool summaryConsistent(const ConversionSummary& s);

// Writes the table above to `out`.
void printSummary(const char* name, const ConversionSummary& s, std::FILE* out);

// The program: `migsum NAME` prints the summary and answers 0 when it is
// consistent, 1 when not; -h/--help prints the usage on standard output
// (0), --version "migsum (contactdb) VERSION" (0); an unknown option or a
// wrong number of arguments is a usage error on standard error (2).
int migsumMain(int argc, const char* const* argv);

}  // namespace convert
