// conv1_support.h — helpers of the lookup, mig1 and mig2 tests: old
// databases made through the database API, program runs with their output
// captured, library calls run in a child process (for the ones that end the
// process), and byte helpers.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "test_support.h"

namespace conv1 {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Sizes written down from the record tables, not taken from the code.
constexpr int kOldContactSize = 1228;
constexpr int kNewContactSize = 1825;
constexpr int kNoteSize = 259;
constexpr int kLogSize = 54;
constexpr int kReminderSize = 72;
constexpr int kOldHeaderSize = 6020;
constexpr int kNewHeaderSize = 6418;

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Writes the characters of s (no terminator: the buffer is zero-filled).
inline void putText(Bytes& b, int at, const std::string& s) { std::memcpy(&b[size_t(at)], s.data(), s.size()); }
// The text at `at`, up to its terminator or `room` bytes.
inline std::string textAt(const Bytes& b, int at, int room) {
  std::string s;
  for (int i = 0; i < room && b[size_t(at + i)]; ++i) s += char(b[size_t(at + i)]);
  return s;
}

struct Output {
  int code;
  std::string out;
  std::string err;
};

inline std::string slurp(const char* file) {
  Bytes b = readFile(file);
  return std::string(b.begin(), b.end());
}

// Runs a program in the current directory.
inline Output run(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "'" + program + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >conv1.out 2>conv1.err </dev/null";
  int st = std::system(cmd.c_str());
  Output o{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp("conv1.out"), slurp("conv1.err")};
  fs::remove("conv1.out");
  fs::remove("conv1.err");
  return o;
}

// Runs f in a child process with its standard output and error captured;
// the exit code is f's result, or the code of an exit() inside f.
template <class F>
Output inChild(F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open("conv1.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open("conv1.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(99);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int code = f();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  Output r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp("conv1.out"), slurp("conv1.err")};
  fs::remove("conv1.out");
  fs::remove("conv1.err");
  return r;
}

inline void setExt(const char* data, const char* index) {
  isam::btDataExt = data;
  isam::btIndexExt = index;
}

// Old tables, with index definitions of this fixture's own choosing.
inline const isam::KeyDef kOldContactKeys[] = {{0, 16, 1},   {89, 16, 1},  {206, 11, 1},
                                               {337, 16, 1}, {353, 16, 1}, {-1, 0, 0}};
inline const isam::KeyDef kOldByContact[] = {{0, 4, 4}, {-1, 0, 0}};

// Adds records to a table; answers their record numbers.
inline std::vector<int32_t> addRecords(const char* name, const char* data, const char* index,
                                       const std::vector<Bytes>& recs) {
  std::vector<int32_t> numbers;
  setExt(data, index);
  int16_t db = isam::btOpen(name);
  EXPECT_GT(db, 0) << isam::btErrorText();
  if (db <= 0) return numbers;
  for (const Bytes& r : recs) {
    Bytes copy = r;
    EXPECT_EQ(isam::btAdd(db, copy.data()), 1) << isam::btErrorText();
    numbers.push_back(isam::btCurrent(db, nullptr));
  }
  isam::btClose(db);
  setExt(".dt", ".nx");
  return numbers;
}

// An old header image: the format number, the rest as given.
inline Bytes oldHeader(uint16_t format = 12859) {
  Bytes h(kOldHeaderSize, 0);
  put16(h.data(), format);
  return h;
}

// A complete old database NAME: header file, contacts (the given records),
// empty notes and letters & calls. Answers the contacts' record numbers.
inline std::vector<int32_t> makeOldDatabase(const std::string& name, const std::vector<Bytes>& contacts,
                                            const Bytes& header = oldHeader()) {
  writeFile(name + ".hdr", header);
  setExt(".dt", ".nx");
  EXPECT_EQ(isam::btCreate(name.c_str(), kOldContactSize, kOldContactKeys, 1), 1) << isam::btErrorText();
  setExt(".not", ".nt");
  EXPECT_EQ(isam::btCreate(name.c_str(), kNoteSize, kOldByContact, 1), 1) << isam::btErrorText();
  setExt(".log", ".lo");
  EXPECT_EQ(isam::btCreate(name.c_str(), kLogSize, kOldByContact, 1), 1) << isam::btErrorText();
  setExt(".dt", ".nx");
  return addRecords(name.c_str(), ".dt", ".nx", contacts);
}

// An old contact with its key field (old 0), name1 and name2.
inline Bytes oldContact(const std::string& key, const std::string& name1, const std::string& name2) {
  Bytes c(kOldContactSize, 0);
  putText(c, 0, key);
  putText(c, 16, name1);
  putText(c, 37, name2);
  return c;
}

struct Row {
  int32_t rec;
  Bytes bytes;
};

// Every record of a table in the order of its index 0.
inline std::vector<Row> readTable(const char* name, const char* data, const char* index, int size) {
  std::vector<Row> rows;
  setExt(data, index);
  int16_t db = isam::btOpen(name);
  setExt(".dt", ".nx");
  EXPECT_GT(db, 0) << name << data << ": " << isam::btErrorText();
  if (db <= 0) return rows;
  int32_t n = isam::btSize(db);
  EXPECT_GE(n, 0) << isam::btErrorText();
  Bytes buf(size_t(size), 0);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ((i == 0 ? isam::btStart : isam::btNext)(db, buf.data()), 1);
    rows.push_back({isam::btCurrent(db, nullptr), buf});
  }
  isam::btClose(db);
  return rows;
}

// The lookup file's pairs.
inline std::vector<std::pair<int32_t, int32_t>> lookupPairs(const char* file = "{x}{x}xx.xxx") {
  Bytes b = readFile(file);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  if (b.size() < 2) return pairs;
  uint16_t n = get16(b.data());
  for (size_t i = 0; i < n && 2 + 8 * i + 8 <= b.size(); ++i)
    pairs.push_back({int32_t(get32(&b[2 + 8 * i])), int32_t(get32(&b[2 + 8 * i + 4]))});
  return pairs;
}

}  // namespace conv1
