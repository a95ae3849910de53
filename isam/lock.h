// lock.h — one program at a time on the files of a database.
//
// A program that changes a database holds an exclusive lock on each file it
// opens for reading and writing, a program that only reads holds a shared
// one. The locks are advisory open file description locks over the whole
// file (fcntl F_OFD_SETLK): a lock belongs to one open of the file, goes
// with every descriptor duplicated from it or inherited over fork, and ends
// when the last of them is closed. No lock is ever waited for: a file locked
// elsewhere is refused at once, and the name of the file is kept for the
// message "NAME is in use by another program". The system does not tell who
// holds such a lock (its process id reads as -1), so the message names none.
//
// A file can also be held for the whole run (holdFile): the program takes
// the locks of a database before its first change, and then neither its
// own later opens of those files nor those of its forked workers are
// refused by them, since the held open is inherited. The held descriptors
// are kept at kHeldFdBase and above (half of it under a lower limit of
// descriptors), out of the numbers a store file gets,
// because a file's header records the descriptor it was open under.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace isam {

enum class LockKind { shared, exclusive };
enum class LockResult { ok, inUse, failed };

constexpr int kHeldFdBase = 512;

// Locks the whole file open on fd, unless this process holds the same file
// (holdFile) with a lock that covers `kind`. inUse: another open holds a
// conflicting lock (its name is kept for inUseName); failed: errno is set.
LockResult lockWhole(int fd, const char* name, LockKind kind);

// Opens `name` (without following a symbolic link, without blocking) and
// holds it locked until the process ends. ok also when no file of that name
// exists (there is nothing to hold) or when it is held already with a lock
// that covers `kind`. failed: errno is set (ENOENT never).
LockResult holdFile(const std::string& name, LockKind kind);

// Files written outside the file table (header files, the lookup file,
// side files) are opened here, so that a symbolic link or a pipe planted
// under a name is refused, never followed or waited on. Each answers a
// descriptor open for reading and writing and locked exclusively, or -1
// with errno: EEXIST for a name that stands already (a symbolic link too),
// ELOOP for a symbolic link, EINVAL for what is not a regular file,
// EWOULDBLOCK for a file in use (inUseName names it).
//
// A new file: O_CREAT | O_EXCL | O_NOFOLLOW.
int createLocked(const char* name, mode_t mode);
// An existing regular file, not through a symbolic link, without blocking.
// `lockedHere`, when given, tells of the open file whether this program
// holds its lock already on another open, which then stands for this one.
int openLocked(const char* name, bool (*lockedHere)(int fd) = nullptr);
// createLocked, and where the name stands already, openLocked.
int openForWriting(const char* name, mode_t mode);

// The file that the last refusal found in use; empty when there was none.
const std::string& inUseName();
void forgetInUse();

// The refusal of a file in use: "NAME is in use by another program".
std::string inUseText(const std::string& name);
// For the programs: writes inUseText and a line end to `out` when a refusal
// was met; true when it wrote it.
bool reportInUse(std::FILE* out);

}  // namespace isam
