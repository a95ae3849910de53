// place.h — a new database made beside its final name and put in place by
// renames, so that the folder holds either what it held before or the whole
// new database.
//
// All in the directory DIR of the database DIR/BASE:
//   DIR/BASE.importing/          made exclusively; the new database is built
//                                in it under its final file names
//   DIR/BASE.importing/plan      written as plan.part (exclusively, synced)
//                                and renamed, the folder synced, once every
//                                file of the new database is complete and
//                                synced: from then on the import is to be
//                                finished
//   DIR/BASE.before-import/      with --replace: the old files of BASE
//                                are moved into it before the first new
//                                file arrives
// The plan, text, one line each: "dbimport plan 1", "replace 0|1", then
// "old<TAB>FILE" per old file to move aside and "new<TAB>FILE" per new file.
// Steps: mkdir BASE.before-import (replace), move each old file into it
// (the header file and the data files first), sync both folders; move each
// new file to DIR (the index files first, the data files and the header
// file last), sync DIR; remove the plan
// and BASE.importing, sync DIR. A new file leaves BASE.importing only after
// every old file left DIR, so the names under DIR are all old or all new,
// and a table whose data file is there has all its index files there: a
// program that opens the database in between finds a data file missing.
//
// A later run that finds BASE.importing finishes what was stopped: with a
// plan, the steps still to do (an old file still in DIR while every new
// file is still in BASE.importing is moved aside; a new file still in
// BASE.importing is moved in); without a plan, the unfinished build is
// removed. Either way nothing of the user's is lost.
//
// The run that made BASE.importing, or finishes what it holds, keeps an
// exclusive lock (flock) on the folder: a second run that finds it locked is
// refused, never takes it for what a stopped run left.
//
// Every file made is made exclusively without following links. The files
// of the new database and, with --replace, the old files carry an exclusive
// OFD lock (F_OFD_SETLK) from before they move until the process ends.
#pragma once

#include <string>
#include <vector>

namespace dbimport {

struct Place {
  std::string dir;      // DIR ("." when the name has none)
  std::string base;     // BASE
  std::string work;     // DIR/BASE.importing
  std::string backup;   // DIR/BASE.before-import
  std::vector<std::string> oldFiles;  // names in DIR, with --replace
  std::vector<std::string> newFiles;  // names in work
  std::vector<int> locks;
  int workLock = -1;    // the work folder, locked (flock) while this run owns it
};

Place placeOf(const std::string& name);

// The files of database BASE in DIR (BASE + a database extension), sorted.
std::vector<std::string> filesOf(const Place& p);

// Finishes or removes what an earlier run left in BASE.importing. "" when
// there was nothing, else what was done ("finished ..." or "removed ...");
// false with `why` on a failure.
bool recoverEarlier(Place& p, std::string& done, std::string& why);

// Takes the exclusive lock of a file (by its path); false with `why`.
bool lockFile(Place& p, const std::string& path, std::string& why);

// Makes the work folder (exclusive); false with `why`.
bool makeWork(Place& p, std::string& why);
// Syncs every new file (locking it) and the work folder, writes the plan,
// and runs the steps. False with `why`; after a failure before the plan the
// work folder is removed, after one later the steps done are undone.
bool putInPlace(Place& p, bool replace, std::string& why);
// Removes the work folder and what it holds (after a failure or interrupt).
void abandonWork(Place& p);

// Fsyncs a folder; false with `why`.
bool syncFolder(const std::string& dir, std::string& why);
// Creates a file exclusively without following links, writes `bytes`,
// syncs and closes it; false with `why`.
bool writeNewFile(const std::string& path, const void* bytes, size_t n, std::string& why);

// Test seam: called after each durable step of putInPlace with its number
// from 1 (a test stops the process there). Null: nothing.
using PlacePointHook = void (*)(int point);
void setPlacePointHook(PlacePointHook hook);

}  // namespace dbimport
