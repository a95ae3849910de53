// stage_run.cpp — a stage in a child process, its output relayed and its
// progress shown.
#include "dbconvert/stage_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "convert/mig1.h"
#include "convert/mig2.h"
#include "convert/mig3.h"
#include "convert/mig4.h"
#include "convert/stage.h"
#include "dbconvert/interrupt.h"

namespace dbconvert {

const StageSpec kStages[4] = {
    {"mig1", convert::mig1Main, 0},
    {"mig2", convert::mig2Main, 2},
    {"mig3", convert::mig3Main, 2},
    {"mig4", convert::mig4Main, 2},
};

namespace {

// Written by the child, read by the parent.
struct Shared {
  std::atomic<int64_t> done;
  std::atomic<int64_t> seen;
  std::atomic<int32_t> firstWalk;
};

Shared* shared = nullptr;

Shared& sharedState() {
  if (shared == nullptr) {
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    shared = new (p) Shared{};
  }
  return *shared;
}

// ---- the child ----

// The walk the stage stands in: a counter value not below the last one
// begins a new walk (a walk counts n - 1 down to 0).
int32_t lastRemaining = -1;
int64_t doneBefore = 0;  // records of the walks that ended
int32_t walkSize = 0;

void observe(int32_t remaining) {
  if (lastRemaining < 0 || remaining >= lastRemaining) {
    doneBefore += walkSize;
    walkSize = remaining + 1;
    if (lastRemaining < 0) shared->firstWalk.store(walkSize, std::memory_order_relaxed);
    shared->seen.store(doneBefore + walkSize, std::memory_order_relaxed);
  }
  lastRemaining = remaining;
  shared->done.store(doneBefore + (walkSize - 1 - remaining), std::memory_order_relaxed);
}

// A stage that stops calls exit(); the child ends there at once, without
// the exit handlers it inherited from the parent.
void childExit(int status, void*) {
  std::fflush(nullptr);
  ::_exit(status);
}

[[noreturn]] void runChild(const StageSpec& s, const char* name, int outFd, int errFd, pid_t parent) {
  // The stage dies with dbconvert; a parent that ended before the request
  // was made is seen in the parent's number.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  defaultInterruptsInChild();
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  // The stage starts with standard input, output and error only, as a
  // program of its own does; the descriptors it opens (which the file
  // headers record) are then the same as when it runs by hand.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  // Every message reaches the pipe when it is written, in the order written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::on_exit(childExit, nullptr);
  convert::setProgressObserver(observe);
  // A stage starts with the initial table settings.
  convert::useTable(convert::Table::contacts);
  char prog[16];
  char arg[256];
  std::snprintf(prog, sizeof prog, "%s", s.name);
  std::snprintf(arg, sizeof arg, "%s", name);
  char* argv[] = {prog, arg, nullptr};
  const int rc = s.entry(2, argv);
  childExit(rc, nullptr);
  ::_exit(rc);
}

// ---- the parent ----

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

constexpr int kBarWidth = 30;
constexpr int kLineWidth = 79;

struct Screen {
  const StageSpec* stage;
  Progress progress;
  int32_t contacts;
  double start;
  bool barShown = false;
  bool lineOpen[3] = {};  // per fd 1 and 2: the last byte relayed was no line end
};

int64_t totalOf(const Screen& sc, int32_t first) {
  if (first <= 0) return 0;
  const int32_t later = sc.contacts < 0 ? first : sc.contacts;
  return int64_t(first) + int64_t(sc.stage->walks - 1) * later;
}

void clearBar(Screen& sc) {
  if (!sc.barShown) return;
  char blank[kLineWidth + 3];
  blank[0] = '\r';
  std::memset(blank + 1, ' ', kLineWidth);
  blank[kLineWidth + 1] = '\r';
  writeAll(2, blank, kLineWidth + 2);
  sc.barShown = false;
}

void drawBar(Screen& sc) {
  if (sc.lineOpen[1] || sc.lineOpen[2]) return;
  const int64_t total = totalOf(sc, shared->firstWalk.load(std::memory_order_relaxed));
  int64_t done = shared->done.load(std::memory_order_relaxed);
  if (total <= 0) return;
  if (done > total) done = total;
  char bar[kBarWidth + 1];
  const int filled = int(done * kBarWidth / total);
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = 0;
  const double elapsed = now() - sc.start;
  const double rate = elapsed > 0 ? double(done) / elapsed : 0;
  char left[48] = "-:--";
  if (rate > 0) {
    const long secs = long(double(total - done) / rate + 0.5);
    std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "\r%s [%s] %ld of %ld %.0f/s %s left", sc.stage->name, bar, long(done),
                        long(total), rate, left);
  if (n < 0) return;
  if (n > int(sizeof line) - 1) n = int(sizeof line) - 1;
  // Padded to the line width, so a shorter line covers a longer one.
  while (n < kLineWidth + 1 && n < int(sizeof line) - 1) line[n++] = ' ';
  writeAll(2, line, size_t(n));
  sc.barShown = true;
}

void relay(Screen& sc, int toFd, const char* p, size_t n) {
  clearBar(sc);
  writeAll(toFd, p, n);
  sc.lineOpen[toFd] = p[n - 1] != '\n';
}

// Reads what the child wrote to one pipe; false at its end.
bool pump(Screen& sc, int fromFd, int toFd) {
  char buf[4096];
  const ssize_t r = ::read(fromFd, buf, sizeof buf);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  relay(sc, toFd, buf, size_t(r));
  return true;
}

int waitFor(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

StageResult runStage(const StageSpec& s, const char* name, Progress progress, int32_t contacts) {
  StageResult result;
  Shared& sh = sharedState();
  sh.done.store(0);
  sh.seen.store(0);
  sh.firstWalk.store(0);
  int out[2];
  int err[2];
  if (::pipe(out) != 0) return result;
  if (::pipe(err) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  std::fflush(nullptr);
  Screen sc{&s, progress, contacts, now()};
  // The interrupts are held across the fork, so that the child never runs
  // the parent's handlers.
  const pid_t parent = ::getpid();
  holdInterrupts();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::close(err[0]);
    runChild(s, name, out[1], err[1], parent);
  }
  endHold();
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {interruptWakeFd(), POLLIN, 0}};
  const int to[2] = {1, 2};
  int open = 2;
  double lastDraw = 0;
  while (open > 0) {
    if (interruptSignal() != 0) {
      // Interrupted: the stage is stopped where it is; its files go.
      ::kill(pid, SIGKILL);
      result.interrupted = true;
      break;
    }
    const int timeout = progress == Progress::bar ? 100 : -1;
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!pump(sc, fds[i].fd, to[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (progress == Progress::bar && now() - lastDraw >= 0.1) {
      drawBar(sc);
      lastDraw = now();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  int status = 0;
  if (waitFor(pid, status) == 0) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  result.seconds = now() - sc.start;
  result.firstWalk = sh.firstWalk.load();
  result.records = sh.seen.load();
  clearBar(sc);
  // A message the stage left without its line end is ended here, so that
  // what follows starts on a line of its own.
  for (int fd : to) {
    if (sc.lineOpen[fd]) writeAll(fd, "\n", 1);
  }
  if (progress != Progress::none && result.exitCode == 0 && !result.interrupted) {
    std::fprintf(stderr, "%s: %ld records in %.2f s\n", s.name, long(result.records), result.seconds);
  }
  return result;
}

}  // namespace dbconvert
