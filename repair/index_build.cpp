// index_build.cpp — the index files of a table, built one after another in
// this process or side by side in forked workers (the worker pool). See
// index_build.h.
#include "repair/index_build.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/child.h"
#include "common/durable.h"
#include "isam/lio.h"
#include "repair/cause.h"
#include "repair/key_pass.h"
#include "repair/messages.h"
#include "repair/precheck.h"
#include "repair/progress.h"
#include "repair/repair.h"
#include "repair/workers.h"

namespace repair {

namespace {

// What a worker hands back, in memory shared with the parent: set only
// after its index file has been closed.
struct WorkerResult {
  int32_t built;
  int32_t keys;
  int32_t err;                           // errno of a failed build
  char file[isam::kMaxNameLen + 1];      // the file whose step failed
};

// Where the lines of the build go: standard output, or the failure text.
struct Sink {
  BuildMode mode;
  std::string* failure;
};

void emit(const Sink& sink, const char* bytes, size_t n) {
  if (n == 0) return;
  if (sink.mode == BuildMode::silent) {
    if (sink.failure != nullptr) sink.failure->append(bytes, n);
    return;
  }
  std::fwrite(bytes, 1, n, stdout);
  std::fflush(stdout);
}

// What a worker writes before its turn: kept in an unnamed temporary file
// (its progress lines come to about 80 bytes per ten records), in memory
// when no such file can be had.
class Early {
 public:
  Early() = default;
  Early(const Early&) = delete;
  Early& operator=(const Early&) = delete;
  ~Early() { drop(); }

  void add(const char* bytes, size_t n) {
    if (fd_ < 0 && !inMemory_) {
      fd_ = scratchFile();
      inMemory_ = fd_ < 0;
    }
    if (fd_ >= 0 && common::writeAll(fd_, bytes, n, size_) == n) {
      size_ += off_t(n);
      return;
    }
    if (fd_ >= 0) toMemory();
    held_.append(bytes, n);
  }

  // Everything kept, in order, to the sink; then nothing is kept.
  void replay(const Sink& sink) {
    readBack([&sink](const char* bytes, size_t n) { emit(sink, bytes, n); });
    emit(sink, held_.data(), held_.size());
    drop();
  }

 private:
  // A file that failed a write: what it holds moves to memory.
  void toMemory() {
    std::string kept;
    readBack([&kept](const char* bytes, size_t n) { kept.append(bytes, n); });
    ::close(fd_);
    fd_ = -1;
    inMemory_ = true;
    held_ = kept + held_;
  }

  // What the file holds, in order, chunk by chunk to `take`; up to a read
  // that fails.
  template <class Take>
  void readBack(Take take) const {
    char chunk[64 << 10];
    for (off_t at = 0; fd_ >= 0 && at < size_;) {
      const ssize_t got = ::pread(fd_, chunk, sizeof chunk, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      take(chunk, size_t(got));
      at += got;
    }
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    held_ = std::string();
  }

  int fd_ = -1;
  off_t size_ = 0;
  bool inMemory_ = false;
  std::string held_;
};

// A worker as its parent sees it.
struct Worker {
  child::Child proc;  // its standard output on a pipe; proc.out -1 after its end
  Early early;   // what it wrote before its turn
  bool reaped = false;
  int status = 0;
};

void emitLine(const Sink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void emitLine(const Sink& sink, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) emit(sink, line, std::min(size_t(n), sizeof line - 1));
}

// The spans of the key pass, one per job.
std::vector<KeySpan> spansOf(const std::vector<IndexJob>& jobs) {
  std::vector<KeySpan> spans;
  for (const IndexJob& j : jobs) spans.push_back({j.start, int16_t(storedKeyBytes(j.length))});
  return spans;
}

// True when buildIndex gets past its checks for `job` to the point where it
// marks the data file, as a build one at a time would with its first index.
bool reachesTheMark(int len, const IndexJob& job) {
  int value = 0;
  return keyDefFault(len, job.start, job.length, job.type, &value) == nullptr &&
         job.file.size() <= size_t(isam::kMaxNameLen);
}

// True when `held` holds keys taken for exactly these jobs.
bool heldFor(const HeldKeys* held, const std::vector<IndexJob>& jobs) {
  if (held == nullptr || held->spans.size() != jobs.size() || held->columns.size() != jobs.size())
    return false;
  const std::vector<KeySpan> spans = spansOf(jobs);
  for (size_t k = 0; k < spans.size(); ++k)
    if (held->spans[k].start != spans[k].start || held->spans[k].bytes != spans[k].bytes) return false;
  return true;
}

// One index after another in this process, with the keys of one pass (or
// those given).
int16_t buildInProcess(int16_t slot, const std::vector<IndexJob>& jobs, std::vector<int32_t>* keys,
                       const HeldKeys* given) {
  const isam::FILEHDR* h = isam::lioHeaderOf(slot);
  const bool useGiven = heldFor(given, jobs);
  HeldKeys taken;
  if (!useGiven) taken = holdKeys(slot, h->inUse, spansOf(jobs));
  const HeldKeys& held = useGiven ? *given : taken;
  for (size_t k = 0; k < jobs.size(); ++k) {
    const IndexJob& j = jobs[k];
    const HeldColumn column = heldColumn(held, k, storedKeyBytes(j.length));
    int32_t written = 0;
    if (buildIndex(slot, j.file, j.start, j.length, j.type, 1, &column, &written) == -1) {
      std::printf(msg::kBuildFailed, int(k));
      return -1;
    }
    if (keys != nullptr) keys->push_back(written);
  }
  return 0;
}

// The build of the workers: started in index order, at most `limit` at a
// time, their output relayed in index order.
class WorkerRun {
 public:
  WorkerRun(int16_t slot, const std::vector<IndexJob>& jobs, size_t toRun, int limit,
            const Sink& sink, const HeldKeys& held, WorkerResult* results)
      : slot_(slot), jobs_(jobs), toRun_(toRun), limit_(limit), sink_(sink), held_(held),
        results_(results), workers_(toRun), view_(progressView()) {}

  // 0 when every worker built its index, -1 after the failure of one.
  int16_t run() {
    while (turn_ < toRun_) {
      while (startError_.empty() && running_ < limit_ && started_ < toRun_) {
        if (!start(started_)) break;
        ++started_;
        ++running_;
      }
      // A worker that could not be started fails in its turn, after the
      // lines of the ones before it.
      if (!startError_.empty() && turn_ == started_) {
        emit(sink_, startError_.data(), startError_.size());
        return stopAt(turn_, false);
      }
      if (!collect()) return stopAt(turn_, false);
      while (turn_ < started_ && workers_[turn_].reaped) {
        if (!judge(turn_)) return stopAt(turn_, true);
        if (++turn_ < started_) {
          workers_[turn_].early.replay(sink_);
        }
      }
    }
    return 0;
  }

 private:
  bool start(size_t k) {
    if (child::start(workers_[k].proc, kWorkerPlan, [this, k] { return work(k); })) return true;
    startError_ = cannotStart(k);
    return false;
  }

  std::string cannotStart(size_t k) const {
    return "can't start the build of " + jobs_[k].file + ": " + std::strerror(errno) + "\n";
  }

  // The worker's whole life: one index; its exit code.
  int work(size_t k) {
    // Nothing the parent cached is written here: the worker writes its one
    // index file and no other, and holds its pages at their own length.
    isam::lioDropCachesForOneIndex();
    for (size_t i = 0; i < started_; ++i)
      if (workers_[i].proc.out >= 0) ::close(workers_[i].proc.out);
    adoptProgressView(view_, sink_.mode == BuildMode::progress);
    const IndexJob& j = jobs_[k];
    const HeldColumn column = heldColumn(held_, k, storedKeyBytes(j.length));
    int32_t keys = 0;
    const bool built = buildIndex(slot_, j.file, j.start, j.length, j.type, 1, &column, &keys) == 0;
    if (!built) std::printf(msg::kBuildFailed, int(k));
    if (std::fflush(stdout) != 0) return kWorkerFailed;
    if (built) results_[k] = WorkerResult{1, keys, 0, {}};
    if (!built && causeNoted()) {
      results_[k].err = notedErrno();
      std::snprintf(results_[k].file, sizeof results_[k].file, "%s", notedFileName().c_str());
    }
    return built ? kWorkerBuilt : kWorkerFailed;
  }

  // Waits for output or the end of any running worker and takes what came;
  // false when the wait itself fails.
  bool collect() {
    std::vector<child::Child*> polled;
    std::vector<size_t> of;
    for (size_t k = turn_; k < started_; ++k) {
      if (workers_[k].proc.out < 0) continue;
      polled.push_back(&workers_[k].proc);
      of.push_back(k);
    }
    if (polled.empty()) return true;
    const int ready = child::relay(polled.data(), polled.size(), -1, -1,
                                   [this, &of](size_t i, int, const char* bytes, size_t n) { take(of[i], bytes, n); });
    if (ready < 0) {
      emitLine(sink_, "can't wait for the index builds: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  }

  // Takes what worker k wrote; at the end of its output (n == 0), reaps it.
  void take(size_t k, const char* bytes, size_t n) {
    Worker& w = workers_[k];
    if (n > 0) {
      if (k == turn_)
        emit(sink_, bytes, n);
      else
        w.early.add(bytes, n);
      return;
    }
    reap(k);
  }

  void reap(size_t k) {
    Worker& w = workers_[k];
    if (w.reaped) return;
    w.status = child::reap(w.proc.pid);
    w.reaped = true;
    --running_;
  }

  // True when worker k built its index; otherwise writes what is left of
  // its failure to say.
  bool judge(size_t k) {
    const child::Ending end = child::endingOf(workers_[k].status);
    if (end.exitCode == kWorkerBuilt && results_[k].built == 1) return true;
    if (end.exitCode == kWorkerFailed) {
      if (results_[k].file[0] != '\0') noteCause(results_[k].file, results_[k].err);
      return false;
    }
    if (end.signal != 0)
      emitLine(sink_, "index build of %s ended by signal %d\n", jobs_[k].file.c_str(), end.signal);
    else
      emitLine(sink_, "index build of %s ended with exit code %d\n", jobs_[k].file.c_str(), end.exitCode);
    emitLine(sink_, msg::kBuildFailed, int(k));
    noteCause(jobs_[k].file, kNoSystemReason);
    return false;
  }

  // After the failure at index k: no worker is started any more, and the
  // workers still running are let finish (their output read and dropped),
  // so that none is cut off in the middle of a write; every one started is
  // reaped. `reported` tells whether k's message has been written;
  // otherwise k never ran and its failure line follows.
  int16_t stopAt(size_t k, bool reported) {
    if (!reported) emitLine(sink_, msg::kBuildFailed, int(k));
    for (size_t i = 0; i < started_; ++i) {
      Worker& w = workers_[i];
      if (!w.reaped && w.proc.out >= 0) {
        char dropped[4096];
        for (;;) {
          const ssize_t n = ::read(w.proc.out, dropped, sizeof dropped);
          if (n > 0 || (n < 0 && errno == EINTR)) continue;
          break;
        }
      }
      if (w.proc.out >= 0) {
        ::close(w.proc.out);
        w.proc.out = -1;
      }
      if (!w.reaped) reap(i);
    }
    return -1;
  }

  int16_t slot_;
  const std::vector<IndexJob>& jobs_;
  size_t toRun_;
  int limit_;
  Sink sink_;
  const HeldKeys& held_;
  WorkerResult* results_;
  std::vector<Worker> workers_;
  ProgressView view_;
  size_t started_ = 0;
  size_t turn_ = 0;
  int running_ = 0;
  std::string startError_;
};

}  // namespace

int workerCount(int jobs, int32_t inUse, BuildMode mode, const char* setting, int cpus) {
  if (jobs < 1) return 1;
  if (setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(setting, &end, 10);
    if (errno == 0 && *end == '\0' && n >= 1) return int(std::min<long>(n, jobs));
  }
  if (mode == BuildMode::progress && inUse < kWorkerMinRecords) return 1;
  return std::max(1, std::min(cpus, jobs));
}

namespace {

// The index files are built: their names (and the removal of the old
// files) are committed with their folder, once, before the caller's clean
// data header counts on them. A folder that cannot be committed fails the
// build as a failed close of its last index does.
int16_t commitFolder(const Sink& sink, const std::vector<IndexJob>& jobs, int16_t built) {
  if (built != 0 || jobs.empty()) return built;
  if (isam::lioSyncFolder(jobs.back().file.c_str()) == 0) return 0;
  emit(sink, msg::kIndexCloseFailed, std::strlen(msg::kIndexCloseFailed));
  emitLine(sink, msg::kBuildFailed, int(jobs.size() - 1));
  return -1;
}

int16_t buildAll(int16_t slot, const std::vector<IndexJob>& jobs, BuildMode mode, std::vector<int32_t>* keys,
                 const Sink& sink, const HeldKeys* given);

}  // namespace

int16_t buildIndexFiles(int16_t slot, const std::vector<IndexJob>& jobs, BuildMode mode,
                        std::vector<int32_t>* keys, std::string* failure, const HeldKeys* given) {
  const Sink sink{mode, failure};
  return commitFolder(sink, jobs, buildAll(slot, jobs, mode, keys, sink, given));
}

namespace {

int16_t buildAll(int16_t slot, const std::vector<IndexJob>& jobs, BuildMode mode, std::vector<int32_t>* keys,
                 const Sink& sink, const HeldKeys* given) {
  isam::FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) {
    emitLine(sink, msg::kBuildFailed, 0);
    return -1;
  }
  if (jobs.empty()) return 0;
  const int limit =
      workerCount(int(jobs.size()), h->inUse, mode, std::getenv("DBMEND_WORKERS"), availableCpus());
  if (limit == 1 && mode == BuildMode::progress) return buildInProcess(slot, jobs, keys, given);

  // The mark a build one at a time writes with its first index, before any
  // worker starts; when that index fails before it, it alone is built and
  // nothing marks the data file.
  const bool marks = reachesTheMark(h->slotLen, jobs[0]);
  if (marks && h->modified == 0 && isam::lioMarkModified(slot) != 0) {
    emit(sink, msg::kCreateFailed, std::strlen(msg::kCreateFailed));
    emitLine(sink, msg::kBuildFailed, 0);
    return -1;
  }
  const bool useGiven = heldFor(given, jobs);
  HeldKeys taken;
  if (!useGiven) taken = holdKeys(slot, h->inUse, spansOf(jobs));
  const HeldKeys& held = useGiven ? *given : taken;
  const size_t resultBytes = jobs.size() * sizeof(WorkerResult);
  void* map = ::mmap(nullptr, resultBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    emitLine(sink, "can't start the index builds: %s\n", std::strerror(errno));
    emitLine(sink, msg::kBuildFailed, 0);
    return -1;
  }
  auto* results = static_cast<WorkerResult*>(map);
  WorkerRun run(slot, jobs, marks ? jobs.size() : 1, limit, sink, held, results);
  int16_t r = run.run();
  if (r == 0 && !marks) r = -1;  // the first index cannot have been built
  if (r == 0 && keys != nullptr)
    for (size_t k = 0; k < jobs.size(); ++k) keys->push_back(results[k].keys);
  ::munmap(map, resultBytes);
  return r;
}

}  // namespace

}  // namespace repair
