// migsum.h — the summary of a conversion: records per table in the old
// database and in the converted one ("{x}{x}xx"), and the notes and letters
// & calls left out because their contact is not in the lookup file.
//
// Printed by the program `migsum NAME` after mig1..mig4 (standard output):
//
//   conversion of NAME into {x}{x}xx
//   table               before     after   dropped
//   contacts              8190      8190         0
//   notes                50000     45056      4944
//   letters & calls      50000     45018      4982
//   reminders                -     14770
//   every table: after = before - dropped: yes
//
// "dropped" is counted from the old records and the lookup file, not from
// the difference, so the last line checks the stages: it says "yes" when
// each new table holds exactly the old records less the dropped ones (each
// stage run once). A table that cannot be opened shows "-".
#pragma once

#include <cstdint>
#include <cstdio>

namespace convert {

struct ConversionSummary {
  // -1: the table could not be opened or is inconsistent.
  int32_t contactsBefore = -1, contactsAfter = -1;
  int32_t notesBefore = -1, notesAfter = -1, notesDropped = -1;
  int32_t logsBefore = -1, logsAfter = -1, logsDropped = -1;
  int32_t reminders = -1;
  int32_t lookupEntries = -1;  // -1: the lookup file could not be read
};

// Counts the records of the old database `name` and of "{x}{x}xx", and the
// old notes and letters & calls whose contact is not in the lookup file.
ConversionSummary summarizeConversion(const char* name);

// True when every count is known, every old contact is in the lookup file
// and the new contact table, and the new notes and letters & calls tables
// hold the old records less the dropped ones.
bool summaryConsistent(const ConversionSummary& s);

// Writes the table above to `out`.
void printSummary(const char* name, const ConversionSummary& s, std::FILE* out);

}  // namespace convert
