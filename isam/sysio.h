// sysio.h — the system calls of the storage layer, in one place.
//
// Every transfer of a header, record or page is one pread/pwrite. Tests may
// divert writes through a hook (to fail a write, cut it short, or stop the
// process at a chosen point); programs never set it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace isam::sysio {

using WriteHook = ssize_t (*)(int fd, const void* buf, size_t n, off_t off);

// Null unless a test installs one.
extern WriteHook writeHook;

inline ssize_t writeAt(int fd, const void* buf, size_t n, off_t off) {
  if (writeHook != nullptr) return writeHook(fd, buf, n, off);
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
