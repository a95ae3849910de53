// dbexport.h — export/ is `dbexport`: a database written out to CSV, JSON
// Lines or one SQLite file, its tables read without changing a byte of
// them, each record's fields turned into the columns of a row.
//
//   dbexport NAME [--format csv|jsonl|sqlite] [--out PATH]
//                 [--encoding cp437|cp850|latin1]
//
// Reads every table of the database NAME (a name without extension) that
// exists, of the current generation or of the previous one (told apart by
// the contact record size), without changing a byte of it, and writes each
// table out (export/tables.h, export/write.h). Every table is
// checked before the first output file is made (export/read.h); a
// table not closed cleanly is refused with the advice to run dbcheck and
// dbmend. Progress, one bar per table, goes to standard error when it is a
// terminal; what was written goes to standard output.
//
// Exit status: 0 done; 1 a table could not be read or written (no output
// file is left under its final name); 2 usage.
#pragma once

namespace dbexport {

int dbexportMain(int argc, const char* const* argv);

}  // namespace dbexport
