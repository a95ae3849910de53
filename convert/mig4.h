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
// A stage over a linked table (stage.h: its parts, their answers and its
// messages), X being "log" and COUNTERS "letters & calls counters".
#pragma once

#include <cstdint>

namespace convert {

// Converts one old letters & calls record (54 bytes) and adds it to the
// table `newDb`.
int convertLog(int16_t newDb, const uint8_t* oldLog);
// Computes the counters of the current contact over its records in `logDb`
// and stores them.
int countLog(int16_t contactDb, int16_t logDb, uint8_t* contact);

int transferLog(const char* name);  // transferTable over the letters & calls
int patchLog();                     // patchContacts with countLog
int mig4Main(int argc, char** argv);

}  // namespace convert
