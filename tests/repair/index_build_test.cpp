// The index builds in worker processes: dbmend with several workers writes
// the same output and the same files as with one, fails as it does when a
// worker fails, and never takes a worker that died for one that finished;
// the library entry point builds the same files silently.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "isam/lio.h"
#include "isam/sysio.h"
#include "repair/index_build.h"
#include "repair/key_pass.h"
#include "repair/repair.h"

namespace {

using namespace repair_test;
namespace fs = std::filesystem;

// Five indexes over 48-byte records: text keys of several lengths (the
// longest an index with duplicates holds, one at the last bytes of the
// record) and a 32-bit number.
const std::vector<KeyTriple> kKeys = {
    {0, 10, 1}, {10, 4, 9}, {14, 6, 1}, {20, 17, 1}, {44, 4, 1}};
constexpr int kRecLen = 48;
constexpr size_t kIndexes = 5;

// A main table of `count` slots (about every eighth free) with repeated
// keys, and a notes table of one index.
void writeDatabase(int count) {
  std::mt19937 rng(20261224);
  const char* const words[] = {"Smith", "SMITH", "jones", "Brown", "Miller", "Davis", "Lopez", "zhang"};
  auto word = [&] { return std::string(words[rng() % 8]) + char('a' + rng() % 5); };
  DataFile m;
  m.recLen = kRecLen;
  m.records.push_back(catalog(kRecLen, int16_t(kKeys.size()), kKeys));
  for (int i = 0; i < count; ++i) {
    if (rng() % 8 == 0) {
      m.records.push_back(freeSlot(kRecLen, 0));
      continue;
    }
    std::string r = record(kRecLen, word().substr(0, 9), 0);
    auto put = [&r](size_t at, size_t room, const std::string& text) {
      const std::string cut = text.substr(0, room);
      r.replace(at, cut.size(), cut);
    };
    set32(r, 10, rng() % 500);
    put(14, 5, word());
    put(20, 20, word() + word() + word());
    put(44, 4, word());
    m.records.push_back(r);
  }
  m.modified = true;
  DataFile n;
  n.recLen = 24;
  n.records.push_back(catalog(24, 1, {{0, 4, 4}}));
  for (int i = 0; i < count / 2; ++i) {
    std::string r = record(24, "note");
    set32(r, 0, rng() % 90);
    n.records.push_back(r);
  }
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", n.bytes());
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    files[e.path().filename().string()] = readFile(e.path().string());
  return files;
}

// What the hooks of a run saw and do, in memory shared with the workers.
struct Watch {
  char failClose[32];  // the close of the file with this name fails
  char failSync[32];   // the fsync of the file with this name fails, once it holds pages
  char endIn[32];      // the process that writes this file ends at once ...
  int endBy;           // ... by this signal, or with exit code -endBy
  pid_t run;           // the process that ran dbmend
  pid_t writer[kIndexes];  // the process that wrote index file k
  int writers[kIndexes];   // the processes that wrote it
  char report[512];        // what a silent build handed back
  pid_t notesWriter;       // the process that wrote the notes index
  char slowIn[32];         // the first write of this file waits a while
  int slowed;
  // The order of the calls of a run, counted from 1 over all its processes:
  int calls;
  int dataMarked;        // the first header write of CONTACT.dt with the mark
  int dataMarkSynced;    // the first commit of CONTACT.dt after it
  int firstIndexWrite;   // the first write of any CONTACT.nx file
  int dataWritesElsewhere;  // writes of CONTACT.dt by a process other than run
  int lastMainIndexWrite;  // the last write of a CONTACT.nx file
  int folderSynced;        // the first commit of a folder after the last of those writes
  int dataClean;           // the last header write of CONTACT.dt without the mark
  char failWriteIn[32];    // every write of this file fails ...
  int failErrno;           // ... with this errno
};
Watch* watch = nullptr;

// The name of the file behind a descriptor.
std::string nameOf(int fd) {
  char link[64], path[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n < 0) return "";
  path[n] = 0;
  return fs::path(path).filename().string();
}

ssize_t writeHook(int fd, const void* buf, size_t n, off_t off) {
  const std::string name = nameOf(fd);
  const int call = __atomic_add_fetch(&watch->calls, 1, __ATOMIC_SEQ_CST);
  if (name == "CONTACT.dt") {
    if (::getpid() != watch->run) __atomic_add_fetch(&watch->dataWritesElsewhere, 1, __ATOMIC_SEQ_CST);
    const auto* b = static_cast<const uint8_t*>(buf);
    int none = 0;
    if (off == 0 && n == 198 && b[kOffModified] != 0)
      __atomic_compare_exchange_n(&watch->dataMarked, &none, call, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (off == 0 && n == 198 && b[kOffModified] == 0) __atomic_store_n(&watch->dataClean, call, __ATOMIC_SEQ_CST);
  }
  if (name.rfind("CONTACT.nx", 0) == 0) {
    int none = 0;
    __atomic_compare_exchange_n(&watch->firstIndexWrite, &none, call, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    __atomic_store_n(&watch->lastMainIndexWrite, call, __ATOMIC_SEQ_CST);
  }
  if (name == watch->endIn) {
    if (watch->endBy > 0) ::raise(watch->endBy);
    ::_exit(-watch->endBy);
  }
  if (name == watch->failWriteIn) {
    errno = watch->failErrno;
    return -1;
  }
  if (name == "CONTACT.nt0") watch->notesWriter = ::getpid();
  if (name == watch->slowIn && __atomic_exchange_n(&watch->slowed, 1, __ATOMIC_SEQ_CST) == 0) {
    const timespec pause{0, 300 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  for (size_t k = 0; k < kKeys.size(); ++k) {
    if (name != "CONTACT.nx" + std::to_string(k)) continue;
    const pid_t me = ::getpid();
    if (__atomic_exchange_n(&watch->writer[k], me, __ATOMIC_SEQ_CST) != me)
      __atomic_add_fetch(&watch->writers[k], 1, __ATOMIC_SEQ_CST);
  }
  return ::pwrite(fd, buf, n, off);
}

// A commit of the named file fails once pages have been written to it: the
// commits of its creation and of its mark go through, that of its close
// fails.
int syncHook(int fd) {
  const int call = __atomic_add_fetch(&watch->calls, 1, __ATOMIC_SEQ_CST);
  int none = 0;
  if (watch->dataMarked != 0 && nameOf(fd) == "CONTACT.dt")
    __atomic_compare_exchange_n(&watch->dataMarkSynced, &none, call, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && watch->folderSynced < watch->lastMainIndexWrite)
    __atomic_store_n(&watch->folderSynced, call, __ATOMIC_SEQ_CST);
  if (nameOf(fd) == watch->failSync && ::fstat(fd, &st) == 0 && st.st_size > 198) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int closeHook(int fd) {
  const bool fails = nameOf(fd) == watch->failClose;
  const int r = ::close(fd);
  if (fails) {
    errno = EIO;
    return -1;
  }
  return r;
}

void quickExit(int status, void*) {
  std::fflush(nullptr);
  ::_exit(status);
}

struct Faults {
  const char* failClose = "";
  const char* failSync = "";
  const char* endIn = "";
  int endBy = 0;
  const char* slowIn = "";
};

// Runs body() in a forked child in directory `dir` with DBMEND_WORKERS set
// to `workers`, the key pass's budget and the hooks of `faults`; its exit
// code and both streams (captured in files outside the directory).
RunResult runIn(const std::string& dir, const char* workers, size_t keyBudget, const Faults& faults,
                const std::function<int()>& body) {
  if (watch == nullptr) {
    void* p = ::mmap(nullptr, sizeof(Watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    watch = static_cast<Watch*>(p);
  }
  std::memset(watch, 0, sizeof *watch);
  std::snprintf(watch->failClose, sizeof watch->failClose, "%s", faults.failClose);
  std::snprintf(watch->failSync, sizeof watch->failSync, "%s", faults.failSync);
  std::snprintf(watch->endIn, sizeof watch->endIn, "%s", faults.endIn);
  watch->endBy = faults.endBy;
  std::snprintf(watch->slowIn, sizeof watch->slowIn, "%s", faults.slowIn);
  return runForked([&] {
    if (::chdir(dir.c_str()) != 0) return 120;
    ::on_exit(quickExit, nullptr);
    ::setenv("DBMEND_WORKERS", workers, 1);
    repair::setKeyBudget(keyBudget);
    watch->run = ::getpid();
    isam::sysio::writeHook = writeHook;
    isam::sysio::syncHook = syncHook;
    isam::sysio::closeHook = closeHook;
    quickExit(body(), nullptr);
    return 0;
  });
}

int mend() {
  const char* argv[] = {"dbmend", "CONTACT", nullptr};
  return repair::dbmend(2, argv);
}

// A fresh copy of the database in a directory of its own under the current
// one.
std::string copyOf(const std::string& name) {
  fs::create_directory(name);
  for (const char* f : {"CONTACT.dt", "CONTACT.not"}) fs::copy_file(f, name + "/" + f);
  return name;
}

// Key budgets: every index held; the record numbers and one column of
// 4-byte keys (for the 3000 slots of the fixture); nothing held.
const size_t kBudgets[] = {repair::kKeyBudget, 3000 * (4 + 4) + 100, 0};

TEST(IndexWorkers, SameOutputAndFilesAsOneIndexAtATime) {
  ScratchDir scratch;
  writeDatabase(3000);
  for (size_t budget : kBudgets) {
    const std::string one = copyOf("one" + std::to_string(budget));
    const RunResult ref = runIn(one, "1", budget, Faults{}, mend);
    ASSERT_EQ(ref.code, 0) << ref.out << ref.err;
    // One index at a time runs in dbmend's own process.
    for (size_t k = 0; k < kKeys.size(); ++k) EXPECT_EQ(watch->writer[k], watch->run) << k;
    EXPECT_EQ(watch->notesWriter, watch->run);
    const auto want = filesOf(one);
    for (const char* workers : {"2", "3", "5", "9"}) {
      SCOPED_TRACE(std::string("DBMEND_WORKERS=") + workers + ", key budget " + std::to_string(budget));
      const std::string dir = copyOf(std::string("w") + workers + "-" + std::to_string(budget));
      const RunResult got = runIn(dir, workers, budget, Faults{}, mend);
      EXPECT_EQ(got.code, 0);
      EXPECT_EQ(got.out, ref.out);
      EXPECT_EQ(got.err, ref.err);
      // Each index file was written by one process, not dbmend's own.
      for (size_t k = 0; k < kKeys.size(); ++k) {
        EXPECT_EQ(watch->writers[k], 1) << "CONTACT.nx" << k;
        EXPECT_NE(watch->writer[k], watch->run) << "CONTACT.nx" << k;
      }
      // The notes table was mended side by side, in a process of its own.
      EXPECT_NE(watch->notesWriter, watch->run);
      for (size_t k = 0; k < kKeys.size(); ++k) EXPECT_NE(watch->notesWriter, watch->writer[k]);
      const auto files = filesOf(dir);
      ASSERT_EQ(files.size(), want.size());
      for (const auto& [name, bytes] : want) EXPECT_TRUE(files.at(name) == bytes) << name;
    }
  }
  // The files agree with the records, not only with each other.
  std::vector<std::string> problems;
  const auto entries = readIndex("one0/CONTACT.nx3", problems);
  EXPECT_TRUE(problems.empty());
  size_t inUse = 0;
  const std::string data = readFile("CONTACT.dt");
  for (size_t at = kHdrSize + kRecLen; at < data.size(); at += kRecLen)
    inUse += data.compare(at, 5, kMarker) != 0;
  EXPECT_EQ(entries.size(), inUse);
  for (const Entry& e : entries)
    EXPECT_EQ(e.key, data.substr(kHdrSize + size_t(e.recno - 1) * kRecLen + 20, 17)) << e.recno;
}

// The notes table after a failure of the main table's: as it was (a run
// one table after the other never got to it), or, when it was mended side
// by side, which is let finish, clean with an index of exactly the keys of
// its records.
void expectNotesUntouchedOrWhole(const std::string& dir, const std::string& before, bool sideBySide) {
  const std::string data = readFile(dir + "/CONTACT.not");
  if (!sideBySide) {
    EXPECT_TRUE(data == before) << "the notes table was changed";
    return;
  }
  ASSERT_EQ(get16(data, kOffModified), 0) << "the notes table's repair was stopped halfway";
  std::vector<Entry> want;
  constexpr size_t kNoteLen = 24;
  for (size_t at = kHdrSize + kNoteLen, n = 2; at + kNoteLen <= data.size(); at += kNoteLen, ++n)
    if (data.compare(at, 5, kMarker) != 0) want.push_back({data.substr(at, 4), int32_t(n)});
  std::vector<std::string> problems;
  std::vector<Entry> got = readIndex(dir + "/CONTACT.nt0", problems);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  auto byRecord = [](const Entry& a, const Entry& b) { return a.recno < b.recno; };
  std::sort(got.begin(), got.end(), byRecord);
  EXPECT_EQ(got, want) << "a clean notes table with another index";
}

// The end of dbmend's output after the failure of index k: the lines of
// the step, then the line of the file that failed, the system's reason
// and whether a second run can cure it.
std::string failureEnd(const std::string& cause, int k, const std::string& reason) {
  return cause + "index build failed on index " + std::to_string(k) + "\nindex rebuild failed\n" +
         reason + "\n";
}

// The reasons of the faults the hooks inject.
std::string ioError(const std::string& file) {
  return file + ": Input/output error; running dbmend again cures it only if the drive's fault "
                "has passed; if it comes again, restore from a backup or save the records with dbrescue";
}
std::string died(const std::string& file) {
  return file + ": the step ended without a reason from the system; running dbmend again can cure it";
}

TEST(IndexWorkers, FailureOfOneIndexAsWithOneAtATime) {
  ScratchDir scratch;
  writeDatabase(2000);
  const struct {
    Faults faults;
    int index;
    const char* cause;
    bool inNotes;  // the notes table's index fails, after the main table is whole
  } cases[] = {
      {{"CONTACT.nx0", "", "", 0}, 0, "index create failed\n", false},
      {{"CONTACT.nx2", "", "", 0}, 2, "index create failed\n", false},
      {{"", "CONTACT.nx0", "", 0}, 0, "index close failed\n", false},
      {{"", "CONTACT.nx3", "", 0}, 3, "index close failed\n", false},
      {{"", "CONTACT.nx4", "", 0}, 4, "index close failed\n", false},
      {{"CONTACT.nt0", "", "", 0}, 0, "index create failed\n", true},
      {{"", "CONTACT.nt0", "", 0}, 0, "index close failed\n", true},
  };
  // The index files of a run without a failure.
  const std::string whole = copyOf("whole");
  ASSERT_EQ(runIn(whole, "1", repair::kKeyBudget, Faults{}, mend).code, 0);
  const auto wholeFiles = filesOf(whole);
  int n = 0;
  for (const auto& c : cases) {
    for (size_t budget : {repair::kKeyBudget, size_t(0)}) {
      SCOPED_TRACE(std::string(c.cause) + " at index " + std::to_string(c.index) + ", key budget " +
                   std::to_string(budget));
      const std::string one = copyOf("one" + std::to_string(n));
      const std::string three = copyOf("three" + std::to_string(n++));
      // A failure of the main table comes while the notes table's repair
      // side by side is still at work.
      Faults faults = c.faults;
      if (!c.inNotes) faults.slowIn = "CONTACT.nt0";
      const RunResult ref = runIn(one, "1", budget, faults, mend);
      const RunResult got = runIn(three, "3", budget, faults, mend);
      EXPECT_EQ(ref.code, 255);
      EXPECT_EQ(got.code, 255);
      const std::string file = (c.inNotes ? "CONTACT.nt" : "CONTACT.nx") + std::to_string(c.index);
      const std::string end = failureEnd(c.cause, c.index, ioError(file));
      ASSERT_GE(ref.out.size(), end.size());
      EXPECT_EQ(ref.out.substr(ref.out.size() - end.size()), end);
      EXPECT_EQ(got.out, ref.out);
      EXPECT_EQ(got.err, ref.err);
      // The data file is left marked, and the indexes before the failed one
      // are the same files.
      const auto want = filesOf(one), files = filesOf(three);
      if (c.inNotes) {
        // The main table is whole and the same; the notes data file marked.
        EXPECT_EQ(get16(files.at("CONTACT.dt"), kOffModified), 0);
        EXPECT_NE(get16(files.at("CONTACT.not"), kOffModified), 0);
        for (const char* name : {"CONTACT.dt", "CONTACT.nx0", "CONTACT.nx4", "CONTACT.not"})
          EXPECT_TRUE(files.at(name) == want.at(name)) << name;
        continue;
      }
      EXPECT_NE(get16(files.at("CONTACT.dt"), kOffModified), 0);
      EXPECT_TRUE(files.at("CONTACT.dt") == want.at("CONTACT.dt"));
      expectNotesUntouchedOrWhole(one, readFile("CONTACT.not"), false);
      expectNotesUntouchedOrWhole(three, readFile("CONTACT.not"), true);
      for (int k = 0; k < c.index; ++k) {
        const std::string name = "CONTACT.nx" + std::to_string(k);
        EXPECT_TRUE(files.at(name) == want.at(name)) << name;
      }
      // The builds running beside the failed one end whole, byte for byte
      // as a build one at a time makes them: those of the first three
      // indexes, which start together; a later one is whole or was never
      // begun.
      for (int k = c.index + 1; k < int(kIndexes); ++k) {
        const std::string name = "CONTACT.nx" + std::to_string(k);
        const auto at = files.find(name);
        if (k < 3) {
          ASSERT_NE(at, files.end()) << name;
        } else if (at == files.end()) {
          continue;
        }
        EXPECT_TRUE(at->second == wholeFiles.at(name)) << name << " is not whole";
      }
    }
  }
}

// The data file is marked, and the mark committed, by dbmend's own process
// before any index file is written; no worker writes the data file. The
// folder of the new index files is committed after the last of them is
// written and before the data file's clean header.
TEST(IndexWorkers, DataFileMarkedByDbmendBeforeTheFirstWorker) {
  ScratchDir scratch;
  writeDatabase(2000);
  std::string clean = readFile("CONTACT.dt");
  clean[kOffModified] = 0;
  clean[kOffModified + 1] = 0;
  writeFile("CONTACT.dt", clean);
  for (const char* workers : {"1", "3", "5"}) {
    SCOPED_TRACE(std::string("DBMEND_WORKERS=") + workers);
    const std::string dir = copyOf(std::string("m") + workers);
    const RunResult got = runIn(dir, workers, repair::kKeyBudget, Faults{}, mend);
    ASSERT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_GT(watch->dataMarked, 0);
    EXPECT_GT(watch->dataMarkSynced, watch->dataMarked);
    EXPECT_GT(watch->firstIndexWrite, watch->dataMarkSynced);
    EXPECT_EQ(watch->dataWritesElsewhere, 0);
    EXPECT_GT(watch->folderSynced, watch->lastMainIndexWrite);
    EXPECT_GT(watch->dataClean, watch->folderSynced);
  }
}

// A write that fails during the repair: after the step's own lines, the
// last line names the file and the system's reason, and says whether a
// second run can cure it; the same with the builds side by side.
TEST(IndexWorkers, AFailedWriteEndsWithItsFileAndCause) {
  ScratchDir scratch;
  writeDatabase(2000);
  const struct {
    const char* file;
    int err;
    const char* cure;
  } cases[] = {
      {"CONTACT.nx2", ENOSPC, "No space left on device; running dbmend again cures it once the disk has room"},
      {"CONTACT.nx0", EROFS, "Read-only file system; running dbmend again cures it once the file can be written"},
      {"CONTACT.dt", ENOSPC, "No space left on device; running dbmend again cures it once the disk has room"},
      {"CONTACT.nt0", EINVAL, "Invalid argument; running dbmend again cannot cure it: restore from a backup, or "
                              "save the records with dbrescue"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* workers : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.file) + ", DBMEND_WORKERS=" + workers);
      const std::string dir = copyOf("write" + std::to_string(n++));
      const RunResult r = runIn(dir, workers, repair::kKeyBudget, Faults{}, [&c] {
        std::snprintf(watch->failWriteIn, sizeof watch->failWriteIn, "%s", c.file);
        watch->failErrno = c.err;
        return mend();
      });
      EXPECT_EQ(r.code, 255);
      const std::string last = std::string(c.file) + ": " + c.cure + "\n";
      ASSERT_GE(r.out.size(), last.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    }
  }
}

TEST(IndexWorkers, AWorkerThatDiesIsAFailure) {
  ScratchDir scratch;
  writeDatabase(2000);
  const std::string one = copyOf("one");
  const RunResult ref = runIn(one, "1", repair::kKeyBudget, Faults{}, mend);
  ASSERT_EQ(ref.code, 0);
  // What a run one index at a time wrote before the build of index 2.
  const std::string built1 = "Built     CONTACT.nx1: " + bar(50) + " 100 %\n";
  const size_t cut = ref.out.find(built1);
  ASSERT_NE(cut, std::string::npos);
  const std::string before = ref.out.substr(0, cut + built1.size());
  const struct {
    int endBy;
    const char* says;
  } cases[] = {
      {SIGKILL, "index build of CONTACT.nx2 ended by signal 9\n"},
      {SIGTERM, "index build of CONTACT.nx2 ended by signal 15\n"},
      {0, "index build of CONTACT.nx2 ended with exit code 0\n"},  // never said it was done
      {-3, "index build of CONTACT.nx2 ended with exit code 3\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string dir = copyOf("dies" + std::to_string(n++));
    const RunResult got = runIn(dir, "3", repair::kKeyBudget, Faults{"", "", "CONTACT.nx2", c.endBy}, mend);
    EXPECT_EQ(got.code, 255);
    EXPECT_EQ(got.out, before + failureEnd(c.says, 2, died("CONTACT.nx2")));
    EXPECT_EQ(got.err, "working on main data file ... ");
    EXPECT_NE(get16(readFile(dir + "/CONTACT.dt"), kOffModified), 0);
  }
  // The notes table's repair side by side dies as it creates its index: the
  // main table's lines and files are whole, the notes data file is marked,
  // and the lines the dead process had not yet written out are lost, as
  // they are when a whole dbmend is killed.
  const size_t mainEnd = ref.out.find('\n', ref.out.find("CONTACT.dt: ")) + 1;
  const std::string dir = copyOf("notesDie");
  const RunResult got = runIn(dir, "3", repair::kKeyBudget, Faults{"", "", "CONTACT.nt0", SIGKILL}, mend);
  EXPECT_EQ(got.code, 255);
  EXPECT_EQ(got.out, ref.out.substr(0, mainEnd) + "repair of CONTACT.not ended by signal 9\n");
  EXPECT_EQ(got.err, "working on main data file ... \nworking on notes data file ... ");
  EXPECT_EQ(get16(readFile(dir + "/CONTACT.dt"), kOffModified), 0);
  EXPECT_NE(get16(readFile(dir + "/CONTACT.not"), kOffModified), 0);
  EXPECT_TRUE(readFile(dir + "/CONTACT.nx3") == readFile(one + "/CONTACT.nx3"));
}

// Records in use of the main data file, the catalog record counted, from
// its bytes.
int32_t recordsInUse(const std::string& data) {
  int32_t n = 0;
  for (size_t at = kHdrSize; at + kRecLen <= data.size(); at += kRecLen) n += data.compare(at, 5, kMarker) != 0;
  return n;
}

// The entry point for a program that has just written a table: the main
// table's index files as dbmend builds them, without a line of output. The
// keys written and the failure text are handed back in watch->report (not
// through a descriptor: the headers of the files hold their descriptors).
int buildSilently(int32_t inUse) {
  const int16_t slot = isam::lioBadOpen("CONTACT.dt");
  if (slot < 0) return 90;
  isam::lioHeaderOf(slot)->inUse = inUse;
  std::vector<repair::IndexJob> jobs;
  for (size_t k = 0; k < kKeys.size(); ++k)
    jobs.push_back({"CONTACT.nx" + std::to_string(k), kKeys[k].start, kKeys[k].length, kKeys[k].type});
  std::vector<int32_t> keys;
  std::string failure;
  int rc = repair::buildIndexFiles(slot, jobs, repair::BuildMode::silent, &keys, &failure) == 0 ? 0 : 1;
  std::string said;
  for (int32_t k : keys) said += std::to_string(k) + " ";
  said += "|" + failure;
  std::snprintf(watch->report, sizeof watch->report, "%s", said.c_str());
  if (rc == 0 && isam::lioClose(slot) != 0) return 91;
  return rc;
}

// Runs buildSilently in a child: its result and what it handed back.
RunResult runSilently(const std::string& dir, const char* workers, const Faults& faults, int32_t inUse,
                      std::string& report) {
  const RunResult r = runIn(dir, workers, repair::kKeyBudget, faults, [&] { return buildSilently(inUse); });
  report = watch->report;
  return r;
}

TEST(IndexWorkers, SilentBuildForAnotherProgram) {
  ScratchDir scratch;
  writeDatabase(1500);
  const int32_t inUse = recordsInUse(readFile("CONTACT.dt"));
  const std::string one = copyOf("one");
  ASSERT_EQ(runIn(one, "1", repair::kKeyBudget, Faults{}, mend).code, 0);
  const auto want = filesOf(one);
  std::string everyKey;
  for (size_t k = 0; k < kKeys.size(); ++k) everyKey += std::to_string(inUse - 1) + " ";
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(std::string("DBMEND_WORKERS=") + workers);
    std::string report;
    const std::string dir = copyOf(std::string("silent") + workers);
    const RunResult got = runSilently(dir, workers, Faults{}, inUse, report);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(report, everyKey + "|");
    EXPECT_EQ(get16(readFile(dir + "/CONTACT.dt"), kOffModified), 0);
    const auto files = filesOf(dir);
    for (size_t k = 0; k < kKeys.size(); ++k) {
      const std::string name = "CONTACT.nx" + std::to_string(k);
      EXPECT_TRUE(files.at(name) == want.at(name)) << name << " ";
    }
    // A failure is handed back, not written.
    const std::string failing = copyOf(std::string("failing") + workers);
    const RunResult failed = runSilently(failing, workers, Faults{"CONTACT.nx1", "", "", 0}, inUse, report);
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(report, "|index create failed\nindex build failed on index 1\n");
    EXPECT_NE(get16(readFile(failing + "/CONTACT.dt"), kOffModified), 0);
  }
}

TEST(IndexWorkers, HowManyAtATime) {
  using repair::BuildMode;
  const struct {
    int jobs;
    int32_t inUse;
    BuildMode mode;
    const char* setting;
    int cpus;
    int want;
  } cases[] = {
      {6, 100000, BuildMode::progress, nullptr, 15, 6},  // one per index
      {6, 100000, BuildMode::progress, nullptr, 4, 4},   // no more than the processors
      {6, 100000, BuildMode::progress, nullptr, 1, 1},   // one processor: in this process
      {1, 100000, BuildMode::progress, nullptr, 15, 1},  // one index: in this process
      {6, 4095, BuildMode::progress, nullptr, 15, 1},    // a small table: in this process
      {6, 4096, BuildMode::progress, nullptr, 15, 6},
      {6, 10, BuildMode::silent, nullptr, 15, 6},        // silent: always workers
      {6, 10, BuildMode::progress, "3", 15, 3},          // the setting, whatever the size
      {6, 100000, BuildMode::progress, "1", 15, 1},
      {6, 100000, BuildMode::progress, "40", 15, 6},     // never more than the indexes
      {6, 100000, BuildMode::progress, "20", 2, 6},      // the setting over the processors
      {6, 100000, BuildMode::progress, "0", 15, 6},      // values ignored
      {6, 100000, BuildMode::progress, "-2", 15, 6},
      {6, 100000, BuildMode::progress, "3x", 15, 6},
      {6, 100000, BuildMode::progress, "", 15, 6},
      {6, 10, BuildMode::progress, "many", 15, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repair::workerCount(c.jobs, c.inUse, c.mode, c.setting, c.cpus), c.want)
        << c.jobs << " jobs, " << c.inUse << " in use, setting " << (c.setting ? c.setting : "(none)")
        << ", " << c.cpus << " processors";
}

}  // namespace
