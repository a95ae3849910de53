// dbimport.h — import/ is `dbimport`: a database of the current generation
// made from what dbexport writes (CSV, JSON Lines or SQLite), every value
// checked before a file is made, the new files put in place as a whole.
//
//   dbimport NAME --from csv|jsonl|sqlite PATH [--encoding cp437|cp850|latin1]
//            [--replace] [--skip-bad]
//
// Every value of every table is read and checked (import/load.h) before a
// file is made. With problems and without --skip-bad, up to 100 of them per
// input file are written to standard error with the count of the rest, and
// nothing is written. Otherwise the database is built in NAME.importing and
// put in place (import/place.h); rows rejected under --skip-bad are listed
// in NAME.rejected.csv. Standard output gets one summary line per table.
//
// Exit status: 0 every row imported; 1 nothing imported (bad input, a
// failure, an interrupt, NAME exists); 2 usage; 3 imported with --skip-bad,
// some rows rejected (listed in NAME.rejected.csv).
#pragma once

namespace dbimport {

constexpr int kExitRejected = 3;

int dbimportMain(int argc, const char* const* argv);

}  // namespace dbimport
