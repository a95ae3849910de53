// install.h — puts a converted database in place of the old one, by
// renames only, with a journal that lets a later run finish or undo an
// install that was stopped at any point.
//
// The steps, all in the directory of the database NAME:
//   mkdir   BACKUP                       (when the folder does not exist)
//   move    NAME.<ext>  BACKUP/NAME.<ext>   each file of the old database
//   move    {x}{x}xx.<ext>  NAME.<ext>      each file of the new one
//   remove  {x}{x}xx.xxx                    the lookup file
// Every old file leaves NAME before the first new one arrives, so the files
// under NAME are all old or all new, never a mix.
//
// The journal "{x}{x}xx.jnl", text, one record a line, fields separated by
// a tab (names with a tab or a line end are refused). Every run makes it
// before anything else (exclusively, without following a link), holds it
// locked (an open file description lock, exclusive) until it ends, and
// removes it last; a journal another live run holds is never taken for a
// stopped one: the run is refused ("{x}{x}xx.jnl is in use by another
// program"). Its first two records are written when it is made, the plan
// by the install:
//   dbconvert install 1
//   database<TAB>NAME
//   mkdir<TAB>BACKUP
//   move<TAB>FROM<TAB>TO            one line per move, in order
//   remove<TAB>{x}{x}xx.xxx
//   planned                          the plan is whole from here on
//   done<TAB>K                       step K (from 1) is on disk
//   undo                             the install is being undone
//   undone<TAB>K                     step K is reversed on disk
// Every file to be moved is synced, then the plan is written and synced,
// before the first step; after each step the directories it changed are
// synced (the database's folder, the backup folder), then its record is
// appended and synced; the journal goes after the last step's record, and
// its removal is followed by a sync of its folder. So at most one step is done without its
// record, and whether it was done shows in the files: the steps run one
// after another and no later one has touched its names yet.
//
// A run that finds the journal finishes the install when every step still
// to do can be done (each file to move is there and its new name is free),
// and undoes it otherwise: the done steps reversed, last first, then the
// files of the new database removed. A journal without "planned" means no
// step began (the run stopped during the conversion, or while writing the
// plan): every "{x}{x}xx.*" file is removed, as is the run's. A journal cut
// before its first two records were whole (empty, say) means the same.
// Either way the journal goes last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dbconvert {

constexpr char kJournal[] = "{x}{x}xx.jnl";

// True for an extension (with its dot) that the files of a database carry:
// .hdr, .dt, .not, .log, .rem, and .nx, .nt, .lo, .re followed by digits.
bool isDatabaseExtension(const std::string& ext);

// Names in the current directory that begin with `prefix`, sorted.
std::vector<std::string> filesStartingWith(const std::string& prefix);

// The files of database `name` in the current directory: `name` followed
// by a database extension, sorted.
std::vector<std::string> databaseFiles(const std::string& name);

// A rename that never replaces a file: false (errno EEXIST) when the new
// name is taken.
bool renameFree(const std::string& from, const std::string& to);

// Removes a file; true when it is gone (or was not there), else writes
// "dbconvert: cannot remove FILE: REASON".
bool removeFile(const std::string& file);

// Checks a backup folder before any work: it must not exist or be an empty
// directory, and its parent must lie on the file system of the current
// directory (renames do not cross file systems). "" when it will do, else
// the reason.
std::string checkBackupFolder(const std::string& backup);

// The journal of this run, open and locked.
struct Journal {
  int fd = -1;
  int64_t size = 0;  // bytes written so far
};

enum class JournalFound {
  created,  // made for this run (database `name`), synced with its folder
  left,     // left by a run that stopped: locked now, for recover()
  busy,     // held by a live run (the message is written)
  failed,   // could not be made or opened (the message is written)
};
JournalFound openJournal(const std::string& name, Journal& j);

// Removes the journal, then syncs its folder; false with the message
// naming the step ("... after its removal").
bool removeJournal(Journal& j);
// Closes it, left on disk.
void closeJournal(Journal& j);

// Removes every "{x}{x}xx.*" file but the journal and syncs the folder;
// false with the message.
bool removeTemporaryFiles();

enum class InstallResult { installed, finished, undone, interrupted, failed };

// Installs the new database "{x}{x}xx" as `name`, the old files going to
// `backup`. `stop` is asked before each step; when it says so, or when a
// step fails, the done steps are undone and the new files removed
// (`interrupted` or `failed`; the journal is gone then). `installed`: the
// journal is gone too. `failed` before the first step (a file or the plan
// could not be synced): the journal and the new files are left to the
// caller. A failure writes its message.
InstallResult install(Journal& j, const std::string& name, const std::string& backup, bool (*stop)());

// Finishes or undoes the install the journal describes. `name` is the
// database the run was asked for; a journal of another database is refused.
// The messages say which; `finished`, `undone` or `failed`.
InstallResult recover(Journal& j, const std::string& name);

// Test seam: called after every durable action of an install (a step on
// disk, a journal record synced) with its running number from 1; a test
// stops the process there. Null: nothing.
using InstallPointHook = void (*)(int point);
void setInstallPointHook(InstallPointHook hook);

}  // namespace dbconvert
