// powercut_models_test.cpp — the simulator's own models on small scripted
// runs, with the states worked out by hand from what a file system may
// keep: a synced file's bytes and a synced folder's names survive, the rest
// may be lost, and a write is torn at a sector boundary.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/powercut.h"
#include "tests/reliability/stages.h"
#include "tests/test_support.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using State = std::map<std::string, std::string>;  // file -> bytes

State stateOf(const std::string& dir) {
  State s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_directory()) {
      s[rel + "/"] = "";
    } else {
      const auto bytes = testsupport::readFile(e.path().string());
      s[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  return s;
}

// Every distinct state of a recorded run, and the replay's faults.
std::set<State> statesOf(const powercut::Recording& r, std::vector<std::string>& faults) {
  std::set<State> states;
  powercut::forEachState(
      r, 100, [&](const powercut::Cut&, const std::string& dir) { states.insert(stateOf(dir)); }, faults);
  return states;
}

bool writeAll(int fd, const std::string& bytes, off_t at) {
  return ::pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size());
}

int syncFolder(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY);
  const int r = fd < 0 ? -1 : ::fsync(fd);
  ::close(fd);
  return r;
}

const std::string kHello = "hello";
const std::string kXs(1000, 'x');  // written at 5: crosses the sector boundary at 512

TEST(PowerCutModels, DataNamesAndTornWritesOfAScriptedRun) {
  const std::string dir = freshDir();
  const powercut::Recording r = powercut::record(dir, [&] {
    if (::chdir(dir.c_str()) != 0) return 1;
    const int fd = ::open("a", O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0 || syncFolder(".") != 0) return 2;
    if (!writeAll(fd, kHello, 0) || ::fsync(fd) != 0) return 3;
    if (!writeAll(fd, kXs, 5)) return 4;
    if (::rename("a", "b") != 0 || syncFolder(".") != 0) return 5;
    return ::close(fd);
  });
  ASSERT_TRUE(r.outcome.exited && r.outcome.exitCode == 0) << r.outcome.exitCode;
  EXPECT_EQ(r.writes, 2);
  EXPECT_EQ(r.syncs, 1);
  EXPECT_EQ(r.folderSyncs, 2);
  EXPECT_EQ(r.folderChanges, 2);
  std::vector<std::string> faults;
  const std::set<State> got = statesOf(r, faults);
  EXPECT_TRUE(faults.empty()) << faults.front();
  const std::set<State> want = {
      {},                                                // the create not yet synced in its folder
      {{"a", ""}},                                       // created; no data synced
      {{"a", kHello}},                                   // synced, or written with the name synced
      {{"a", kHello + std::string(507, 'x')}},           // the second write torn at byte 512 of the file
      {{"a", kHello + kXs}},                             // written whole; the rename not synced: the old name
      {{"b", kHello}},                                   // renamed; the second write not synced
      {{"b", kHello + kXs}},                             // all of it
  };
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

// A rename between two folders is one change: once either folder is synced
// after it, the file is under its new name, never under none or both.
TEST(PowerCutModels, RenameBetweenFoldersIsKeptWhole) {
  const std::string dir = freshDir();
  fs::create_directory(dir + "/old");
  testsupport::writeFile(dir + "/f", {'1'});
  const powercut::Recording r = powercut::record(dir, [&] {
    if (::chdir(dir.c_str()) != 0) return 1;
    if (::rename("f", "old/f") != 0 || syncFolder(".") != 0 || syncFolder("old") != 0) return 2;
    return 0;
  });
  ASSERT_TRUE(r.outcome.exited && r.outcome.exitCode == 0) << r.outcome.exitCode;
  std::vector<std::string> faults;
  const std::set<State> got = statesOf(r, faults);
  EXPECT_TRUE(faults.empty()) << faults.front();
  const std::set<State> want = {{{"f", "1"}, {"old/", ""}}, {{"old/", ""}, {"old/f", "1"}}};
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

// A write that passes around both the seam and the C library (a raw
// system call) is found by the replay: the synced file holds other bytes
// than its copy, and the run left other bytes than it replayed.
TEST(PowerCutModels, AWriteTheRecorderMissedFailsTheReplay) {
  const std::string dir = freshDir();
  const powercut::Recording r = powercut::record(dir, [&] {
    if (::chdir(dir.c_str()) != 0) return 1;
    const int fd = ::open("a", O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0 || !writeAll(fd, kHello, 0)) return 2;
    if (::syscall(SYS_pwrite64, fd, "J", 1, 0) != 1 || ::fsync(fd) != 0) return 3;
    return ::close(fd);
  });
  ASSERT_TRUE(r.outcome.exited && r.outcome.exitCode == 0) << r.outcome.exitCode;
  std::vector<std::string> faults;
  statesOf(r, faults);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_NE(faults[0].find("the recorder missed a write: a"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("other bytes in a"), std::string::npos) << faults[1];
  fs::remove_all(dir);
}

}  // namespace
}  // namespace reliability
