// stage_run.h — one conversion stage run in a child process.
//
// A stage ends the process when it fails, so each one runs in a forked
// child: the child calls the stage's entry point (mig1Main..mig4Main) with
// the database name and ends with its exit code. The parent relays the
// child's standard output and standard error unchanged, each to its own
// stream, and watches the stage's progress counter, which the child hands
// over through a few words of shared memory instead of writing it:
//
//   done        records handled so far, over all walks of the stage
//   seen        records of the walks begun so far
//   firstWalk   records of the first walk (the stage's old table)
//
// Progress as the parent shows it:
//   bar    (standard error is a terminal) one line redrawn ten times a
//          second: "mig3 [#########-----] 31204 of 58190 12000/s 0:02 left",
//          cleared before each relayed message;
//   lines  one line per stage when it ends: "mig3: 58190 records in 4.21 s";
//   none   (-q) nothing but the stage's messages.
#pragma once

#include <cstdint>

namespace dbconvert {

enum class Progress { none, lines, bar };

struct StageSpec {
  const char* name;                    // "mig1".."mig4"
  int (*entry)(int argc, char** argv);  // the stage's program body
  int walks;                           // record walks of the stage: 0, 2, 2, 2
};
extern const StageSpec kStages[4];

struct StageResult {
  int exitCode = -1;   // -1: ended by a signal (or could not be started)
  int signal = 0;      // the signal that ended it
  bool interrupted = false;  // dbconvert was interrupted and stopped it
  int32_t firstWalk = 0;  // records of the stage's first walk
  int64_t records = 0;    // records of all its walks
  double seconds = 0;
};

// Runs stage `s` on the database `name` (the current directory holds it).
// An interrupt (interrupt.h) stops the child at once (SIGKILL) and reaps
// it; the child dies with this process too (PR_SET_PDEATHSIG).
// `contacts` is the number of contacts that the walks after the first go
// over (-1: as many as the first walk, which is the contacts stage's own).
StageResult runStage(const StageSpec& s, const char* name, Progress progress, int32_t contacts);

}  // namespace dbconvert
