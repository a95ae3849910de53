// sysio.h — the system calls of the storage layer, in one place.
//
// Every transfer of a header, record or page is one pread/pwrite; a block of
// adjacent slots may be read in one pread. Tests may divert writes, commits
// and closes through hooks (to fail a write, cut it short, stop the process
// at a chosen point, or fail the commit or the close of a file); programs
// never set them.
//
// Every commit of a store file goes through syncFile or syncData, and both
// reach syncHook; a folder is committed by syncFile on a descriptor of the
// folder itself (lioSyncFolder), so the hook sees that too and can tell it
// by fstat. Writes are writeAt, closes closeFile.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace isam::sysio {

using WriteHook = ssize_t (*)(int fd, const void* buf, size_t n, off_t off);
using FileHook = int (*)(int fd);

// Null unless a test installs one.
extern WriteHook writeHook;
extern FileHook syncHook;
extern FileHook closeHook;

inline ssize_t writeAt(int fd, const void* buf, size_t n, off_t off) {
  if (writeHook != nullptr) return writeHook(fd, buf, n, off);
  return ::pwrite(fd, buf, n, off);
}

// Commits the file's contents to the disk: 0, or -1 with errno.
inline int syncFile(int fd) {
  if (syncHook != nullptr) return syncHook(fd);
  return ::fsync(fd);
}

// Commits the file's contents and the size that reads them, not the times:
// enough for the mark and the slots. 0, or -1 with errno. A test's syncHook
// stands for it as for syncFile.
inline int syncData(int fd) {
  if (syncHook != nullptr) return syncHook(fd);
  return ::fdatasync(fd);
}

inline int closeFile(int fd) {
  if (closeHook != nullptr) return closeHook(fd);
  return ::close(fd);
}

// Writes of the files that programs place beside the store (header files,
// the lookup file, side files, exports, plans) go through writeOwnAt, so
// that a test may divert them too; writeHook sees the store's writes alone.
// Null unless a test installs one.
extern WriteHook ownWriteHook;

inline ssize_t writeOwnAt(int fd, const void* buf, size_t n, off_t off) {
  if (ownWriteHook != nullptr) return ownWriteHook(fd, buf, n, off);
  return ::pwrite(fd, buf, n, off);
}

// Reads too, for the tests of the programs that only read (to fail a read,
// or to change a file between two reads); null unless a test installs one.
using ReadHook = ssize_t (*)(int fd, void* buf, size_t n, off_t off);
extern ReadHook readHook;

inline ssize_t readAt(int fd, void* buf, size_t n, off_t off) {
  if (readHook != nullptr) return readHook(fd, buf, n, off);
  return ::pread(fd, buf, n, off);
}

}  // namespace isam::sysio
