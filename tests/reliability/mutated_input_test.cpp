// mutated_input_test.cpp — the programs that read a database, on mutated copies
// of a small old database and of its conversion: dbcheck, dbexport,
// dbrescue and the conversion stages, each run as built, and the engine in
// this process with a cache of five pages and a read cache of one block, so
// that pages and record blocks are evicted.
//
// Every run must end by itself (no signal, no sanitizer report, no run
// longer than kTimeLimit) with one of the program's own exit codes. Copies
// whose data file was cut inside its counted slots must never give exit
// code 0 from a program that reads that table. The mutations come from
// fixed seeds: a failure names the seed and the mutation, and comes back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "isam/bt.h"
#include "isam/page_cache.h"
#include "isam/record_cache.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kTimeLimit = 20;  // seconds a run may take, also under the sanitizers
// Exit codes the sanitizers are told to use for a report.
constexpr int kAsanExit = 86, kUbsanExit = 87, kLsanExit = 88;

struct Ran {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timedOut = false;
};

// Runs a program in `dir` with its output dropped; kills it after the time
// limit.
Ran runIn(const std::string& dir, const std::string& path, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::setenv("ASAN_OPTIONS", "exitcode=86", 1);
    ::setenv("UBSAN_OPTIONS", "exitcode=87:halt_on_error=1", 1);
    ::setenv("LSAN_OPTIONS", "exitcode=88", 1);
    ::setenv("DBMEND_WORKERS", "1", 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(121);
  }
  Ran r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeLimit);
  int st = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.timedOut = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.exited = WIFEXITED(st);
  r.code = r.exited ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

// Copies every file of `from` into a fresh directory.
std::string copyOf(const std::string& from, const std::string& root, const std::string& name) {
  const std::string to = root + "/" + name;
  fs::remove_all(to);
  fs::create_directory(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
  fs::create_directory(to + "/exported");  // dbexport's output folder
  return to;
}

// The fixtures, made once: an old database and a copy converted by the four
// stages.
struct Fixtures {
  std::string root, old, converted;
};
const Fixtures& fixtures() {
  static const Fixtures f = [] {
    Fixtures x;
    x.root = testsupport::makeProgramDir("mutation");
    x.old = x.root + "/old";
    fs::create_directory(x.old);
    const Ran made = runIn(x.old, MKOLDDB_PATH,
                           {"OLD", "--seed", "7", "--contacts", "24", "--notes", "40", "--logs", "40", "--free", "3"});
    EXPECT_EQ(made.code, 0);
    x.converted = copyOf(x.old, x.root, "converted");
    for (const char* stage : {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH})
      EXPECT_EQ(runIn(x.converted, stage, {"OLD"}).code, 0) << stage;
    return x;
  }();
  return f;
}

// One program run and the exit codes it may end with.
struct Step {
  const char* path;
  std::vector<std::string> args;
  std::vector<int> codes;
};

// Checks that a run ended by itself with one of its codes; `what` names
// the mutation.
void expectSound(const Ran& r, const Step& s, const std::string& what) {
  const std::string name = fs::path(s.path).filename().string();
  EXPECT_FALSE(r.timedOut) << name << " ran past " << kTimeLimit << " s: " << what;
  EXPECT_EQ(r.signal, 0) << name << " ended by signal " << r.signal << ": " << what;
  if (!r.exited) return;
  EXPECT_NE(r.code, kAsanExit) << name << ": an address sanitizer report: " << what;
  EXPECT_NE(r.code, kUbsanExit) << name << ": an undefined behaviour report: " << what;
  EXPECT_NE(r.code, kLsanExit) << name << ": a leak report: " << what;
  bool known = false;
  for (int c : s.codes) known = known || c == r.code;
  EXPECT_TRUE(known) << name << " ended with " << r.code << ": " << what;
}

// The readers of a database `db` in a copy `dir`.
std::vector<Step> readersOf(const std::string& db) {
  std::vector<Step> steps = {
      {DBCHECK_PATH, {db}, {0, 1, 2}},
      {DBRESCUE_PATH, {db, "--out", "R"}, {0, 1}},
  };
#ifdef DBEXPORT_PATH
  steps.push_back({DBEXPORT_PATH, {db, "--out", "exported"}, {0, 1}});
#endif
  return steps;
}

// A mutation of one file: what was done, for the failure messages.
struct Mutation {
  std::string file;
  std::string what;
};

// One random mutation of a file of the database in `dir` whose name starts
// with `prefix`.
Mutation mutate(const std::string& dir, const std::string& prefix, std::mt19937& rng) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && n.find(".hdr") == std::string::npos) files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  Mutation m;
  m.file = files[rng() % files.size()];
  const std::string path = dir + "/" + m.file;
  Bytes b = testsupport::readFile(path);
  char text[160];
  switch (rng() % 6) {
    case 0: {  // a few bytes anywhere
      const int n = 1 + int(rng() % 4);
      for (int i = 0; i < n && !b.empty(); ++i) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
      std::snprintf(text, sizeof text, "%d bytes changed", n);
      break;
    }
    case 1: {  // a header field set to an edge value
      static const size_t fields[] = {0, 2, 4, 6, 10, 12, 16, 20, 24, 28, 91, 93};
      static const uint32_t values[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x8000u, 40, 3};
      const size_t at = fields[rng() % (sizeof fields / sizeof fields[0])];
      const uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
      for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = uint8_t(v >> (8 * i));
      std::snprintf(text, sizeof text, "header word at %zu set to %u", at, unsigned(v));
      break;
    }
    case 2: {  // cut at any length
      const size_t to = b.empty() ? 0 : rng() % b.size();
      b.resize(to);
      std::snprintf(text, sizeof text, "cut to %zu bytes", to);
      break;
    }
    case 3: {  // bytes appended
      const size_t n = 1 + rng() % 300;
      for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(rng()));
      std::snprintf(text, sizeof text, "%zu bytes appended", n);
      break;
    }
    case 4: {  // a stretch zeroed
      const size_t from = b.empty() ? 0 : rng() % b.size();
      const size_t n = std::min(b.size() - from, size_t(1 + rng() % 400));
      std::fill(b.begin() + long(from), b.begin() + long(from + n), 0);
      std::snprintf(text, sizeof text, "%zu bytes zeroed at %zu", n, from);
      break;
    }
    default: {  // the deletion marker written at the start of a slot
      const size_t slotLen = b.size() >= 8 ? size_t(b[6] | b[7] << 8) : 0;
      const size_t slots = slotLen == 0 || b.size() < 198 ? 0 : (b.size() - 198) / slotLen;
      if (slots > 0 && slotLen >= 5) {
        const size_t slot = 1 + rng() % slots;
        const uint8_t marker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
        std::copy(marker, marker + 5, b.begin() + long(198 + (slot - 1) * slotLen));
        std::snprintf(text, sizeof text, "slot %zu marked free", slot);
      } else {
        std::snprintf(text, sizeof text, "unchanged");
      }
      break;
    }
  }
  testsupport::writeFile(path, b);
  m.what = m.file + ": " + text;
  return m;
}

// The engine on the copy in `dir`, in a child with five cached pages and one
// cached record block: every table that opens is walked along each of its
// indexes, forward and back; in the converted database a record is added
// and deleted again, so that dirty pages are evicted. The child must end by
// itself (the answers of the calls are the damage's business).
void exerciseEngine(const std::string& dir, const char* db, bool write, const std::string& what) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kTimeLimit);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    if (isam::cacheSetCapacity(5) != 0 || !isam::recordSetCapacity(1)) ::_exit(121);
    static const char* const exts[][2] = {{".dt", ".nx"}, {".not", ".nt"}, {".log", ".lo"}, {".rem", ".re"}};
    static uint8_t rec[32768];
    for (const auto& e : exts) {
      isam::btDataExt = e[0];
      isam::btIndexExt = e[1];
      const int16_t h = isam::btOpen(db);
      if (h <= 0) continue;
      const int32_t n = isam::btSize(h);
      for (int16_t k = 0; k < isam::kMaxIndexes; ++k) {
        if (isam::btSelect(h, k) < 0 && k > 0) break;
        isam::btStart(h, rec);
        for (int32_t i = 0; i < std::min<int32_t>(std::max<int32_t>(n, 0), 20000); ++i) isam::btNext(h, rec);
        isam::btEnd(h, rec);
        for (int i = 0; i < 50; ++i) isam::btPrev(h, rec);
      }
      if (write && isam::btStart(h, rec) == 1) {
        if (isam::btAdd(h, rec) == 1) isam::btDelete(h);
      }
      isam::btClose(h);
    }
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st)) << "the engine ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ": "
                             << what;
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0) << what;
  }
}

constexpr int kMutations = 16;  // per fixture and seed

void runMutations(const std::string& fixture, const std::string& db, const std::string& prefix,
                  const std::vector<Step>& stages, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < kMutations; ++i) {
    const std::string dir =
        copyOf(fixture, fixtures().root, testsupport::concat("m", std::to_string(seed)) + "-" + std::to_string(i));
    const Mutation m = mutate(dir, prefix, rng);
    const std::string what = "seed " + std::to_string(seed) + ", mutation " + std::to_string(i) + ": " + m.what;
    for (const Step& s : readersOf(db)) expectSound(runIn(dir, s.path, s.args), s, what);
    exerciseEngine(dir, db.c_str(), db == "{x}{x}xx", what);
    for (const Step& s : stages) {
      const Ran r = runIn(dir, s.path, s.args);
      expectSound(r, s, what);
      if (r.code != 0) break;  // a later stage needs this one's work
    }
    fs::remove_all(dir);
  }
}

const std::vector<Step> kOldStages = {
    {MIG1_PATH, {"OLD"}, {0, 1}},
    {MIG2_PATH, {"OLD"}, {0, 1}},
    {MIG3_PATH, {"OLD"}, {0, 1}},
    {MIG4_PATH, {"OLD"}, {0, 1}},
};
// On the converted copy the notes and letters & calls stages read the
// lookup file and walk the new contacts.
const std::vector<Step> kConvertedStages = {
    {MIG3_PATH, {"OLD"}, {0, 1}},
    {MIG4_PATH, {"OLD"}, {0, 1}},
    {MIGSUM_PATH, {"OLD"}, {0, 1}},
};

TEST(Mutation, OldDatabaseSeed1) { runMutations(fixtures().old, "OLD", "OLD.", kOldStages, 1); }
TEST(Mutation, OldDatabaseSeed2) { runMutations(fixtures().old, "OLD", "OLD.", kOldStages, 2); }
TEST(Mutation, ConvertedDatabaseSeed1) {
  runMutations(fixtures().converted, "{x}{x}xx", "{x}{x}xx.", kConvertedStages, 1);
}
TEST(Mutation, ConvertedDatabaseSeed2) {
  runMutations(fixtures().converted, "{x}{x}xx", "{x}{x}xx.", kConvertedStages, 2);
}

// The data files of the old database, the stage that walks each, and the
// stages to run before it.
struct WalkedTable {
  const char* data;
  const char* stage;
  int stagesBefore;
  int slotLen;
};
const WalkedTable kWalked[] = {
    {"OLD.dt", MIG2_PATH, 1, 1228},
    {"OLD.not", MIG3_PATH, 2, 259},
    {"OLD.log", MIG4_PATH, 2, 54},
};

// A copy of the old database named after `what`, with the stages before
// c.stage run, and c.data's bytes handed to `change`.
std::string preparedCopy(const WalkedTable& c, const std::string& what, const std::function<void(Bytes&)>& change) {
  const std::string dir = copyOf(fixtures().old, fixtures().root, what + "-" + c.data);
  const char* order[] = {MIG1_PATH, MIG2_PATH};
  for (int s = 0; s < c.stagesBefore; ++s) EXPECT_EQ(runIn(dir, order[s], {"OLD"}).code, 0) << c.data;
  const std::string path = dir + "/" + c.data;
  Bytes b = testsupport::readFile(path);
  change(b);
  testsupport::writeFile(path, b);
  return dir;
}

// A data file cut inside its counted slots: every program that reads that
// table must fail, none may end with 0 over the records it lost.
TEST(Mutation, ACutDataFileIsNeverReadAsWhole) {
  for (const WalkedTable& c : kWalked) {
    // The last three slots lost, the one before them cut in half.
    const std::string dir = preparedCopy(c, "cut", [&c](Bytes& b) { b.resize(b.size() - 3 * c.slotLen - c.slotLen / 2); });
    const std::string what = std::string(c.data) + " cut";
    EXPECT_EQ(runIn(dir, DBCHECK_PATH, {"OLD"}).code, 1) << what;
    EXPECT_EQ(runIn(dir, DBRESCUE_PATH, {"OLD", "--out", "R"}).code, 1) << what;
#ifdef DBEXPORT_PATH
    EXPECT_EQ(runIn(dir, DBEXPORT_PATH, {"OLD", "--out", "exported"}).code, 1) << what;
#endif
    EXPECT_EQ(runIn(dir, c.stage, {"OLD"}).code, 1) << what;
    EXPECT_EQ(runIn(dir, MIGSUM_PATH, {"OLD"}).code, 1) << what;
  }
}

// A live record after the slots the header counts, in no index: a walk of
// the indexes never reaches it, so a reader that trusts them would end
// with 0 and one record short. dbrescue, which reads every slot, saves it.
TEST(Mutation, ARecordBeyondTheCountIsNeverLeftOut) {
  for (const WalkedTable& c : kWalked) {
    const std::string dir = preparedCopy(c, "beyond", [&c](Bytes& b) {
      const Bytes last(b.end() - c.slotLen, b.end());
      b.insert(b.end(), last.begin(), last.end());
    });
    const std::string what = std::string(c.data) + " with a record beyond its count";
    EXPECT_EQ(runIn(dir, DBCHECK_PATH, {"OLD"}).code, 1) << what;
#ifdef DBEXPORT_PATH
    EXPECT_EQ(runIn(dir, DBEXPORT_PATH, {"OLD", "--out", "exported"}).code, 1) << what;
#endif
    EXPECT_EQ(runIn(dir, c.stage, {"OLD"}).code, 1) << what;
    EXPECT_EQ(runIn(dir, DBRESCUE_PATH, {"OLD", "--out", "R"}).code, 0) << what;
  }
}

}  // namespace
