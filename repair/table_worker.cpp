// table_worker.cpp — the notes table mended in a forked process side by
// side with the main table, its output shown after the main table's.
#include "repair/table_worker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/child.h"
#include "isam/lio.h"
#include "repair/index_build.h"
#include "repair/progress.h"
#include "repair/workers.h"

namespace repair {

bool sideBySide(int32_t slotsA, int32_t slotsB) {
  return workerCount(2, std::max(slotsA, slotsB), BuildMode::progress, std::getenv("DBMEND_WORKERS"),
                     availableCpus()) >= 2;
}

bool startTableWorker(TableWorker& w, const std::string& name, const std::function<void()>& repair) {
  w = TableWorker{};
  w.name = name;
  w.out = scratchFile();
  if (w.out < 0) return false;
  void* map = ::mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    ::close(w.out);
    w.out = -1;
    return false;
  }
  w.done = static_cast<int32_t*>(map);
  const ProgressView view = progressView();
  child::Plan plan = kWorkerPlan;
  plan.pipeOut = false;
  plan.outFile = w.out;
  child::Child proc;
  const bool started = child::start(proc, plan, [&w, &view, &repair] {
    // It writes the files of its own table only, whose indexes it builds
    // one after the other: their pages are held at their own length.
    isam::lioDropCachesForOneIndex();
    adoptProgressView(view, true);
    repair();
    if (std::fflush(stdout) != 0) return 255;
    *w.done = 1;
    return 0;
  });
  if (!started) {
    awaitTableWorker(w);
    return false;
  }
  w.pid = proc.pid;
  return true;
}

int relayTableWorker(TableWorker& w, bool& completed) {
  completed = false;
  char chunk[64 << 10];
  off_t at = 0;
  int status = 0;
  for (bool ended = false;;) {
    if (!ended) ended = child::reapIfEnded(w.pid, status);
    bool more = false;
    for (;;) {
      const ssize_t n = ::pread(w.out, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::fwrite(chunk, 1, size_t(n), stdout);
      at += n;
      more = true;
    }
    if (more) std::fflush(stdout);
    if (ended) break;
    // A terminal shows the lines as they come, some milliseconds late.
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  w.pid = -1;
  int code = 255;
  const child::Ending end = child::endingOf(status);
  if (end.exitCode == 0 && *w.done == 1) {
    completed = true;
    code = 0;
  } else if (end.exitCode >= 0) {
    code = end.exitCode;
  } else if (end.signal != 0) {
    std::printf("repair of %s ended by signal %d\n", w.name.c_str(), end.signal);
  } else {
    std::printf("repair of %s ended without a word\n", w.name.c_str());
  }
  awaitTableWorker(w);
  return code;
}

void awaitTableWorker(TableWorker& w) {
  child::reap(w.pid);
  w.pid = -1;
  if (w.out >= 0) ::close(w.out);
  w.out = -1;
  if (w.done != nullptr) ::munmap(w.done, sizeof(int32_t));
  w.done = nullptr;
}

}  // namespace repair
