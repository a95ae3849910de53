// dbconvert.h — the whole conversion of a database in one command.
//
// dbconvert/ runs the stages of convert/ on a database as one program: each
// stage in a child process, the checks before and after (check/), and the
// journaled install of the result in place of the old database.
//
//   dbconvert [-q] [--install [--backup DIR]] NAME
//
// Works in the directory of NAME (its directory part, or the current one),
// where the stages put the temporary database "{x}{x}xx". In order:
//   1. the run's journal "{x}{x}xx.jnl" is made and held locked until the
//      run ends (install.h); a journal another run holds refuses this one;
//      a journal left by a stopped run is finished or undone, and the run
//      ends there;
//   2. refused when any other "{x}{x}xx.*" exists, naming them;
//   3. with --install, the backup folder is checked (empty or absent, on
//      the file system of the database);
//   4. the old database is checked read-only (dbcheck); a problem stops the
//      run before anything is written;
//   5. mig1..mig4 run one after another, each in a child process
//      (stage_run.h); their messages pass through unchanged;
//   6. the new database is checked (dbcheck) and counted (migsum), and the
//      table of records before and after is printed on standard output;
//   7. with --install, the new database is put in place of the old one.
// Any failure in 5 or 6 removes the "{x}{x}xx.*" files, all of which this
// run made (2 saw none), and never touches a file of NAME; so does an old
// file changed while only read (a digest of its bytes, header_keep.h) or a
// header not put back, and nothing is installed then. SIGINT, SIGTERM and
// SIGHUP (interrupt.h) stop the stage, remove the run's files, put back the
// old headers and end the run; during 7 they wait for the step under way,
// and the install is undone unless its last step was done.
//
// Exit codes: 0 success, 1 failure, 2 usage, 128 + the signal when
// interrupted.
#pragma once

namespace dbconvert {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// The program: options, the steps above, the exit code. The current
// directory is the same again when it returns.
int dbconvertMain(int argc, const char* const* argv);

}  // namespace dbconvert
