// late_stage_fixture.h — scratch databases for the tests of the notes and the
// letters & calls stages: a fresh directory per test, tables made through the
// database API, record walks, a hand-made lookup file and program runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "convert/stage.h"
#include "isam/bt.h"

namespace latestage {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Record sizes and field offsets, written down from the record tables (not
// taken from the code under test).
constexpr int kContactSize = 1825;
constexpr int kNoteSize = 259;
constexpr int kLogSize = 54;
constexpr int kReminderSize = 72;
constexpr int kNoteCountAt = 1094;
constexpr int kLogCountOtherAt = 1096;
constexpr int kLogCountSRAt = 1098;
constexpr int kLogLastRecAt = 1102;
constexpr int kLogSumOtherAt = 1106;

// Index definitions of the new tables, as the record tables give them.
inline const isam::KeyDef kContactKeys[] = {{0, 16, 1},   {114, 16, 1}, {252, 11, 1},
                                            {440, 4, 9},  {408, 16, 1}, {424, 16, 1},
                                            {-1, 0, 0}};
inline const isam::KeyDef kByContactKeys[] = {{0, 4, 4}, {-1, 0, 0}};
inline const isam::KeyDef kReminderKeys[] = {{0, 4, 4}, {-1, 0, 0}};

inline constexpr char kTemp[] = "{x}{x}xx";

inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void putText(uint8_t* p, const char* s) { std::memcpy(p, s, std::strlen(s) + 1); }

// A fresh directory, current while the test runs, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/latestage.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    path_ = made;
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::current_path(old_, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  fs::path old_;
};

inline void createTable(const char* name, convert::Table t, int16_t size,
                        const isam::KeyDef* keys, int16_t dups = 1) {
  convert::useTable(t);
  ASSERT_EQ(isam::btCreate(name, size, keys, dups), 1) << name << ": " << isam::btErrorText();
}

// The empty temporary database with the tables the two stages use.
inline void createTempTables() {
  createTable(kTemp, convert::Table::contacts, kContactSize, kContactKeys);
  createTable(kTemp, convert::Table::notes, kNoteSize, kByContactKeys);
  createTable(kTemp, convert::Table::logs, kLogSize, kByContactKeys);
  createTable(kTemp, convert::Table::reminders, kReminderSize, kReminderKeys);
}

// Adds the records in order; answers their record numbers.
inline std::vector<int32_t> addRecords(const char* name, convert::Table t,
                                       std::vector<Bytes> recs) {
  std::vector<int32_t> numbers;
  convert::useTable(t);
  const int16_t db = isam::btOpen(name);
  EXPECT_GT(db, 0) << isam::btErrorText();
  if (db <= 0) return numbers;
  for (Bytes& r : recs) {
    EXPECT_EQ(isam::btAdd(db, r.data()), 1) << isam::btErrorText();
    numbers.push_back(isam::btCurrent(db, nullptr));
  }
  isam::btClose(db);
  return numbers;
}

struct Row {
  int32_t rec;
  Bytes bytes;
};

// Every record of a table in the order of its index 0, with its number.
inline std::vector<Row> readTable(const char* name, convert::Table t, int size) {
  std::vector<Row> rows;
  convert::useTable(t);
  const int16_t db = isam::btOpen(name);
  EXPECT_GT(db, 0) << name << ": " << isam::btErrorText();
  if (db <= 0) return rows;
  const int32_t n = isam::btSize(db);
  EXPECT_GE(n, 0) << isam::btErrorText();
  Bytes buf(size_t(size), 0);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ((i == 0 ? isam::btStart : isam::btNext)(db, buf.data()), 1);
    rows.push_back({isam::btCurrent(db, nullptr), buf});
  }
  isam::btClose(db);
  return rows;
}

inline int32_t tableSize(const char* name, convert::Table t) {
  convert::useTable(t);
  const int16_t db = isam::btOpen(name);
  if (db <= 0) return -100;
  const int32_t n = isam::btSize(db);
  isam::btClose(db);
  return n;
}

// Record `rec` of a table, found by walking it.
inline Bytes recordOf(const char* name, convert::Table t, int size, int32_t rec) {
  for (Row& r : readTable(name, t, size))
    if (r.rec == rec) return r.bytes;
  ADD_FAILURE() << "record " << rec << " not in " << name;
  return Bytes(size_t(size), 0);
}

// Makes a table inconsistent: one more record in its data file than its
// index 0 holds keys for (index file 0 put back as it was before the add).
inline void desync(const char* name, convert::Table t, const char* indexFile, Bytes extra) {
  const fs::path saved = "saved.idx";
  fs::copy_file(indexFile, saved, fs::copy_options::overwrite_existing);
  addRecords(name, t, {std::move(extra)});
  fs::copy_file(saved, indexFile, fs::copy_options::overwrite_existing);
  fs::remove(saved);
}

// The lookup file, byte by byte: count, then oldRec and newRec per entry.
inline void writeLookupFile(const std::vector<std::pair<int32_t, int32_t>>& entries,
                            int countOverride = -1) {
  Bytes b(2 + 8 * entries.size());
  put16(b.data(), uint16_t(countOverride >= 0 ? countOverride : int(entries.size())));
  for (size_t i = 0; i < entries.size(); ++i) {
    put32(&b[2 + 8 * i], uint32_t(entries[i].first));
    put32(&b[2 + 8 * i + 4], uint32_t(entries[i].second));
  }
  std::ofstream("{x}{x}xx.xxx", std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                        std::streamsize(b.size()));
}

inline std::string slurp(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// Runs a program in the current directory with the arguments (each quoted).
inline RunResult run(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "'" + program + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >run.out 2>run.err </dev/null";
  const int st = std::system(cmd.c_str());
  RunResult r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp("run.out"), slurp("run.err")};
  fs::remove("run.out");
  fs::remove("run.err");
  return r;
}

// A new contact record with its sort name (key of index 0) and counters.
inline Bytes contactRecord(const char* sortName, uint16_t noteCount = 0) {
  Bytes c(kContactSize, 0);
  putText(&c[0], sortName);
  put16(&c[kNoteCountAt], noteCount);
  return c;
}

// True when the database API has a free table entry at position 1, that is
// when every table the code under test opened has been closed again.
inline bool allTablesClosed() {
  convert::useTable(convert::Table::contacts);
  const int16_t db = isam::btOpen(kTemp);
  if (db > 0) isam::btClose(db);
  return db == 1;
}

}  // namespace latestage
