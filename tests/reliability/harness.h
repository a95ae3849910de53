// harness.h — fault injection through the storage layer's write hook, and
// programs run as library calls in a child process.
//
// The hook lives in the child; what it saw (writes counted, the files it
// wrote and whether each was left with a slot write after its last clean
// header write) lives in memory shared with the parent, so the parent can
// check the files after the child was killed or stopped. The child leads a
// process group of its own, and a kill takes the whole group: the child and
// the workers it forked, wherever the write that triggers it was made.
// runChild returns only when every process of the group is gone.
//
// Modes:
//   count      every write goes through; writes are counted and tracked
//   killAt k   the k-th write goes through whole (or only half of it with
//              tornKill), then the child is killed with SIGKILL
//   budget B   the first B bytes go through; the write that crosses the
//              budget is cut short at it, every later one fails with ENOSPC
//   killAfterClean j
//              the child is killed right after its j-th header write that
//              clears the modified mark
// Independently of the mode, every fsync or every close of a store file
// may be made to fail with EIO (the close still releases the descriptor).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace reliability {

enum class Mode { count, killAt, budget, killAfterClean };

struct Plan {
  Mode mode = Mode::count;
  int64_t killAt = 0;     // 1-based write number
  bool tornKill = false;  // the k-th write is cut in half before the kill
  int64_t budget = 0;     // bytes
  bool failSync = false;
  bool failClose = false;
  int64_t failSyncAt = 0;   // only the n-th fsync of the run fails (1-based; 0: none)
  int64_t failCloseAt = 0;  // only the n-th close of the run fails (1-based; 0: none)
};

// One file the child wrote.
struct Written {
  std::string path;  // absolute
  bool dirty;        // a slot write after its last header write with mark 0
};

struct Outcome {
  bool exited = false;   // ended by exit (not by a signal)
  int exitCode = -1;
  int signal = 0;        // the signal that ended it, else 0
  int64_t writes = 0;    // writes the hook saw
  int64_t bytes = 0;     // bytes it let through
  int64_t cleanHeaders = 0;  // header writes that cleared the mark
  bool faulted = false;  // the budget cut or refused a write
  int64_t syncs = 0;     // fsync calls the hook saw
  int64_t closes = 0;    // close calls the hook saw
  std::string failedCall;  // the file whose fsync or close failed at failSyncAt / failCloseAt
  bool failedCallWritten = false;  // ... and whether the run had written it before
  std::vector<Written> files;
  std::string out;       // standard output of the child
  std::string err;       // standard error of the child
};

// A mutex in memory shared by the processes of a run; robust, so that the
// next process takes it over from an owner that died.
void initSharedLock(pthread_mutex_t& lock);

// Holds such a mutex for its scope.
class SharedLock {
 public:
  explicit SharedLock(pthread_mutex_t& lock);
  ~SharedLock();
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  pthread_mutex_t& lock_;
};

// Runs body() in a forked child with the hook installed for the plan; the
// child's exit code is body()'s result (or whatever the code under test
// passed to exit). Standard output and error are captured in files of the
// current directory.
Outcome runChild(const Plan& plan, const std::function<int()>& body);

// Runs a program file with arguments in a child (no hook); its exit code,
// or -1 when it did not exit normally. Output goes to /dev/null.
int runProgram(const std::string& path, const std::vector<std::string>& args);

// Copies every regular file of directory `from` into directory `to`.
void copyFiles(const std::string& from, const std::string& to);

// Every regular file of directory `dir` by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> filesOf(const std::string& dir);

// The write points at which a run of `total` writes is interrupted: the
// first and last few, and about `spread` more evenly in between.
std::vector<int64_t> pointsOf(int64_t total, int spread);

// A plan that kills a run or fails one of its calls, and what it does in words.
struct KillPoint {
  Plan plan;
  std::string what;
};

// The kills for a run like `whole`: after the k-th write for each k of
// pointsOf(whole.writes, 24), whole or cut in half, and right after every
// header write that clears the mark.
std::vector<KillPoint> killPoints(const Outcome& whole);

// The plans for a run like `whole` that fail one fsync, at each point of
// pointsOf(whole.syncs, syncSpread), or one close, at each point of
// pointsOf(whole.closes, closeSpread); each told as "fsync N fails".
std::vector<KillPoint> failedCallPoints(const Outcome& whole, int syncSpread, int closeSpread);

}  // namespace reliability
