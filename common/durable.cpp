// durable.cpp — files of our own written whole and committed to the disk.
#include "common/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "isam/sysio.h"

namespace common {

size_t writeAll(int fd, const void* bytes, size_t n, off_t off, WriteFn write) {
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < n) {
    // The offset advances with the data: if 60 of 100 bytes at offset 0 are taken, the next call
    // writes 40 at offset 60.
    const ssize_t w = write(fd, p + done, n - done, off + off_t(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the caller.
      if (w == 0) errno = ENOSPC;
      break;
    }
    done += size_t(w);
  }
  return done;
}

ssize_t streamWrite(int fd, const void* buf, size_t n, off_t) { return ::write(fd, buf, n); }

int createExclusive(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool fillAndClose(int fd, const void* bytes, size_t n) {
  // A short write skips the commit, so errno still tells why the write failed.
  const bool ok = writeAll(fd, bytes, n, 0) == n && isam::sysio::syncFile(fd) == 0;
  // Closing may change errno, so the earlier failure's value is put back; otherwise the close's
  // own errno stands.
  const int err = errno;
  const bool closed = isam::sysio::closeFile(fd) == 0;
  if (!ok) errno = err;
  return ok && closed;
}

bool createFile(const std::string& path, const void* bytes, size_t n) {
  const int fd = createExclusive(path);
  return fd >= 0 && fillAndClose(fd, bytes, n);
}

}  // namespace common
