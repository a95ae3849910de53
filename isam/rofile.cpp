// rofile.cpp — files of the store opened for reading only.
#include "isam/rofile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "isam/lock.h"
#include "isam/sysio.h"

namespace isam {

namespace sysio {
ReadHook readHook = nullptr;
}

RoFile::~RoFile() {
  if (fd >= 0) ::close(fd);
}

Opened openReadOnly(const std::string& name, RoFile& f, int& err) {
  // O_NOATIME where the owner allows it, so that not even the access time
  // moves; O_NONBLOCK so that a pipe of that name cannot hold the reader up.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return errno == ENOENT ? Opened::missing : Opened::failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return Opened::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Opened::notAFile;
  }
  // A file that a program changes is held by it alone: the reader is
  // refused rather than shown a file in the middle of a change.
  const LockResult locked = lockWhole(fd, name.c_str(), LockKind::shared);
  if (locked != LockResult::ok) {
    err = locked == LockResult::inUse ? EWOULDBLOCK : errno;
    ::close(fd);
    return locked == LockResult::inUse ? Opened::inUse : Opened::failed;
  }
  f.fd = fd;
  f.size = int64_t(st.st_size);
  return Opened::ok;
}

bool readAt(const RoFile& f, int64_t offset, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = sysio::readAt(f.fd, buf + got, n - got, off_t(offset + int64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace isam
