// table_worker.h — the notes table mended side by side with the main table:
// its repair in a forked process, what it writes shown after the main
// table's lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace repair {

// A second table mended side by side with the first (dbmend's notes table
// while its main table is mended): `repair` runs in a forked process whose
// standard output goes to an unnamed temporary file, and what it wrote is
// shown when the first table is done, so that both streams read as in a run
// of one table after the other. The worker ends with _exit after `repair`
// returns; an exit inside it (a failure, a missing file) ends it with that
// exit code.
struct TableWorker {
  std::string name;     // its data file, for the message when it dies
  pid_t pid = -1;
  int out = -1;         // the temporary file
  int32_t* done = nullptr;  // set by the worker after `repair` returned
};

// True when the tables of `slotsA` and `slotsB` record slots are mended side
// by side: as for two index builds (workerCount).
bool sideBySide(int32_t slotsA, int32_t slotsB);

// Starts the worker for the data file `name`; false (nothing started) when
// it cannot be.
bool startTableWorker(TableWorker& w, const std::string& name, const std::function<void()>& repair);

// Writes to standard output what the worker wrote and follows it to its
// end. Returns 0 when `repair` returned (`completed` set), else the exit
// code it ended with, or 255 after the line
//   "repair of NAME ended by signal N\n"
int relayTableWorker(TableWorker& w, bool& completed);

// Waits for a worker still running to end (after a failure of the first
// table: the second table's repair is never stopped halfway, so that it is
// left mended, or marked when its own repair fails), drops what it wrote
// and releases what it held.
void awaitTableWorker(TableWorker& w);

}  // namespace repair
