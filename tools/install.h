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
// a tab (names with a tab or a line end are refused):
//   dbconvert install 1
//   database<TAB>NAME
//   mkdir<TAB>BACKUP
//   move<TAB>FROM<TAB>TO            one line per move, in order
//   remove<TAB>{x}{x}xx.xxx
//   planned                          the plan is whole from here on
//   done<TAB>K                       step K (from 1) is on disk
//   undo                             the install is being undone
//   undone<TAB>K                     step K is reversed on disk
// The plan is written and synced (file and directory) before the first
// step; after each step the directories it changed are synced, then its
// record is appended and synced. So at most one step is done without its
// record, and whether it was done shows in the files: the steps run one
// after another and no later one has touched its names yet.
//
// A run that finds the journal finishes the install when every step still
// to do can be done (each file to move is there and its new name is free),
// and undoes it otherwise: the done steps reversed, last first, then the
// files of the new database removed. A journal without "planned" means no
// step began: the new database's files are removed. Either way the journal
// goes last.
#pragma once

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

enum class InstallResult { installed, finished, undone, failed };

// Installs the new database "{x}{x}xx" as `name`, the old files going to
// `backup`. On a failed step the done steps are undone; `installed` or
// `failed` (the message is written).
InstallResult install(const std::string& name, const std::string& backup);

// Finishes or undoes the install the journal describes. `name` is the
// database the run was asked for; a journal of another database is refused.
// The messages say which; `finished`, `undone` or `failed`.
InstallResult recover(const std::string& name);

// Test seam: called after every durable action of an install (a step on
// disk, a journal record synced) with its running number from 1; a test
// stops the process there. Null: nothing.
using InstallPointHook = void (*)(int point);
void setInstallPointHook(InstallPointHook hook);

}  // namespace dbconvert
