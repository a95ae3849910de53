// workers.h — the processes dbmend forks (the index builds, the notes
// table's repair side by side): how one is started, the scratch file that
// keeps what one writes before its turn, and the processors they may use.
#pragma once

#include "common/child.h"

namespace repair {

// Exit codes of a worker: its index is complete and closed, or it failed
// and wrote its message.
constexpr int kWorkerBuilt = 0;
constexpr int kWorkerFailed = 1;

// Descriptors of the workers' plumbing that the parent keeps open while
// it opens store files (the read ends of the pipes, the files that keep
// early output) are moved up to this number or above: a file's header holds
// the descriptor it was open under, and with the plumbing out of the way
// every store file gets the descriptor it gets in a run without workers.
constexpr int kPlumbingFd = 256;

// How a worker is started: its standard output on a pipe whose read end
// the parent keeps at kPlumbingFd or above; it keeps the descriptors it
// inherits (the open data file), and one that cannot be set up has failed.
constexpr child::Plan kWorkerPlan{.highFd = kPlumbingFd, .setupFailure = kWorkerFailed};

// An unnamed temporary file open for reading and writing (in TMPDIR, else
// /tmp), at kPlumbingFd or above; -1 when none can be had.
int scratchFile();

// The processors this process may run on (sched_getaffinity), at least 1.
int availableCpus();

}  // namespace repair
