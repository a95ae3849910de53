// harness.cpp — the write hook, its shared state and the child runs.
#include "tests/reliability/harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "isam/sysio.h"
#include "tests/test_support.h"

namespace reliability {

namespace {

constexpr int kHeaderBytes = 198;  // a file header is written whole at 0
constexpr int kMarkAt = 10;        // 16-bit modified mark in the header
constexpr int kMaxTracked = 64;
constexpr int kPathRoom = 512;

struct Tracked {
  char path[kPathRoom];
  bool dirty;
};

// The program under test may write from several processes at once (dbmend
// builds indexes in workers forked from the child). Each write and the
// bookkeeping of it are made under one lock shared by them all, and a kill
// is sent with the lock held and never released: no process is caught
// between a write and its record, and none writes after the kill. The
// program may itself kill one of its processes inside a write (dbmend stops
// the other index builds when one fails): the lock is a robust one, which
// the next process takes over from an owner that died.
struct Shared {
  Mode mode;
  int64_t killAt;
  bool tornKill;
  int64_t budget;
  bool failSync;
  bool failClose;
  int64_t failSyncAt;
  int64_t failCloseAt;
  int64_t syncs;
  int64_t closes;
  char failedCall[kPathRoom];
  bool failedCallWritten;
  int64_t writes;
  int64_t cleanHeaders;
  int64_t claimed;  // bytes the writes asked for
  int64_t bytes;
  int32_t faulted;
  pthread_mutex_t lock;
  int files;
  Tracked file[kMaxTracked];
};

Shared* shared = nullptr;

int64_t addTo(int64_t& counter, int64_t n) {
  return std::atomic_ref<int64_t>(counter).fetch_add(n) + n;
}

// Every write of a run and its bookkeeping are made under the shared lock.
class TrackLock {
 public:
  TrackLock() : held_(shared->lock) {}

 private:
  SharedLock held_;
};

// The kill takes the whole program: the child and every process it forked
// share the child's process group.
void killProgram() { ::kill(0, SIGKILL); }

Shared& sharedState() {
  if (shared == nullptr) {
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    shared = static_cast<Shared*>(p);
  }
  return *shared;
}

// Tracks the file of a write; answers whether it was a whole header write
// that cleared the mark.
bool track(int fd, const void* buf, size_t n, off_t off, ssize_t put) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[kPathRoom];
  ssize_t len = ::readlink(link, path, sizeof path - 1);
  if (len < 0) return false;
  path[len] = 0;
  Shared& s = *shared;
  int i = 0;
  while (i < s.files && std::strcmp(s.file[i].path, path) != 0) ++i;
  if (i == s.files) {
    if (s.files == kMaxTracked) return false;
    std::memcpy(s.file[i].path, path, size_t(len) + 1);
    s.file[i].dirty = false;
    ++s.files;
  }
  const auto* bytes = static_cast<const uint8_t*>(buf);
  bool header = off == 0 && n == size_t(kHeaderBytes);
  if (header && put == ssize_t(n)) {
    if ((bytes[kMarkAt] | bytes[kMarkAt + 1]) == 0) {
      s.file[i].dirty = false;
      return true;
    }
  } else {
    s.file[i].dirty = true;
  }
  return false;
}

ssize_t hook(int fd, const void* buf, size_t n, off_t off) {
  Shared& s = *shared;
  const TrackLock lock;
  const int64_t write = addTo(s.writes, 1);
  size_t allowed = n;
  if (s.mode == Mode::budget) {
    const int64_t remain = s.budget - (addTo(s.claimed, int64_t(n)) - int64_t(n));
    if (remain <= 0) {
      std::atomic_ref<int32_t>(s.faulted).store(1);
      errno = ENOSPC;
      return -1;
    }
    if (int64_t(n) > remain) {
      allowed = size_t(remain);
      std::atomic_ref<int32_t>(s.faulted).store(1);
    }
  }
  bool kill = s.mode == Mode::killAt && write == s.killAt;
  if (kill && s.tornKill && off != 0) allowed = n / 2;
  ssize_t put = allowed == 0 ? 0 : ::pwrite(fd, buf, allowed, off);
  if (put > 0) {
    addTo(s.bytes, put);
    if (track(fd, buf, n, off, put)) {
      const int64_t clean = addTo(s.cleanHeaders, 1);
      if (s.mode == Mode::killAfterClean && clean == s.killAt) kill = true;
    }
  }
  if (kill) killProgram();
  return put;
}

// Notes the file of the one fsync or close that is made to fail, and
// whether the run had written it.
void noteFailedCall(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  TrackLock lock;
  Shared& s = *shared;
  ssize_t len = ::readlink(link, s.failedCall, sizeof s.failedCall - 1);
  s.failedCall[len < 0 ? 0 : len] = 0;
  s.failedCallWritten = false;
  for (int i = 0; i < s.files; ++i)
    if (std::strcmp(s.file[i].path, s.failedCall) == 0) s.failedCallWritten = true;
}

int syncHook(int fd) {
  const int64_t n = addTo(shared->syncs, 1);
  const bool fails = shared->failSync || n == shared->failSyncAt;
  if (fails) {
    if (!shared->failSync) noteFailedCall(fd);
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int closeHook(int fd) {
  const int64_t n = addTo(shared->closes, 1);
  const bool fails = shared->failClose || n == shared->failCloseAt;
  if (fails && !shared->failClose) noteFailedCall(fd);
  const int r = ::close(fd);
  if (fails) {
    errno = EIO;
    return -1;
  }
  return r;
}

// Ends the child at once with the status exit() was given, before the leak
// check of a sanitizer build judges buffers that the code under test keeps
// to the end of the process on purpose.
void quickExit(int status, void*) {
  std::fflush(nullptr);
  ::_exit(status);
}

std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for every process left of the child's group. After a kill, a
// worker may still be inside a system call (an unlink, an fsync) that it
// finishes before it dies; the files are looked at only when it is gone.
// This process is the subreaper of its descendants, so the workers of a
// killed child become its children and can be waited for.
void reapGroup(pid_t group) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(-group, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;  // none left
  }
}

}  // namespace

void initSharedLock(pthread_mutex_t& lock) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (::pthread_mutex_init(&lock, &attr) != 0) std::abort();
  ::pthread_mutexattr_destroy(&attr);
}

SharedLock::SharedLock(pthread_mutex_t& lock) : lock_(lock) {
  if (::pthread_mutex_lock(&lock_) == EOWNERDEAD) ::pthread_mutex_consistent(&lock_);
}

SharedLock::~SharedLock() { ::pthread_mutex_unlock(&lock_); }

Outcome runChild(const Plan& plan, const std::function<int()>& body) {
  Shared& s = sharedState();
  std::memset(&s, 0, sizeof s);
  initSharedLock(s.lock);
  s.mode = plan.mode;
  s.killAt = plan.killAt;
  s.tornKill = plan.tornKill;
  s.budget = plan.budget;
  s.failSync = plan.failSync;
  s.failClose = plan.failClose;
  s.failSyncAt = plan.failSyncAt;
  s.failCloseAt = plan.failCloseAt;

  char outName[] = "/tmp/rel-out-XXXXXX";
  char errName[] = "/tmp/rel-err-XXXXXX";
  int outFd = ::mkstemp(outName);
  int errFd = ::mkstemp(errName);
  if (outFd < 0 || errFd < 0) std::abort();

  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!subreaper) std::abort();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::on_exit(quickExit, nullptr);
    isam::sysio::writeHook = hook;
    isam::sysio::syncHook = syncHook;
    isam::sysio::closeHook = closeHook;
    int rc = body();
    quickExit(rc, nullptr);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reapGroup(pid);
  Outcome o;
  o.exited = WIFEXITED(status);
  o.exitCode = o.exited ? WEXITSTATUS(status) : -1;
  o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  o.writes = s.writes;
  o.bytes = s.bytes;
  o.cleanHeaders = s.cleanHeaders;
  o.faulted = s.faulted != 0;
  o.syncs = s.syncs;
  o.closes = s.closes;
  o.failedCall = s.failedCall;
  o.failedCallWritten = s.failedCallWritten;
  for (int i = 0; i < s.files; ++i) o.files.push_back({s.file[i].path, s.file[i].dirty});
  ::close(outFd);
  ::close(errFd);
  o.out = slurp(outName);
  o.err = slurp(errName);
  ::unlink(outName);
  ::unlink(errName);
  return o;
}

int runProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void copyFiles(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::overwrite_existing);
  }
}

std::map<std::string, std::vector<uint8_t>> filesOf(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = testsupport::readFile(e.path().string());
  return files;
}

std::vector<int64_t> pointsOf(int64_t total, int spread) {
  std::vector<int64_t> p;
  for (int64_t k : {int64_t(1), int64_t(2), int64_t(3), total - 2, total - 1, total}) p.push_back(k);
  for (int i = 1; i <= spread; ++i) p.push_back(total * i / (spread + 1));
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  p.erase(std::remove_if(p.begin(), p.end(), [total](int64_t k) { return k < 1 || k > total; }), p.end());
  return p;
}

std::vector<KillPoint> failedCallPoints(const Outcome& whole, int syncSpread, int closeSpread) {
  std::vector<KillPoint> points;
  for (int64_t n : pointsOf(whole.syncs, syncSpread)) {
    Plan p;
    p.failSyncAt = n;
    points.push_back({p, "fsync " + std::to_string(n) + " fails"});
  }
  for (int64_t n : pointsOf(whole.closes, closeSpread)) {
    Plan p;
    p.failCloseAt = n;
    points.push_back({p, "close " + std::to_string(n) + " fails"});
  }
  return points;
}

std::vector<KillPoint> killPoints(const Outcome& whole) {
  std::vector<KillPoint> points;
  for (int64_t k : pointsOf(whole.writes, 24)) {
    for (bool torn : {false, true}) {
      Plan p;
      p.mode = Mode::killAt;
      p.killAt = k;
      p.tornKill = torn;
      points.push_back({p, "killed at write " + std::to_string(k) + (torn ? " (cut in half)" : "")});
    }
  }
  for (int64_t j = 1; j <= whole.cleanHeaders; ++j) {
    Plan p;
    p.mode = Mode::killAfterClean;
    p.killAt = j;
    points.push_back({p, "killed after clean header write " + std::to_string(j)});
  }
  return points;
}

}  // namespace reliability
