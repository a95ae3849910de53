// powercut.h — a power-cut simulator: every file call of a run recorded,
// and the files a power cut at a chosen point of it could leave rebuilt.
//
// The recorder sees the run's files in two ways. The storage layer's seam
// (isam/sysio.h: writeHook, syncHook) brings every slot, page and header
// write and every sync of a store file. What passes around the seam is
// caught by interposition: the test program defines open, openat, creat,
// write, pwrite, writev, pwritev, fsync, fdatasync, sync, syncfs, rename,
// renameat, renameat2, unlink, unlinkat, remove, mkdir, mkdirat, rmdir,
// link, linkat, truncate, ftruncate, fdopen and fclose itself
// (powercut_shim.cpp) and calls the C library's through
// dlsym(RTLD_NEXT). The programs under test run as library calls in a
// forked child of the test program (and fork their own workers), so the
// definitions of the test program reach every process of a run without a
// preload library; a preload shim would only be needed for programs that
// are exec'd, and no program under test execs one. Outside a recording
// the definitions pass the call on, but for the commits, which answer
// success at once (the checks' scratch copies need no durability).
//
// Only files and folders under the run's folder are recorded; each file is
// known by its inode, so a rename or a removal keeps its bytes. Every event
// is made under one lock shared by the processes of a run, the system call
// included, so the order of the log is the order of the effects. A write
// records its bytes; a sync of a file records a hash of the file's bytes,
// which the replay compares with its own copy (a write the recorder missed
// fails the test); a file written through stdio (fdopen) has its whole
// bytes recorded at each sync and at its fclose, since stdio writes inside
// the C library where no definition reaches. A call that reaches none of
// these (fopen, a raw system call, a shared mapping) is found at the end:
// the replay must leave every name with the bytes the run left.
//
// The replay keeps two copies of each file (its current bytes and those of
// its last fsync or fdatasync) and two of each folder (its current names
// and those of its last sync). At a cut after event k, the models give:
//   unsyncedLost   every file holds the bytes of its last sync (none, for a
//                  file created and never synced); names as after k. A
//                  file system that commits its metadata but not the data
//                  written since a file's last sync (ext4's delayed
//                  allocation, or any page cache) leaves this.
//   tornWrite      every write up to k kept, and the k-th write (a
//                  sampled one) kept only up to a 512-byte sector boundary
//                  near its middle, nothing of it when it lies within one
//                  sector (a sector is written whole or not at all); names
//                  as at the cut.
//   dirLost        every write up to k kept, but every create, rename,
//                  removal and mkdir not followed by a sync of its folder
//                  is lost: a new name is missing, a renamed file keeps its
//                  old name, a removed one is back with the bytes it had.
//                  A rename between two folders is one change, kept once
//                  either folder is synced after it (as a journaling file
//                  system commits it whole), never half of it.
// What a synced file or folder holds is durable in every model; no model
// invents bytes that were never written. The cuts: after every sync (of a
// file or a folder) and every change of a folder under unsyncedLost and
// dirLost; at sampled writes under tornWrite and dirLost; and at the end
// of the run. A state that the same run already gave (the same names with
// the same bytes) is built and counted once, under the model that gave it
// first; the cuts at the end of the run are always checked.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"

namespace reliability::powercut {

using Bytes = std::vector<uint8_t>;

enum class Kind : uint8_t {
  write,     // bytes at an offset of a file
  truncate,  // a file cut or extended to a length
  content,   // the whole bytes of a file written through stdio
  sync,      // fsync or fdatasync of a file or of a folder
  syncAll,   // sync or syncfs
  create,    // a new file by name
  tmpfile,   // a new file without a name (O_TMPFILE)
  mkdir,
  rename,    // flags as renameat2's
  remove,    // a file's name
  rmdir,
  link,      // a new name of a file
  unsupported,
};

struct Event {
  Kind kind;
  bool folder = false;  // a sync of a folder
  uint32_t flags = 0;   // of a rename
  uint64_t ino = 0;     // the file of a write, truncate, content, sync, create, tmpfile, mkdir, link
  int64_t off = 0;      // write: offset; truncate: length; sync of a file: its size
  uint64_t hash = 0;    // sync of a file: the hash of its bytes
  std::string path;     // relative to the run's folder
  std::string path2;    // the new name of a rename
  const uint8_t* data = nullptr;  // write, content: the bytes (in the recorder's memory)
  size_t len = 0;
};

// An entry of the run's folder before the run.
struct Initial {
  std::string path;  // relative
  uint64_t ino;
  bool folder;
  Bytes bytes;
};

struct Recording {
  std::string dir;  // the run's folder, as the run left it
  Outcome outcome;  // exit, output (the harness's counters stay zero)
  std::vector<Initial> initial;
  std::vector<Event> events;  // valid until the next recording
  int64_t writes = 0, syncs = 0, folderSyncs = 0, folderChanges = 0;
};

// Runs body() in a forked child (chdir into `dir` is up to it) and records
// every file call under `dir`.
Recording record(const std::string& dir, const std::function<int()>& body);

enum class Model { unsyncedLost, tornWrite, dirLost };
constexpr int kModels = 3;
const char* nameOf(Model m);

// One state a power cut could leave.
struct Cut {
  Model model;
  size_t event;      // the cut follows events [0, event); tornWrite tears events[event]
  std::string what;  // in words, for a failure
  bool atEnd;        // the cut follows the whole run
};

struct StateCounts {
  int cuts[kModels] = {};      // cuts tried per model
  int distinct[kModels] = {};  // states built and checked per model
};

// Builds, for every cut of `r` (tornWrite and dirLost at `writePoints`
// sampled writes), the files it leaves in a fresh folder, and calls
// check(cut, folder) once per distinct state; the folder is removed after.
// Problems of the replay itself (a write the recorder missed, a call it
// cannot model) go to `faults`.
StateCounts forEachState(const Recording& r, int writePoints,
                         const std::function<void(const Cut&, const std::string&)>& check,
                         std::vector<std::string>& faults);

// ---- for powercut_shim.cpp ----

// True in a process of a run being recorded.
bool recording();

// What the shim reports. Each is called only while recording; the ones
// taking a system call make it themselves, under the recorder's lock, and
// answer its result.
ssize_t onWrite(int fd, const void* buf, size_t n, off_t off, bool positioned);
ssize_t onWritev(int fd, const struct iovec* iov, int count, off_t off, bool positioned);
int onSync(int fd, bool dataOnly);
void onSyncAll();
int onOpen(int dirfd, const char* path, int flags, mode_t mode);
int onRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int onUnlink(int dirfd, const char* path, int flags);
int onMkdir(int dirfd, const char* path, mode_t mode);
int onLink(int fromDir, const char* from, int toDir, const char* to, int flags);
int onTruncate(const char* path, int fd, off_t len);
void onStdio(int fd);        // fd is written through stdio from now on
void onStdioClose(int fd);   // before the fclose of such a file

}  // namespace reliability::powercut
