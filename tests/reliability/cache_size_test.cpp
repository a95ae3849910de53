// cache_size_test.cpp — the size of the page cache and of the read cache of
// data records changes no byte of the store: the conversion stages and
// dbmend, run on a generated database of a few thousand records once with the
// budgeted caches and once with a cache of five pages (or one record block),
// leave every file byte for byte the same.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/page_cache.h"
#include "isam/record_cache.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// The caches of a run: pages of the page cache and blocks of the record
// cache, 0 for what the budget allows.
struct Caches {
  int pages;
  int recordBlocks;
};

// mig1 to mig4, then dbmend on the converted database and on the old one,
// each in a child with the caches `c`.
void runAll(const std::string& dir, Caches c, std::vector<std::string>& failures) {
  const struct {
    Program program;
    const char* database;
  } runs[] = {{Program::mig1, kDatabase}, {Program::mig2, kDatabase}, {Program::mig3, kDatabase},
              {Program::mig4, kDatabase}, {Program::dbmend, kTemp},    {Program::dbmend, kDatabase}};
  for (const auto& r : runs) {
    Outcome o = runChild(Plan{}, [&] {
      if (c.pages != 0 && isam::cacheSetCapacity(c.pages) != 0) return 98;
      if (c.recordBlocks != 0 && !isam::recordSetCapacity(c.recordBlocks)) return 97;
      return runStage(r.program, dir, r.database);
    });
    if (!o.exited || o.exitCode != 0) failures.push_back(std::string(nameOf(r.program)) + " failed:\n" + o.out + o.err);
  }
}

// An old database of a few thousand records, made by mkolddb in a fresh
// directory.
std::string makeSource() {
  const std::string source = freshDir();
  EXPECT_EQ(runProgram(MKOLDDB_PATH, {source + "/" + kDatabase, "--seed", "11", "--contacts", "3000", "--notes",
                                      "4000", "--logs", "4000", "--free", "40"}),
            0);
  return source;
}

// The files that every run leaves in a copy of `source` with the caches `c`.
std::map<std::string, std::vector<uint8_t>> filesAfterRuns(const std::string& source, Caches c) {
  std::string dir = freshDir();
  copyFiles(source, dir);
  std::vector<std::string> failures;
  runAll(dir, c, failures);
  for (const auto& f : failures)
    ADD_FAILURE() << "cache of " << c.pages << " pages and " << c.recordBlocks << " record blocks: " << f;
  auto files = filesOf(dir);
  fs::remove_all(dir);
  return files;
}

// Every file of `budget` is in `small` with the same bytes, and both hold the
// indexes of both databases.
void expectSameFiles(const std::map<std::string, std::vector<uint8_t>>& budget,
                     const std::map<std::string, std::vector<uint8_t>>& small) {
  ASSERT_EQ(budget.size(), small.size());
  int indexFiles = 0;
  for (const auto& [name, bytes] : budget) {
    auto other = small.find(name);
    ASSERT_NE(other, small.end()) << name << " only with the budgeted cache";
    EXPECT_TRUE(bytes == other->second) << name << " differs (" << bytes.size() << " and " << other->second.size()
                                        << " bytes)";
    const std::string ext = fs::path(name).extension().string();
    if (ext.size() == 4 && (ext.rfind(".nx", 0) == 0 || ext.rfind(".nt", 0) == 0 || ext.rfind(".lo", 0) == 0 ||
                            ext.rfind(".re", 0) == 0))
      ++indexFiles;
  }
  // Both databases: five contact indexes of the old one, the converted
  // tables' indexes, all rebuilt by dbmend.
  EXPECT_GE(indexFiles, 10);
}

TEST(CacheSize, EveryFileIsTheSameWithFivePagesAsWithTheBudget) {
  const std::string source = makeSource();
  expectSameFiles(filesAfterRuns(source, {0, 0}), filesAfterRuns(source, {5, 0}));
  fs::remove_all(source);
}

// The read cache of data records neither: one block of it, evicted at
// nearly every read, leaves the same files as the budget.
TEST(CacheSize, EveryFileIsTheSameWithOneRecordBlockAsWithTheBudget) {
  const std::string source = makeSource();
  expectSameFiles(filesAfterRuns(source, {0, 0}), filesAfterRuns(source, {0, 1}));
  fs::remove_all(source);
}

}  // namespace
}  // namespace reliability
