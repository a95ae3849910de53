// stage_run.cpp — a stage in a child process, its output relayed and its
// progress shown.
#include "dbconvert/stage_run.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/child.h"
#include "common/durable.h"
#include "common/progress.h"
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

// The stage's body in the child (child.h has set up its descriptors).
int runChild(const StageSpec& s, const char* name) {
  defaultInterruptsInChild();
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
  return rc;
}

// How a stage's child is started: its standard output and error on pipes
// of their own; it starts with standard input, output and error only, as
// a program of its own does, so that the descriptors it opens (which the
// file headers record) are the same as when it runs by hand. A parent that
// ended before the child could ask to die with it ends the child with 126.
constexpr child::Plan kStagePlan{.pipeErr = true, .stdioOnly = true, .setupFailure = 126};

// ---- the parent ----

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What the parent writes to a pipe or a terminal: all of it, or as much as
// the stream takes (a failure is not the stage's).
void writeAll(int fd, const char* p, size_t n) { common::writeAll(fd, p, n, 0, common::streamWrite); }

constexpr int kLineWidth = 79;
// The bar line; padded to the line width, so a shorter line covers a longer
// one.
constexpr progress::Format kBarLine{
    .text = "\r%s [%s] %ld of %ld %.0f/s %s left",
    .fields = {progress::Field::name, progress::Field::bar, progress::Field::done, progress::Field::total,
               progress::Field::rate, progress::Field::timeLeft},
    .bar = {.width = 30},
    .padTo = kLineWidth + 1};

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
  progress::Reading r;
  r.name = sc.stage->name;
  r.total = totalOf(sc, shared->firstWalk.load(std::memory_order_relaxed));
  r.done = std::min(shared->done.load(std::memory_order_relaxed), r.total);
  if (r.total <= 0) return;
  r.seconds = now() - sc.start;
  char line[160];
  writeAll(2, line, progress::render(line, sizeof line, kBarLine, r));
  sc.barShown = true;
}

void relay(Screen& sc, int toFd, const char* p, size_t n) {
  clearBar(sc);
  writeAll(toFd, p, n);
  sc.lineOpen[toFd] = p[n - 1] != '\n';
}

}  // namespace

StageResult runStage(const StageSpec& s, const char* name, Progress progress, int32_t contacts) {
  StageResult result;
  Shared& sh = sharedState();
  sh.done.store(0);
  sh.seen.store(0);
  sh.firstWalk.store(0);
  Screen sc{&s, progress, contacts, now()};
  // The interrupts are held across the fork, so that the child never runs
  // the parent's handlers.
  child::Child c;
  holdInterrupts();
  const bool started = child::start(c, kStagePlan, [&s, name] { return runChild(s, name); });
  endHold();
  if (!started) return result;
  child::Child* const kids[] = {&c};
  const child::Take take = [&sc](size_t, int stream, const char* bytes, size_t n) {
    if (n > 0) relay(sc, stream, bytes, n);
  };
  const int to[2] = {1, 2};
  double lastDraw = 0;
  while (c.out >= 0 || c.err >= 0) {
    if (interruptSignal() != 0) {
      // Interrupted: the stage is stopped where it is; its files go.
      ::kill(c.pid, SIGKILL);
      result.interrupted = true;
      break;
    }
    const int timeout = progress == Progress::bar ? 100 : -1;
    if (child::relay(kids, 1, interruptWakeFd(), timeout, take) < 0) break;
    if (progress == Progress::bar && now() - lastDraw >= 0.1) {
      drawBar(sc);
      lastDraw = now();
    }
  }
  for (int fd : {c.out, c.err}) {
    if (fd >= 0) ::close(fd);
  }
  const child::Ending ending = child::endingOf(child::reap(c.pid));
  result.exitCode = ending.exitCode;
  result.signal = ending.signal;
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
