// powercut.cpp — the recorder of a run's file calls, and the replay that
// builds the states a power cut could leave.
#include "tests/reliability/powercut.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "isam/sysio.h"
#include "tests/reliability/powercut_libc.h"
#include "tests/reliability/stages.h"
#include "tests/test_support.h"

namespace reliability::powercut {

namespace fs = std::filesystem;

namespace {

// Room for a path, its closing zero included. record aborts when the root does not fit, and relOf
// gives no answer when the working folder does not.
constexpr int kPathRoom = 1024;
constexpr int kMaxInodes = 4096;
constexpr size_t kLogRoom = size_t(512) << 20;  // reserved, touched only as used
constexpr int kMaxFds = 4096;
// The unit of a torn write: forEachState cuts a write at a multiple of this offset in the file,
// never inside a sector.
constexpr size_t kSector = 512;

// The head of the memory the processes of a run share; the log follows it.
struct Shared {
  pthread_mutex_t lock;
  char root[kPathRoom];
  size_t rootLen;
  // Inode numbers are unique within one device only, so the hooks compare a file's device with
  // this before they look its number up.
  dev_t dev;
  int32_t inodes;
  // Entries stay after a file is removed. A number the system gives out again is found here
  // already, and its create event makes the replay start a new node for it.
  uint64_t inode[kMaxInodes];  // the files and folders under the root
  // The offset from logBase where the next event goes; a multiple of 8, as reserve rounds each
  // event up.
  uint64_t used;               // bytes of log
  // Set when the inode table or the log is full. record turns it into an unsupported event, so the
  // replay reports a fault instead of trusting a log with gaps.
  int32_t overflow;
};

// One event in the log, followed by its path, its second path and its bytes,
// padded to 8 bytes. The log lives in memory only, in this process's layout.
struct Head {
  uint8_t kind;
  uint8_t folder;
  uint32_t flags;
  uint64_t ino;
  // Its meaning depends on the kind: where a write starts, the new length for a truncate, the
  // file's size for the sync of a file.
  int64_t off;
  // Set for the sync of a file: the hash of the whole file as the disk call left it, which the
  // replay compares with its own copy.
  uint64_t hash;
  uint32_t pathLen;
  uint32_t path2Len;
  uint64_t len;
};

Shared* shared = nullptr;
uint8_t* logBase = nullptr;
bool active = false;     // this process belongs to a run being recorded
bool stdioFd[kMaxFds];   // descriptors written through stdio, per process

void setUp() {
  // The mapping is made once and kept, so a later recording writes over the log of the one before.
  if (shared != nullptr) return;
  const size_t room = sizeof(Shared) + kLogRoom;
  // MAP_SHARED lets forked processes add to the same log and the recording process read it
  // afterwards; MAP_NORESERVE keeps the large log from claiming swap space up front.
  void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) std::abort();
  shared = static_cast<Shared*>(p);
  logBase = static_cast<uint8_t*>(p) + ((sizeof(Shared) + 7) & ~size_t(7));
}

// Every event is made under the run's shared lock, its system call included.
class Lock {
 public:
  // Held to the end of the hook, so the order of the log is the order in which the calls took
  // effect, across processes too. If the call ran outside the lock, two writes to one place could
  // be logged the wrong way round and replay to other bytes.
  Lock() : held_(shared->lock) {}

 private:
  SharedLock held_;
};

// FNV-1a, one byte at a time. The hash so far is passed in as h, so hashing a file in pieces gives
// the same value as hashing it in one go; hashOfFile and the check in Sim::apply rely on that.
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;

// The hooks call this with the lock held; record fills the table before the run starts.
bool tracked(uint64_t ino) {
  for (int i = 0; i < shared->inodes; ++i)
    if (shared->inode[i] == ino) return true;
  return false;
}

void track(uint64_t ino) {
  if (tracked(ino)) return;
  if (shared->inodes == kMaxInodes) {
    shared->overflow = 1;
    return;
  }
  shared->inode[shared->inodes++] = ino;
}

// Room for an event with `extra` bytes after its head; null when the log is
// full (the run then fails its replay).
uint8_t* reserve(size_t extra) {
  // Rounded up to 8 so that the next head is aligned. With a head of 48 bytes and 5 extra, 48 + 5
  // + 7 = 60 is cut down to 56. The reading loop in record must step by the same sum.
  const size_t need = (sizeof(Head) + extra + 7) & ~size_t(7);
  // Checked before used moves, so an event that does not fit leaves the log readable up to its
  // last whole event.
  if (shared->used + need > kLogRoom) {
    shared->overflow = 1;
    return nullptr;
  }
  uint8_t* at = logBase + shared->used;
  shared->used += need;
  return at;
}

// Appends an event; its bytes come from `data` (n of them) unless the
// caller fills them itself at the pointer answered.
uint8_t* append(Kind kind, uint64_t ino, int64_t off, const std::string& path, const std::string& path2 = "",
                const void* data = nullptr, size_t n = 0, bool folder = false, uint32_t flags = 0, uint64_t hash = 0) {
  // n is counted even when data is null: the caller then has n bytes to fill at the pointer
  // returned, and must do so before it gives up the lock.
  uint8_t* at = reserve(path.size() + path2.size() + n);
  if (at == nullptr) return nullptr;
  Head h{};
  h.kind = uint8_t(kind);
  h.folder = folder ? 1 : 0;
  h.flags = flags;
  h.ino = ino;
  h.off = off;
  h.hash = hash;
  h.pathLen = uint32_t(path.size());
  h.path2Len = uint32_t(path2.size());
  h.len = n;
  std::memcpy(at, &h, sizeof h);
  uint8_t* p = at + sizeof h;
  std::memcpy(p, path.data(), path.size());
  p += path.size();
  std::memcpy(p, path2.data(), path2.size());
  p += path2.size();
  if (data != nullptr) std::memcpy(p, data, n);
  return p;
}

std::string pathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[kPathRoom];
  // readlink writes no closing zero, so the string is built from the length it returns. A failure
  // gives an empty string.
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// The path relative to the root, or nothing when it lies outside.
std::optional<std::string> relOf(int dirfd, const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string abs;
  if (path[0] == '/') {
    abs = path;
  } else {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char cwd[kPathRoom];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
      base = cwd;
    } else {
      base = pathOfFd(dirfd);
    }
    abs = base + "/" + path;
  }
  // Worked out on the text alone, so it also serves names that do not exist yet or are already
  // gone. Symbolic links in the path are not resolved.
  std::string norm = fs::path(abs).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  // The character after the root must be a slash. With the root /tmp/r, /tmp/r/a/../b gives b,
  // while /tmp/r2/x shares the prefix but lies outside. The root itself gives an empty string,
  // which is a valid answer and differs from nothing.
  const std::string root(shared->root, shared->rootLen);
  if (norm == root) return std::string();
  if (norm.size() > root.size() && norm.compare(0, root.size(), root) == 0 && norm[root.size()] == '/')
    return norm.substr(root.size() + 1);
  return std::nullopt;
}

// The tracked regular file or folder behind a descriptor.
bool fileOf(int fd, struct stat& st) {
  // st is filled in for the caller, which goes on to use its type, size and inode number. Pipes,
  // sockets and files on another device are turned down here.
  return ::fstat(fd, &st) == 0 && st.st_dev == shared->dev && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
         tracked(st.st_ino);
}

// The hash of a file's first `size` bytes, read through a descriptor of its
// own (the file may be open for writing only); the bytes are also copied to
// `to` when it is given (room for `size`).
uint64_t hashOfFile(int fd, off_t size, uint8_t* to) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Opening the link in /proc gives a new open file with its own access mode, and pread leaves
  // file positions alone, so the caller's descriptor is not disturbed.
  const int in = libc::openat(AT_FDCWD, link, O_RDONLY | O_CLOEXEC, 0);
  uint8_t buf[65536];
  uint64_t h = kFnvStart;
  for (off_t at = 0; in >= 0 && at < size;) {
    const ssize_t got = ::pread(in, buf, size_t(std::min<off_t>(size - at, off_t(sizeof buf))), at);
    if (got <= 0) break;
    h = fnv(h, buf, size_t(got));
    if (to != nullptr) std::memcpy(to + at, buf, size_t(got));
    at += got;
  }
  if (in >= 0) ::close(in);
  return h;
}

// The seam's hooks: the storage layer's writes and syncs.
ssize_t seamWrite(int fd, const void* buf, size_t n, off_t off) { return onWrite(fd, buf, n, off, true); }
int seamSync(int fd) { return onSync(fd, false); }

}  // namespace

bool recording() { return active; }

// A write is made as the gathered write of its one buffer.
ssize_t onWrite(int fd, const void* buf, size_t n, off_t off, bool positioned) {
  const struct iovec one{const_cast<void*>(buf), n};
  return onWritev(fd, &one, 1, off, positioned);
}

ssize_t onWritev(int fd, const struct iovec* iov, int count, off_t off, bool positioned) {
  struct stat st {};
  const Lock lock;
  // Files that are not part of the run get the plain call and leave no event.
  if (!fileOf(fd, st) || !S_ISREG(st.st_mode))
    return positioned ? libc::pwritev(fd, iov, count, off) : libc::writev(fd, iov, count);
  const ssize_t put = positioned ? libc::pwritev(fd, iov, count, off) : libc::writev(fd, iov, count);
  if (put > 0) {
    // Without a given offset the place is known only after the call: the position now, less what
    // was written. At position 4096 after 100 bytes, the write began at 3996. This also holds for
    // a descriptor in append mode, where the position before the call would mislead.
    const off_t at = positioned ? off : ::lseek(fd, 0, SEEK_CUR) - put;
    uint8_t* p = append(Kind::write, st.st_ino, at, "", "", nullptr, size_t(put));
    // The call may write less than it was given, so the copy stops at put bytes. Buffers of 10 and
    // 20 bytes with 15 written give 10 bytes from the first and 5 from the second.
    size_t left = size_t(put);
    for (int i = 0; i < count && left > 0 && p != nullptr; ++i) {
      const size_t take = std::min(left, iov[i].iov_len);
      std::memcpy(p, iov[i].iov_base, take);
      p += take;
      left -= take;
    }
  }
  return put;
}

int onSync(int fd, bool dataOnly) {
  struct stat st {};
  const Lock lock;
  auto real = [&] { return dataOnly ? libc::fdatasync(fd) : libc::fsync(fd); };
  if (!fileOf(fd, st)) return real();
  if (S_ISDIR(st.st_mode)) {
    const int r = real();
    // The replay keeps folders by path, not by inode number, so the event needs the folder's path
    // relative to the root.
    const std::string path = pathOfFd(fd);
    const auto rel = relOf(AT_FDCWD, path.c_str());
    if (r == 0 && rel) append(Kind::sync, st.st_ino, 0, *rel, "", nullptr, 0, true);
    return r;
  }
  // Writes made through stdio are not logged one by one; the whole file is logged in their place.
  // This must come before the sync event, or the replay's copy would fail the hash check there.
  if (fd >= 0 && fd < kMaxFds && stdioFd[fd]) {
    uint8_t* p = append(Kind::content, st.st_ino, 0, "", "", nullptr, size_t(st.st_size));
    if (p != nullptr) hashOfFile(fd, st.st_size, p);
  }
  const int r = real();
  // A failed sync leaves no event, so the replay makes nothing durable for it. The size and hash
  // let the replay find out whether a change to the file escaped the recorder.
  if (r == 0) append(Kind::sync, st.st_ino, st.st_size, "", "", nullptr, 0, false, 0, hashOfFile(fd, st.st_size, nullptr));
  return r;
}

void onSyncAll() {
  const Lock lock;
  // Needs no file or path, since the replay makes everything durable at this event. The system
  // call itself is not made here.
  append(Kind::syncAll, 0, 0, "");
}

int onOpen(int dirfd, const char* path, int flags, mode_t mode) {
  // O_TMPFILE contains the bit of O_DIRECTORY, so all its bits are compared; testing for any of
  // them would take the plain opening of a folder for a temporary file.
  const bool tmp = (flags & O_TMPFILE) == O_TMPFILE;
  const auto rel = relOf(dirfd, path);
  // An open that can neither create, truncate nor make a temporary file changes nothing the replay
  // models, so it skips the lock.
  if (!rel || ((flags & (O_CREAT | O_TRUNC)) == 0 && !tmp)) return libc::openat(dirfd, path, flags, mode);
  const Lock lock;
  struct stat before {};
  // Must be asked before the open, which would create the name. With O_TMPFILE the path names the
  // folder and not the file, so there is nothing to ask.
  const bool existed = !tmp && ::fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = libc::openat(dirfd, path, flags, mode);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != shared->dev) return fd;
  if (tmp) {
    track(st.st_ino);
    // The file has no name yet; a later link event may give it one. It is tracked now so that
    // writes made before that are logged.
    append(Kind::tmpfile, st.st_ino, 0, *rel);
  } else if (!existed) {
    track(st.st_ino);
    append(Kind::create, st.st_ino, 0, *rel);
  } else if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && tracked(st.st_ino)) {
    append(Kind::truncate, st.st_ino, 0, "");
  }
  return fd;
}

int onRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const auto a = relOf(fromDir, from), b = relOf(toDir, to);
  if (!a && !b) return libc::renameat2(fromDir, from, toDir, to, flags);
  const Lock lock;
  const int r = libc::renameat2(fromDir, from, toDir, to, flags);
  if (r != 0) return r;
  // The flags go along because an exchange replays differently from a move. A file moved out of
  // the root is simply gone from it, while one moved in brings bytes the log has never seen, which
  // the replay cannot model.
  if (a && b) append(Kind::rename, 0, 0, *a, *b, nullptr, 0, false, flags);
  else if (a) append(Kind::remove, 0, 0, *a);
  else append(Kind::unsupported, 0, 0, "a file renamed in from outside: " + *b);
  return r;
}

int onUnlink(int dirfd, const char* path, int flags) {
  const auto rel = relOf(dirfd, path);
  if (!rel) return libc::unlinkat(dirfd, path, flags);
  const Lock lock;
  const int r = libc::unlinkat(dirfd, path, flags);
  // Only the name goes. The inode stays tracked, so writes through a descriptor still open are
  // logged as before.
  if (r == 0) append((flags & AT_REMOVEDIR) != 0 ? Kind::rmdir : Kind::remove, 0, 0, *rel);
  return r;
}

int onMkdir(int dirfd, const char* path, mode_t mode) {
  const auto rel = relOf(dirfd, path);
  if (!rel) return libc::mkdirat(dirfd, path, mode);
  const Lock lock;
  const int r = libc::mkdirat(dirfd, path, mode);
  struct stat st {};
  if (r == 0 && ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Without this, fileOf would turn the new folder down and its later syncs would go unlogged.
    track(st.st_ino);
    append(Kind::mkdir, st.st_ino, 0, *rel);
  }
  return r;
}

int onLink(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const auto rel = relOf(toDir, to);
  if (!rel) return libc::linkat(fromDir, from, toDir, to, flags);
  const Lock lock;
  struct stat st {};
  // The file is looked up the way linkat finds it: the descriptor itself for an empty path with
  // AT_EMPTY_PATH, otherwise the path, whose last symbolic link is followed only when the flag
  // asks for it.
  const bool known = (flags & AT_EMPTY_PATH) != 0 && (from == nullptr || *from == 0)
                         ? ::fstat(fromDir, &st) == 0
                         : ::fstatat(fromDir, from, &st, (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  const int r = libc::linkat(fromDir, from, toDir, to, flags);
  if (r != 0) return r;
  if (known && st.st_dev == shared->dev && tracked(st.st_ino)) append(Kind::link, st.st_ino, 0, *rel);
  else append(Kind::unsupported, 0, 0, "a link to a file from outside: " + *rel);
  return r;
}

int onTruncate(const char* path, int fd, off_t len) {
  struct stat st {};
  const Lock lock;
  // A path, when given, takes precedence over the descriptor. The new length travels in the
  // event's off.
  const bool known = path != nullptr ? ::stat(path, &st) == 0 : ::fstat(fd, &st) == 0;
  const int r = path != nullptr ? libc::truncate(path, len) : libc::ftruncate(fd, len);
  if (r == 0 && known && st.st_dev == shared->dev && tracked(st.st_ino)) append(Kind::truncate, st.st_ino, len, "");
  return r;
}

void onStdio(int fd) {
  if (fd >= 0 && fd < kMaxFds) stdioFd[fd] = true;
}

void onStdioClose(int fd) {
  // Call this while the descriptor is still open and the stream flushed: the bytes logged are read
  // from the file, not from the stdio buffer.
  if (fd < 0 || fd >= kMaxFds || !stdioFd[fd]) return;
  // Cleared before anything can return, so that a later file given the same number is not taken
  // for a stdio one.
  stdioFd[fd] = false;
  struct stat st {};
  const Lock lock;
  if (!fileOf(fd, st) || !S_ISREG(st.st_mode)) return;
  uint8_t* p = append(Kind::content, st.st_ino, 0, "", "", nullptr, size_t(st.st_size));
  if (p != nullptr) hashOfFile(fd, st.st_size, p);
}

// ---- recording ----

namespace {

void scan(const fs::path& root, const fs::path& at, std::vector<Initial>& out) {
  std::vector<fs::path> entries;
  // The iterator gives names in no fixed order; sorting makes the result the same each time. A
  // folder is put in the list ahead of what it holds, and links and special files are left out.
  for (const auto& e : fs::directory_iterator(at)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string rel = p.lexically_relative(root).string();
    if (S_ISDIR(st.st_mode)) {
      out.push_back({rel, uint64_t(st.st_ino), true, {}});
      scan(root, p, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({rel, uint64_t(st.st_ino), false, testsupport::readFile(p.string())});
    }
  }
}

}  // namespace

Recording record(const std::string& dir, const std::function<int()>& body) {
  setUp();
  // Clears the head only: with used at zero the old log is out of reach. The lock is wiped as
  // well, so it has to be set up again after this.
  std::memset(shared, 0, sizeof *shared);
  initSharedLock(shared->lock);
  // Resolves symbolic links, because relOf compares paths as text and descriptors report resolved
  // ones.
  const std::string root = fs::canonical(dir).string();
  if (root.size() >= sizeof shared->root) std::abort();
  std::memcpy(shared->root, root.data(), root.size());
  shared->rootLen = root.size();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) std::abort();
  shared->dev = st.st_dev;
  // The root is tracked too, so that a sync of the root folder is logged.
  track(st.st_ino);

  Recording r;
  scan(root, root, r.initial);
  // The files found must be known before the body runs, or its writes to them would pass as
  // untracked.
  for (const Initial& i : r.initial) track(i.ino);
  r.outcome = runChild(Plan{}, [&] {
    isam::sysio::writeHook = seamWrite;
    isam::sysio::syncHook = seamSync;
    isam::sysio::closeHook = nullptr;
    active = true;
    return body();
  });

  if (shared->overflow != 0) {
    // Put ahead of the logged events; the replay turns it into a fault as soon as it applies it.
    Event full{Kind::unsupported, false, 0, 0, 0, 0, {}, {}, nullptr, 0};
    full.path = "the recorder ran out of room";
    r.events.push_back(full);
  }
  for (uint64_t at = 0; at < shared->used;) {
    Head h;
    std::memcpy(&h, logBase + at, sizeof h);
    const uint8_t* p = logBase + at + sizeof h;
    Event e{Kind(h.kind), false, 0, 0, 0, 0, {}, {}, nullptr, 0};
    e.folder = h.folder != 0;
    e.flags = h.flags;
    e.ino = h.ino;
    e.off = h.off;
    e.hash = h.hash;
    e.path.assign(reinterpret_cast<const char*>(p), h.pathLen);
    e.path2.assign(reinterpret_cast<const char*>(p + h.pathLen), h.path2Len);
    // The paths are copied but the bytes are not: this points into the log, so a recording must be
    // replayed before the next call to record.
    e.data = p + h.pathLen + h.path2Len;
    e.len = size_t(h.len);
    at += (sizeof h + h.pathLen + h.path2Len + h.len + 7) & ~uint64_t(7);
    switch (e.kind) {
      // Must agree with isWrite, since forEachState numbers writes by that and picks its samples
      // out of this total.
      case Kind::write: case Kind::truncate: ++r.writes; break;
      case Kind::sync: ++(e.folder ? r.folderSyncs : r.syncs); break;
      case Kind::create: case Kind::mkdir: case Kind::rename: case Kind::remove: case Kind::rmdir: case Kind::link:
        ++r.folderChanges;
        break;
      default: break;
    }
    r.events.push_back(std::move(e));
  }
  r.dir = root;
  return r;
}

// ---- the replay ----

const char* nameOf(Model m) {
  switch (m) {
    case Model::unsyncedLost: return "unsynced data lost";
    case Model::tornWrite: return "last write torn";
    case Model::dirLost: return "folder changes not synced lost";
  }
  return "?";
}

namespace {

using Names = std::map<std::string, size_t>;  // name in a folder -> node

// A node is known by its index in Sim::nodes, and several names may lead to it. cur is what the
// running program sees, durable what the last sync fixed.
struct Node {
  bool folder = false;
  std::string path;  // relative to the root: where it was made (or found)
  Bytes cur, durable;
};

struct FolderNames {
  Names cur, durable;
};

// A rename between two folders that no sync of either has made durable yet.
struct Pending {
  std::string fromFolder, fromName, toFolder, toName;
  size_t node;
};

// a/b/c gives a/b and c; a bare c gives an empty folder, which stands for the root.
std::pair<std::string, std::string> split(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A write cut at a sector boundary near its middle.
struct Torn {
  size_t node = 0;
  const Bytes* bytes = nullptr;  // the file as the torn write leaves it
};

struct Sim {
  std::vector<Node> nodes;
  std::map<uint64_t, size_t> nodeOfIno;
  std::map<std::string, FolderNames> folders;
  std::vector<Pending> pending;
  std::vector<std::string>* faults;

  explicit Sim(const Recording& r, std::vector<std::string>& f) : faults(&f) {
    // Node 0 is the root folder, so the 0 that nodeOf returns for an unknown inode is still a
    // valid index.
    nodes.push_back({true, "", {}, {}});
    folders[""];
    for (const Initial& i : r.initial) {
      const size_t id = nodes.size();
      // What was there before the run counts as already durable, bytes and names alike.
      nodes.push_back({i.folder, i.path, i.bytes, i.bytes});
      nodeOfIno[i.ino] = id;
      const auto [parent, name] = split(i.path);
      folders[parent].cur[name] = id;
      folders[parent].durable[name] = id;
      // Makes an entry even for an empty folder, because walk looks folders up with at, which
      // throws when one is missing.
      if (i.folder) folders[i.path];
    }
  }

  void fault(const std::string& what) { faults->push_back(what); }

  size_t nodeOf(uint64_t ino) {
    auto it = nodeOfIno.find(ino);
    if (it != nodeOfIno.end()) return it->second;
    fault("an event on a file the replay does not know");
    return 0;
  }

  size_t fresh(uint64_t ino, bool folder, const std::string& path) {
    const size_t id = nodes.size();
    nodes.push_back({folder, path, {}, {}});
    // Replaces an older entry when an inode number is used again. The old node is kept, since a
    // durable name may still lead to it.
    nodeOfIno[ino] = id;
    if (folder) folders[path];
    return id;
  }

  Names& curOf(const std::string& folder) { return folders[folder].cur; }

  // A sync of either folder settles the whole move. When f moves from a to b and b is synced, the
  // durable names of a lose f as well, so no later cut shows it in both.
  void settle(const std::string& folder) {
    for (size_t i = 0; i < pending.size();) {
      const Pending& p = pending[i];
      if (p.fromFolder != folder && p.toFolder != folder) {
        ++i;
        continue;
      }
      Names& from = folders[p.fromFolder].durable;
      auto it = from.find(p.fromName);
      // The old name may by now lead to another file, which must stay.
      if (it != from.end() && it->second == p.node) from.erase(it);
      folders[p.toFolder].durable[p.toName] = p.node;
      // The next entry slides into place i, so i is not advanced.
      pending.erase(pending.begin() + long(i));
    }
  }

  void apply(const Event& e) {
    switch (e.kind) {
      case Kind::write: {
        Node& n = nodes[nodeOf(e.ino)];
        // A write past the end fills the gap with zeros, as a file does: 10 bytes at 200 in a file
        // of 100 make it 210 long.
        if (n.cur.size() < size_t(e.off) + e.len) n.cur.resize(size_t(e.off) + e.len);
        std::memcpy(n.cur.data() + e.off, e.data, e.len);
        break;
      }
      case Kind::truncate: nodes[nodeOf(e.ino)].cur.resize(size_t(e.off)); break;
      case Kind::content: nodes[nodeOf(e.ino)].cur.assign(e.data, e.data + e.len); break;
      case Kind::sync:
        if (e.folder) {
          FolderNames& f = folders[e.path];
          f.durable = f.cur;
          settle(e.path);
        } else {
          Node& n = nodes[nodeOf(e.ino)];
          n.durable = n.cur;
          // Compares the replay's copy with the file as it was at its sync. A difference means the
          // file changed by a way that left no event.
          if (n.cur.size() != size_t(e.off) || fnv(kFnvStart, n.cur.data(), n.cur.size()) != e.hash)
            fault("the recorder missed a write: " + n.path + " holds " + std::to_string(e.off) +
                  " bytes at its sync, the replay's copy " + std::to_string(n.cur.size()) + " other ones");
        }
        break;
      case Kind::syncAll:
        for (Node& n : nodes) n.durable = n.cur;
        for (auto& [path, f] : folders) f.durable = f.cur;
        // Both folders of each waiting move are durable now, so nothing is left to settle.
        pending.clear();
        break;
      case Kind::create: case Kind::mkdir: {
        // The name is entered in the current names alone; it becomes durable when the parent
        // folder is synced.
        const size_t id = fresh(e.ino, e.kind == Kind::mkdir, e.path);
        const auto [parent, name] = split(e.path);
        curOf(parent)[name] = id;
        break;
      }
      case Kind::tmpfile: fresh(e.ino, false, ""); break;
      case Kind::link: {
        const auto [parent, name] = split(e.path);
        curOf(parent)[name] = nodeOf(e.ino);
        break;
      }
      case Kind::rename: rename(e); break;
      case Kind::remove: case Kind::rmdir: {
        // The node stays, because the durable names may still hold it: a cut before the folder's
        // sync can bring the file back.
        const auto [parent, name] = split(e.path);
        curOf(parent).erase(name);
        break;
      }
      case Kind::unsupported: fault("a call the replay cannot model: " + e.path); break;
    }
  }

  void rename(const Event& e) {
    const auto [fromFolder, fromName] = split(e.path);
    const auto [toFolder, toName] = split(e.path2);
    // Both references stay good even if the second lookup adds a folder, as inserting into a
    // std::map moves no entry.
    Names& from = curOf(fromFolder);
    Names& to = curOf(toFolder);
    auto it = from.find(fromName);
    if (it == from.end()) return fault("a rename of a name the replay does not hold: " + e.path);
    const size_t id = it->second;
    // Folders are kept by path, so moving one would leave everything below it under the old path.
    if (nodes[id].folder) return fault("a rename of a folder: " + e.path);
    if ((e.flags & RENAME_EXCHANGE) != 0) {
      if (fromFolder != toFolder) return fault("an exchange between two folders: " + e.path);
      auto other = to.find(toName);
      if (other == to.end()) return fault("an exchange with a missing name: " + e.path2);
      std::swap(it->second, other->second);
      return;
    }
    // Erased before the new name is set: the other way round, a rename of a name to itself would
    // lose the file. A file already at the new name is replaced, but its node remains for the
    // durable names.
    from.erase(it);
    to[toName] = id;
    if (fromFolder != toFolder) pending.push_back({fromFolder, fromName, toFolder, toName, id});
  }

  // Walks the state of a model: fn(path, bytes) for each file, folders
  // first (with null bytes).
  template <typename Fn>
  void walk(Model m, const Torn& torn, const std::string& folder, Fn&& fn) const {
    const FolderNames& f = folders.at(folder);
    // unsyncedLost pairs the current names with durable bytes, dirLost the durable names with
    // current bytes. tornWrite takes both current, with one file's bytes replaced by the torn
    // ones.
    const Names& names = m == Model::dirLost ? f.durable : f.cur;
    for (const auto& [name, id] : names) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      const Node& n = nodes[id];
      if (n.folder) {
        fn(path, static_cast<const Bytes*>(nullptr));
        walk(m, torn, n.path, fn);
        continue;
      }
      const Bytes* bytes = m == Model::unsyncedLost ? &n.durable : &n.cur;
      // Matched by node, so a file with several names is torn under each of them.
      if (torn.bytes != nullptr && torn.node == id) bytes = torn.bytes;
      fn(path, bytes);
    }
  }

  uint64_t hashOf(Model m, const Torn& torn) const {
    uint64_t h = kFnvStart;
    walk(m, torn, "", [&](const std::string& path, const Bytes* bytes) {
      // The closing zero is hashed too, marking where the path ends. The size then marks where the
      // bytes end, and a folder's size of all ones sets it apart from an empty file.
      h = fnv(h, reinterpret_cast<const uint8_t*>(path.data()), path.size() + 1);
      const uint64_t size = bytes == nullptr ? ~uint64_t(0) : bytes->size();
      h = fnv(h, reinterpret_cast<const uint8_t*>(&size), sizeof size);
      if (bytes != nullptr) h = fnv(h, bytes->data(), bytes->size());
    });
    return h;
  }

  void build(Model m, const Torn& torn, const std::string& dest) const {
    walk(m, torn, "", [&](const std::string& path, const Bytes* bytes) {
      // dest must exist already. walk gives a folder before what it holds, so each parent is there
      // when it is needed.
      if (bytes == nullptr) fs::create_directory(dest + "/" + path);
      else testsupport::writeFile(dest + "/" + path, *bytes);
    });
  }
};

// Every file and folder under `root` as the run left it.
std::map<std::string, Bytes> onDisk(const std::string& root) {
  std::map<std::string, Bytes> out;
  std::vector<Initial> all;
  scan(root, root, all);
  for (Initial& i : all) out[i.path] = i.folder ? Bytes{'/'} : std::move(i.bytes);
  return out;
}

bool isWrite(const Event& e) { return e.kind == Kind::write || e.kind == Kind::truncate; }
// A temporary file is not among these, since it has no name until it is linked.
bool changesFolder(const Event& e) {
  switch (e.kind) {
    case Kind::create: case Kind::mkdir: case Kind::rename: case Kind::remove: case Kind::rmdir: case Kind::link:
      return true;
    default: return false;
  }
}

}  // namespace

StateCounts forEachState(const Recording& r, int writePoints,
                         const std::function<void(const Cut&, const std::string&)>& check,
                         std::vector<std::string>& faults) {
  StateCounts counts;
  Sim sim(r, faults);
  std::set<int64_t> sampled;
  for (int64_t k : pointsOf(r.writes, writePoints)) sampled.insert(k);
  // Shared by the models: a state that two of them produce is checked once and counted as distinct
  // for the first.
  std::set<uint64_t> seen;
  auto emit = [&](Model m, size_t event, const Torn& torn, const std::string& what, bool atEnd = false) {
    // Counts each cut asked for, while distinct below counts the states built and checked.
    counts.cuts[int(m)] += 1;
    // The end of the run is checked for more: never skipped.
    if (!seen.insert(sim.hashOf(m, torn)).second && !atEnd) return;
    counts.distinct[int(m)] += 1;
    const std::string dir = freshDir();
    sim.build(m, torn, dir);
    check(Cut{m, event, std::string(nameOf(m)) + ", " + what, atEnd}, dir);
    fs::remove_all(dir);
  };
  int64_t writes = 0;
  for (size_t i = 0; i < r.events.size(); ++i) {
    const Event& e = r.events[i];
    // isWrite is tested first, so the number moves on for writes alone and starts at 1.
    const bool sample = isWrite(e) && sampled.count(++writes) != 0;
    if (sample && e.kind == Kind::write) {
      // The sector boundary nearest the middle of the write; none inside
      // it: the write is lost whole.
      Torn torn{sim.nodeOf(e.ino), nullptr};
      // Copied before the event is applied, so it holds the writes before this one and none of its
      // own bytes.
      Bytes bytes = sim.nodes[torn.node].cur;
      const size_t from = size_t(e.off), end = from + e.len;
      // The first boundary after the start and the last before the end. A write of 1000 bytes at
      // 100 ends at 1100, so these are 512 and 1024; its middle, 600, rounds to 512 and 412 bytes
      // are kept. A write of 0 to 512 has none inside and keeps 0.
      const size_t first = (from / kSector + 1) * kSector, last = (end - 1) / kSector * kSector;
      size_t keep = 0;
      if (first <= last && first < end) {
        const size_t mid = from + e.len / 2;
        const size_t near = std::clamp((mid + kSector / 2) / kSector * kSector, first, last);
        keep = near - from;
      }
      if (bytes.size() < from + keep) bytes.resize(from + keep);
      if (keep > 0) std::memcpy(bytes.data() + from, e.data, keep);
      torn.bytes = &bytes;
      // The cut carries i, not i + 1, as this event has not been applied whole.
      emit(Model::tornWrite, i, torn,
           "write " + std::to_string(writes) + " of " + std::to_string(r.writes) + " torn after " +
               std::to_string(keep) + " of its " + std::to_string(e.len) + " bytes");
    }
    sim.apply(e);
    const std::string at = "cut after event " + std::to_string(i + 1) + " of " + std::to_string(r.events.size());
    if (e.kind == Kind::sync || e.kind == Kind::syncAll || changesFolder(e)) {
      emit(Model::unsyncedLost, i + 1, Torn{}, at);
      emit(Model::dirLost, i + 1, Torn{}, at);
    } else if (sample) {
      // A plain write changes neither names nor durable bytes, so the unsyncedLost state is the
      // same as before and only dirLost is worth a look.
      emit(Model::dirLost, i + 1, Torn{}, at + " (write " + std::to_string(writes) + ")");
    }
  }
  emit(Model::unsyncedLost, r.events.size(), Torn{}, "cut at the end of the run", true);
  emit(Model::dirLost, r.events.size(), Torn{}, "cut at the end of the run", true);

  // The replay must end where the run ended: every name with its bytes.
  std::map<std::string, Bytes> replayed;
  // With no torn file, this model shows all current names with current bytes, which is the state a
  // run without a power cut ends in.
  sim.walk(Model::tornWrite, Torn{}, "", [&](const std::string& path, const Bytes* bytes) {
    replayed[path] = bytes == nullptr ? Bytes{'/'} : *bytes;
  });
  // Reads the recorded folder itself, so it must not be changed between record and this call.
  const std::map<std::string, Bytes> real = onDisk(r.dir);
  for (const auto& [path, bytes] : real) {
    auto it = replayed.find(path);
    if (it == replayed.end()) faults.push_back("the replay lacks " + path + ", which the run left");
    else if (it->second != bytes) faults.push_back("the replay holds other bytes in " + path + " than the run left");
  }
  // The other direction: the loop above cannot notice names that only the replay holds.
  for (const auto& [path, bytes] : replayed)
    if (real.count(path) == 0) faults.push_back("the replay holds " + path + ", which the run did not leave");
  return counts;
}

}  // namespace reliability::powercut
