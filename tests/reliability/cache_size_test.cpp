// cache_size_test.cpp — the size of the page cache changes no byte of the
// store: the conversion stages and dbmend, run on a generated database of a
// few thousand records once with the budgeted cache and once with a cache of
// five pages, leave every file byte for byte the same.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/page_cache.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"
#include "tests/test_support.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// Every file of a directory by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> filesOf(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = testsupport::readFile(e.path().string());
  return files;
}

// mig1 to mig4, then dbmend on the converted database and on the old one,
// each in a child whose cache holds `pages` pages (0: the budget).
void runAll(const std::string& dir, int pages, std::vector<std::string>& failures) {
  const struct {
    Program program;
    const char* database;
  } runs[] = {{Program::mig1, kDatabase}, {Program::mig2, kDatabase}, {Program::mig3, kDatabase},
              {Program::mig4, kDatabase}, {Program::dbmend, kTemp},    {Program::dbmend, kDatabase}};
  for (const auto& r : runs) {
    Outcome o = runChild(Plan{}, [&] {
      if (pages != 0 && isam::cacheSetCapacity(pages) != 0) return 98;
      return runStage(r.program, dir, r.database);
    });
    if (!o.exited || o.exitCode != 0) failures.push_back(std::string(nameOf(r.program)) + " failed:\n" + o.out + o.err);
  }
}

TEST(CacheSize, EveryFileIsTheSameWithFivePagesAsWithTheBudget) {
  const std::string source = freshDir();
  ASSERT_EQ(runProgram(MKOLDDB_PATH, {source + "/" + kDatabase, "--seed", "11", "--contacts", "3000", "--notes",
                                      "4000", "--logs", "4000", "--free", "40"}),
            0);
  std::map<int, std::map<std::string, std::vector<uint8_t>>> results;
  for (int pages : {0, 5}) {
    std::string dir = freshDir();
    copyFiles(source, dir);
    std::vector<std::string> failures;
    runAll(dir, pages, failures);
    for (const auto& f : failures) ADD_FAILURE() << "cache of " << pages << " pages: " << f;
    results[pages] = filesOf(dir);
    fs::remove_all(dir);
  }
  const auto& budget = results[0];
  const auto& five = results[5];
  ASSERT_EQ(budget.size(), five.size());
  int indexFiles = 0;
  for (const auto& [name, bytes] : budget) {
    auto other = five.find(name);
    ASSERT_NE(other, five.end()) << name << " only with the budgeted cache";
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
  fs::remove_all(source);
}

}  // namespace
}  // namespace reliability
