// powercut_shim.cpp — the C library's file calls, defined in the test
// program so that the recorder sees the calls that pass around the storage
// layer's seam. Outside a recording each passes the call on unchanged, but
// for the commits (fsync, fdatasync, sync, syncfs): the checks run the
// programs again on scratch copies of the states, whose durability means
// nothing, so there a commit answers success at once. A recorded run makes
// every commit it asks for.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "tests/reliability/powercut.h"
#include "tests/reliability/powercut_libc.h"

namespace {

// Finds the definition of `name` that follows this program's own in the dynamic linker's search
// order, which is the C library's. Calling the function by its plain name from here would land in
// the definitions below and recurse. There is nothing to fall back on when the symbol is absent,
// so the process aborts.
template <typename F>
F next(const char* name) {
  void* p = ::dlsym(RTLD_NEXT, name);
  if (p == nullptr) std::abort();
  return reinterpret_cast<F>(p);
}

// Declares a static `f` in the function that uses it, so each wrapper looks its symbol up once, on
// its first call. The `::` matters: inside the libc namespace the bare name would mean the wrapper
// itself.
#define NEXT(name) static const auto f = next<decltype(&::name)>(#name)

using reliability::powercut::recording;
namespace pc = reliability::powercut;

// Reads the optional mode only when the flags say the caller passed one, since va_arg on a missing
// argument is undefined. O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared:
// O_RDONLY | O_DIRECTORY shares a bit with it but yields mode 0.
mode_t modeOf(int flags, std::va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

}  // namespace

namespace reliability::powercut::libc {

ssize_t write(int fd, const void* buf, size_t n) { NEXT(write); return f(fd, buf, n); }
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) { NEXT(pwrite); return f(fd, buf, n, off); }
ssize_t writev(int fd, const struct iovec* iov, int count) { NEXT(writev); return f(fd, iov, count); }
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t off) { NEXT(pwritev); return f(fd, iov, count, off); }
int fsync(int fd) { NEXT(fsync); return f(fd); }
int fdatasync(int fd) { NEXT(fdatasync); return f(fd); }
void sync() { NEXT(sync); f(); }
int syncfs(int fd) { NEXT(syncfs); return f(fd); }
int openat(int dirfd, const char* path, int flags, mode_t mode) { NEXT(openat); return f(dirfd, path, flags, mode); }
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  NEXT(renameat2);
  return f(fromDir, from, toDir, to, flags);
}
int unlinkat(int dirfd, const char* path, int flags) { NEXT(unlinkat); return f(dirfd, path, flags); }
int mkdirat(int dirfd, const char* path, mode_t mode) { NEXT(mkdirat); return f(dirfd, path, mode); }
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  NEXT(linkat);
  return f(fromDir, from, toDir, to, flags);
}
int truncate(const char* path, off_t len) { NEXT(truncate); return f(path, len); }
int ftruncate(int fd, off_t len) { NEXT(ftruncate); return f(fd, len); }
FILE* fdopen(int fd, const char* mode) { NEXT(fdopen); return f(fd, mode); }
int fclose(FILE* file) { NEXT(fclose); return f(file); }

}  // namespace reliability::powercut::libc

namespace libc = reliability::powercut::libc;

extern "C" {

// While recording, onWrite makes the system call itself, so it must not be made here as well. With
// `positioned` false the 0 is only a filler: the write goes to the descriptor's own position.
ssize_t write(int fd, const void* buf, size_t n) {
  return recording() ? pc::onWrite(fd, buf, n, 0, false) : libc::write(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return recording() ? pc::onWrite(fd, buf, n, off, true) : libc::pwrite(fd, buf, n, off);
}
// The 64-bit names go through the plain ones, so that a call by either name is recorded, and
// recorded once.
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }
ssize_t writev(int fd, const struct iovec* iov, int count) {
  return recording() ? pc::onWritev(fd, iov, count, 0, false) : libc::writev(fd, iov, count);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t off) {
  return recording() ? pc::onWritev(fd, iov, count, off, true) : libc::pwritev(fd, iov, count, off);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t off) { return pwritev(fd, iov, count, off); }

// Outside a recording the descriptor is not even looked at: a closed or invalid one gets 0 too.
int fsync(int fd) { return recording() ? pc::onSync(fd, false) : 0; }
int fdatasync(int fd) { return recording() ? pc::onSync(fd, true) : 0; }
// The real sync comes first and the event after it, so the log claims durability only once the
// call has returned. syncfs keeps the same order and logs nothing when the call fails.
void sync() noexcept {
  if (!recording()) return;
  libc::sync();
  pc::onSyncAll();
}
int syncfs(int fd) noexcept {
  if (!recording()) return 0;
  const int r = libc::syncfs(fd);
  if (r == 0) pc::onSyncAll();
  return r;
}

int openat(int dirfd, const char* path, int flags, ...) {
  std::va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return recording() ? pc::onOpen(dirfd, path, flags, mode) : libc::openat(dirfd, path, flags, mode);
}
int open(const char* path, int flags, ...) {
  std::va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return recording() ? pc::onOpen(AT_FDCWD, path, flags, mode) : libc::openat(AT_FDCWD, path, flags, mode);
}
// Variadic arguments cannot be handed on as they are, so the mode is unpacked here and passed
// explicitly. When the flags need no mode, open gets a 0 that its own modeOf leaves unread.
int open64(const char* path, int flags, ...) {
  std::va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return open(path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  std::va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openat(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return creat(path, mode); }

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  return recording() ? pc::onRename(fromDir, from, toDir, to, flags) : libc::renameat2(fromDir, from, toDir, to, flags);
}
// The three rename calls meet in renameat2, where the recording choice is made once; flags 0 gives
// the ordinary rename that replaces an existing target.
int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  return renameat2(fromDir, from, toDir, to, 0);
}
int rename(const char* from, const char* to) noexcept { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  return recording() ? pc::onUnlink(dirfd, path, flags) : libc::unlinkat(dirfd, path, flags);
}
int unlink(const char* path) noexcept { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) noexcept { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }
// lstat does not follow links, so a symbolic link to a folder is unlinked as a name instead of
// being treated as a folder. If lstat fails, `folder` stays false and unlinkat reports the error.
int remove(const char* path) noexcept {
  struct stat st {};
  const bool folder = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  return unlinkat(AT_FDCWD, path, folder ? AT_REMOVEDIR : 0);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  return recording() ? pc::onMkdir(dirfd, path, mode) : libc::mkdirat(dirfd, path, mode);
}
int mkdir(const char* path, mode_t mode) noexcept { return mkdirat(AT_FDCWD, path, mode); }

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
  return recording() ? pc::onLink(fromDir, from, toDir, to, flags) : libc::linkat(fromDir, from, toDir, to, flags);
}
int link(const char* from, const char* to) noexcept { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

// onTruncate serves both forms: a path with descriptor -1 from here, a null path with a real
// descriptor from ftruncate.
int truncate(const char* path, off_t len) noexcept {
  return recording() ? pc::onTruncate(path, -1, len) : libc::truncate(path, len);
}
int truncate64(const char* path, off_t len) noexcept { return truncate(path, len); }
int ftruncate(int fd, off_t len) noexcept {
  return recording() ? pc::onTruncate(nullptr, fd, len) : libc::ftruncate(fd, len);
}
int ftruncate64(int fd, off_t len) noexcept { return ftruncate(fd, len); }

// Reported only after the stream exists, so a failed fdopen leaves the descriptor recorded as an
// ordinary one.
FILE* fdopen(int fd, const char* mode) noexcept {
  FILE* file = libc::fdopen(fd, mode);
  if (file != nullptr && recording()) pc::onStdio(fd);
  return file;
}
int fclose(FILE* file) {
  if (recording() && file != nullptr) {
    ::fflush(file);
    // The flush above has to come first, so that buffered bytes are in the file when its content
    // is recorded, and both must precede the real fclose, after which the stream and its
    // descriptor are gone. Streams that never passed through fdopen arrive here too, so
    // onStdioClose can get a descriptor that onStdio was never told of.
    pc::onStdioClose(::fileno(file));
  }
  return libc::fclose(file);
}

}  // extern "C"
