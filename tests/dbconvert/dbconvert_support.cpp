// dbconvert_support.cpp — child runs, fixtures and the disk budget.
#include "dbconvert_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "isam/sysio.h"
#include "test_support.h"
#include "dbconvert/dbconvert.h"
#include "dbconvert/install.h"

namespace dbconvert_test {

namespace fs = std::filesystem;

namespace {

const std::string& root() {
  static const std::string r = testsupport::makeProgramDir("contactdb-dbconvert");
  return r;
}

// A file that cannot be opened reads as an empty string; no error is raised.
std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a program in `dir` with only standard input, output and error open,
// as from a shell; its exit code.
int runProgram(const std::string& dir, const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The directory changes before the exec, so a relative program path would be looked up from
    // `dir`. A failed chdir (126) or exec (127) reaches the caller as an ordinary nonzero exit
    // code.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives -1, so callers that test for nonzero catch it too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lives in shared memory, so the stages draw on the same numbers as their parent. A negative
// `left` means no limit: bytes are counted but no write is cut.
struct Budget {
  std::atomic<int64_t> left;
  std::atomic<int64_t> used;
  std::atomic<bool> filled;
};
Budget* budget = nullptr;

ssize_t budgetHook(int fd, const void* buf, size_t n, off_t off) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return -1;
  const int64_t end = int64_t(off) + int64_t(n);
  // Only bytes past the current end count, and a gap skipped over does not. With a file of 100
  // bytes, 50 bytes written at 80 end at 130 and grow it by 30; written at 200 they take 50.
  const int64_t grow = end > st.st_size ? end - std::max<int64_t>(st.st_size, off) : 0;
  size_t allowed = n;
  if (grow > 0) {
    const int64_t left = budget->left.load();
    if (left >= 0 && grow > left) {
      // Drops just the growth that does not fit: in the 50-byte write at 80 with 10 left, 50 - (30
      // - 10) = 30 bytes go out and the file ends at 110. A write that is all growth with nothing
      // left becomes ENOSPC.
      allowed = n - size_t(grow - left);
      budget->left.store(0);
      budget->filled.store(true);
      if (allowed == 0) {
        errno = ENOSPC;
        return -1;
      }
    } else if (left >= 0) {
      budget->left.fetch_sub(grow);
    }
  }
  const ssize_t put = ::pwrite(fd, buf, allowed, off);
  // Counted from what pwrite really put down, against the size taken before the write. A write
  // that stays inside the old length would come out negative, hence the floor of 0.
  if (put > 0) budget->used.fetch_add(std::max<int64_t>(0, int64_t(off) + put - std::max<int64_t>(st.st_size, off)));
  return put;
}

}  // namespace

std::string freshDir() {
  static int serial = 0;
  const std::string dir = root() + "/run" + std::to_string(++serial);
  fs::create_directories(dir);
  return dir;
}

// Subfolders are skipped, files of the same name are overwritten, and `to` must already exist.
void copyFiles(const std::string& from, const std::string& to) {
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.is_regular_file())
      fs::copy_file(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::overwrite_existing);
  }
}

const std::string& oldFixture() {
  static std::string dir;
  // The name is set before the program runs, so a failed build is reported once and later calls
  // get the same directory. Tests work on copies, because oldFiles() takes this directory as its
  // reference.
  if (dir.empty()) {
    dir = root() + "/old";
    fs::create_directories(dir);
    const int rc = runProgram(dir, MKOLDDB_PATH,
                              {kName, "--seed", "7", "--contacts", "40", "--notes", "70", "--logs", "70", "--free", "5"});
    if (rc != 0) ADD_FAILURE() << "mkolddb failed with " << rc;
  }
  return dir;
}

const std::string& byHandFixture() {
  static std::string dir;
  if (dir.empty()) {
    dir = root() + "/byhand";
    fs::create_directories(dir);
    copyFiles(oldFixture(), dir);
    // The order matters, as each stage works on what the one before left in the directory. A
    // failure is recorded but does not stop the later stages.
    for (const char* stage : {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH}) {
      const int rc = runProgram(dir, stage, {kName});
      if (rc != 0) ADD_FAILURE() << stage << " failed with " << rc;
    }
  }
  return dir;
}

// Subfolders are left out, so a backup folder inside `dir` never shows up in a comparison and has
// to be checked separately.
Files filesOf(const std::string& dir) {
  Files files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string s = slurp(e.path().string());
    files[e.path().filename().string()] = std::vector<uint8_t>(s.begin(), s.end());
  }
  return files;
}

Files withPrefix(const Files& all, const std::string& prefix) {
  Files some;
  for (const auto& [name, bytes] : all) {
    if (name.compare(0, prefix.size(), prefix) == 0) some[name] = bytes;
  }
  return some;
}

Running startDbconvert(const std::string& dir, const std::vector<std::string>& args,
                       const std::function<void()>& setup) {
  Running run;
  char outName[] = "/tmp/dbconvert-out-XXXXXX";
  char errName[] = "/tmp/dbconvert-err-XXXXXX";
  const int outFd = ::mkstemp(outName);
  const int errFd = ::mkstemp(errName);
  if (outFd < 0 || errFd < 0) std::abort();
  run.outName = outName;
  run.errName = errName;
  // The child flushes its own copy of the stdio buffers before it ends; text still pending here
  // would otherwise land in the captured output as well.
  std::fflush(nullptr);
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::close(outFd);
    ::close(errFd);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // Runs after the fork, so hooks set here reach this child and the processes it forks, while
    // the test program's own stay unchanged.
    if (setup) setup();
    std::vector<const char*> argv{"dbconvert"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int rc = dbconvert::dbconvertMain(int(args.size()) + 1, argv.data());
    // _exit skips the exit handlers inherited from the test program, but also the stdio flush, so
    // that is done by hand.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(outFd);
  ::close(errFd);
  return run;
}

// Call once per run: it reaps the child and deletes both output files after reading them.
Outcome finishDbconvert(const Running& run) {
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurp(run.outName);
  r.err = slurp(run.errName);
  ::unlink(run.outName.c_str());
  ::unlink(run.errName.c_str());
  return r;
}

Outcome runDbconvert(const std::string& dir, const std::vector<std::string>& args, const std::function<void()>& setup) {
  return finishDbconvert(startDbconvert(dir, args, setup));
}

const Files& expectedNew() {
  static Files want;
  if (want.empty()) {
    for (const auto& [name, bytes] : withPrefix(filesOf(byHandFixture()), kTemp)) {
      // One less than the prefix length keeps the dot, so `ext` can be appended straight to the
      // database name.
      const std::string ext = name.substr(std::strlen(kTemp) - 1);
      if (ext != ".xxx") want[std::string(kName) + ext] = bytes;
    }
  }
  return want;
}

const Files& oldFiles() {
  static const Files old = filesOf(oldFixture());
  return old;
}

Files databaseFilesIn(const std::string& dir) {
  Files some;
  for (const auto& [name, bytes] : withPrefix(filesOf(dir), std::string(kName) + ".")) {
    if (dbconvert::isDatabaseExtension(name.substr(std::strlen(kName)))) some[name] = bytes;
  }
  return some;
}

// Judges only the files present: an incomplete set of old files still counts as old. Completeness
// is checked by the expect functions below. A file with the same bytes in both databases would
// count as both and give mixed.
Under underName(const std::string& dir) {
  bool anyOld = false, anyNew = false, other = false;
  for (const auto& [name, bytes] : databaseFilesIn(dir)) {
    const bool isOld = oldFiles().count(name) && oldFiles().at(name) == bytes;
    const bool isNew = expectedNew().count(name) && expectedNew().at(name) == bytes;
    anyOld |= isOld;
    anyNew |= isNew;
    other |= !isOld && !isNew;
  }
  if (other || (anyOld && anyNew)) return Under::mixed;
  return anyOld ? Under::old : anyNew ? Under::fresh : Under::nothing;
}

void expectOldWhole(const std::string& dir, const std::string& backup, const std::string& what) {
  for (const auto& [name, bytes] : oldFiles()) {
    const std::vector<uint8_t> here = testsupport::readFile(dir + "/" + name);
    const std::vector<uint8_t> there = testsupport::readFile(backup + "/" + name);
    EXPECT_TRUE(here == bytes || there == bytes) << what << ": " << name << " is lost";
  }
}

void expectInstalled(const std::string& dir, const std::string& backup, const std::string& what) {
  EXPECT_TRUE(databaseFilesIn(dir) == expectedNew()) << what;
  EXPECT_TRUE(filesOf(backup) == oldFiles()) << what;
  EXPECT_TRUE(withPrefix(filesOf(dir), kTemp).empty()) << what;
}

void expectUndone(const std::string& dir, const std::string& backup, const std::string& what) {
  // Compares the whole directory, not just the database's files, so a leftover journal or
  // temporary file fails here too.
  EXPECT_TRUE(filesOf(dir) == oldFiles()) << what;
  EXPECT_FALSE(fs::exists(backup)) << what;
}

void setDiskBudget(int64_t bytes) {
  // Mapped on the first call and reused afterwards. That call must come before the fork, or the
  // child's counts would not be seen here.
  if (budget == nullptr) budget = &makeShared<Budget>();
  budget->left.store(bytes);
  budget->used.store(0);
  budget->filled.store(false);
}

// Needs an earlier setDiskBudget, since the hook uses `budget` without checking it.
void useDiskBudget() { isam::sysio::writeHook = budgetHook; }

int64_t diskBytesUsed() { return budget ? budget->used.load() : 0; }
bool diskFilled() { return budget ? budget->filled.load() : false; }

}  // namespace dbconvert_test
