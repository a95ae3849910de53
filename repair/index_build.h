// index_build.h — the index files of a table built from its open data file,
// side by side in worker processes.
//
// Each index file is built by exactly one process as dbmend has always
// built it (deleted, created, filled with the key of every record in use
// from record 2 on in record order, closed with its clean header), so its
// bytes are those of a build one index after another. The storage layer's
// state is process-wide, so the workers are forked processes, not threads:
// a worker inherits the open data file and the keys of one shared pass over
// it (key_pass.h), drops the caches it inherited unwritten (lioDropCaches),
// builds its one index and ends with _exit. No worker
// writes the data file: it is marked on disk before the first worker starts
// and stays marked when the call returns. The caller writes its clean
// header (lioClose) after a success, never before, so that a run stopped
// anywhere leaves a table that btOpen refuses until it has been mended.
//
// What the workers write to standard output (progress lines and failure
// messages) reaches the caller's standard output in index order, byte for
// byte as a build one index at a time writes it: the first index's lines as
// they come, a later index's lines when its turn comes. When a worker fails,
// its lines are the last ones relayed; no later worker is started, those
// still running are let finish (their lines dropped) and reaped, and the
// call returns -1. A worker that ends by a signal, or with
// an exit it was not given, has failed too: its lines are followed by
//   "index build of NAME ended by signal N\n"   (or "ended with exit code N")
//   "index build failed on index K\n"
// Standard error is the caller's in every worker (nothing writes to it).
//
// The number of workers: at most the processors this process may run on
// (sched_getaffinity), never more than the indexes. With progress lines, a
// single index, or a table of fewer than kWorkerMinRecords records in use,
// is built in this process without workers. The environment variable
// DBMEND_WORKERS, a whole number from 1, sets the number of workers
// whatever the size of the table: 1 builds one index at a time (in this
// process when progress lines are shown), N runs up to N workers at a time.
// Any other value is ignored.
//
// What a worker writes before its turn waits in an unnamed temporary file
// (in TMPDIR, else /tmp; in memory when none can be made). The descriptors
// the parent keeps for its workers are moved to 256 and above: a file's
// header records the descriptor it was open under, and so every store file
// gets the descriptor a build in one process gives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/key_pass.h"

namespace repair {

// One index file to build: its name, and where its key lies in a record
// and its key type, as in the catalog record.
struct IndexJob {
  std::string file;
  int16_t start;
  int16_t length;
  int16_t type;
};

// What the build writes: dbmend's progress lines and messages on standard
// output, or nothing, with the messages of a failure handed back instead.
enum class BuildMode { progress, silent };

// Smallest table (records in use, the catalog record counted) whose indexes
// are built by workers unless DBMEND_WORKERS says otherwise.
constexpr int32_t kWorkerMinRecords = 4096;

// Builds the index files `jobs`, in the order given, from the records of
// the open data file `slot` (record 1, the catalog record, is left out).
// Returns 0 when every index file is complete and closed and their folder
// committed (so that their names are on the disk); the keys written
// to each go to `keys` (in the order of `jobs`) when given. Returns -1 after
// a failure: in progress mode its message has been written to standard
// output, ending with "index build failed on index K\n"; in silent mode the
// same text goes to `failure` when given. Index files after the one that
// failed may have been rebuilt, left as they were, or left partial when
// their own build failed too; the data file is still
// marked then.
// `held`, when given, holds keys already taken for exactly these indexes
// (key_pass.h); otherwise the call takes them in one pass of its own.
int16_t buildIndexFiles(int16_t slot, const std::vector<IndexJob>& jobs, BuildMode mode,
                        std::vector<int32_t>* keys = nullptr, std::string* failure = nullptr,
                        const HeldKeys* held = nullptr);

// The number of index builds run at a time for `jobs` indexes over a table
// of `inUse` records in use; 1 with progress lines means in this process.
// `setting` is the value of DBMEND_WORKERS (null when not set) and `cpus`
// the processors available.
int workerCount(int jobs, int32_t inUse, BuildMode mode, const char* setting, int cpus);

}  // namespace repair
