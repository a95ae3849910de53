// lock.cpp — one program at a time on the files of a database.
#include "isam/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace isam {

namespace {

// A file held for the whole run: which file, how, and on what descriptor.
struct Held {
  dev_t dev;
  ino_t ino;
  LockKind kind;
  int fd;
};

std::vector<Held>& heldFiles() {
  static std::vector<Held> held;
  return held;
}

std::string& refusedName() {
  static std::string name;
  return name;
}

bool covers(LockKind have, LockKind want) { return have == LockKind::exclusive || want == LockKind::shared; }

const Held* heldAs(dev_t dev, ino_t ino) {
  for (const Held& h : heldFiles())
    if (h.dev == dev && h.ino == ino) return &h;
  return nullptr;
}

LockResult setLock(int fd, const char* name, LockKind kind) {
  struct flock l {};
  l.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // the whole file, however long it grows
  if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return LockResult::ok;
  if (errno == EAGAIN || errno == EACCES) {
    refusedName() = name;
    return LockResult::inUse;
  }
  return LockResult::failed;
}

}  // namespace

LockResult lockWhole(int fd, const char* name, LockKind kind) {
  if (!heldFiles().empty()) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return LockResult::failed;
    const Held* h = heldAs(st.st_dev, st.st_ino);
    if (h != nullptr && covers(h->kind, kind)) return LockResult::ok;
  }
  return setLock(fd, name, kind);
}

LockResult holdFile(const std::string& name, LockKind kind) {
  const int mode = kind == LockKind::exclusive ? O_RDWR : O_RDONLY;
  const int fd = ::open(name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A file that cannot be opened so is not held: the program's own open of
  // it fails with its own message.
  if (fd < 0) return LockResult::ok;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LockResult::ok;
  }
  const Held* had = heldAs(st.st_dev, st.st_ino);
  if (had != nullptr && covers(had->kind, kind)) {
    ::close(fd);
    return LockResult::ok;
  }
  const LockResult r = setLock(fd, name.c_str(), kind);
  if (r != LockResult::ok) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return r;
  }
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHeldFdBase);
  // Under a limit of fewer descriptors, the highest ones it allows.
  if (high < 0 && errno == EINVAL) high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHeldFdBase / 2);
  const int err = errno;
  ::close(fd);  // the lock stays with the open, which the high descriptor keeps
  if (high < 0) {
    errno = err;
    return LockResult::failed;
  }
  heldFiles().push_back(Held{st.st_dev, st.st_ino, kind, high});
  return LockResult::ok;
}

namespace {

// fd locked exclusively, or closed with errno kept.
int lockedOrClosed(int fd, const char* name) {
  const LockResult r = lockWhole(fd, name, LockKind::exclusive);
  if (r == LockResult::ok) return fd;
  const int err = r == LockResult::inUse ? EWOULDBLOCK : errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int createLocked(const char* name, mode_t mode) {
  const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  return lockedOrClosed(fd, name);
}

int openLocked(const char* name, bool (*lockedHere)(int fd)) {
  const int fd = ::open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int err = known ? EINVAL : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // Writes to a regular file never block; the flag is dropped so that the
  // descriptor reads and writes as one opened plainly.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (lockedHere != nullptr && lockedHere(fd)) return fd;
  return lockedOrClosed(fd, name);
}

int openForWriting(const char* name, mode_t mode) {
  const int fd = createLocked(name, mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  return openLocked(name);
}

const std::string& inUseName() { return refusedName(); }

void forgetInUse() { refusedName().clear(); }

std::string inUseText(const std::string& name) { return name + " is in use by another program"; }

bool reportInUse(std::FILE* out) {
  if (refusedName().empty()) return false;
  std::fprintf(out, "%s\n", inUseText(refusedName()).c_str());
  return true;
}

}  // namespace isam
