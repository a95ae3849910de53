// One index built from the records of an open data file: the checks of the
// key definition, the progress lines and the entries of the new index.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_support.h"
#include "isam/lio.h"
#include "repair/repair.h"

namespace {

using namespace repair_test;

std::string buildingLine(const std::string& name, const std::string& text) {
  std::string pad = name.size() < 12 ? std::string(12 - name.size(), ' ') : "";
  return "Building " + pad + name + ": " + text + "\r";
}

std::string builtLine(const std::string& name) {
  std::string pad = name.size() < 12 ? std::string(12 - name.size(), ' ') : "";
  return "Built    " + pad + name + ": " + bar(50) + " 100 %\n";
}

// Builds index T.nx0 of data file T.dt with the given definition; returns
// buildIndex's result and its standard output.
struct Built {
  int16_t result;
  std::string out;
};

Built build(const DataFile& f, int16_t start, int16_t len, int16_t type, int16_t skipFirst = 1) {
  writeFile("T.dt", f.bytes());
  const int16_t slot = isam::lioBadOpen("T.dt");
  EXPECT_GE(slot, 0);
  testing::internal::CaptureStdout();
  const int16_t r = repair::buildIndex(slot, "T.nx0", start, len, type, skipFirst);
  Built b{r, testing::internal::GetCapturedStdout()};
  isam::lioClose(slot);
  return b;
}

DataFile namesFile(const std::vector<std::string>& names) {
  DataFile f;
  f.records.push_back(catalog(32, 1, {{4, 8, 1}}));
  for (const std::string& n : names) f.records.push_back(record(32, n, 4));
  return f;
}

TEST(BuildIndex, RefusesBadDefinitions) {
  // Record length 32.
  const struct {
    int16_t start, len, type;
    const char* message;
  } cases[] = {
      {-1, 4, 1, "bad start value (-1)\n"},
      {33, 1, 1, "bad start value (33)\n"},
      {32, 1, 1, "key length bad (1)\n"},  // starts at the end: no room
      {0, 0, 1, "key length bad (0)\n"},
      {0, -3, 1, "key length bad (-3)\n"},
      {30, 3, 1, "key length bad (3)\n"},
      {0, 4, 6, "bad index type (6)\n"},
      {0, 4, 6 | 0x80, "bad index type (134)\n"},  // still a data file's type
      {0, 4, -1, "bad index type (-1)\n"},
      {0, 18, 1, "index create failed\n"},  // 18 + 3 > 20
      {0, 20, 9, "index create failed\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const Built b = build(namesFile({"a"}), c.start, c.len, c.type);
    EXPECT_EQ(b.result, -1) << c.message;
    EXPECT_EQ(b.out, c.message);
    EXPECT_FALSE(exists("T.nx0")) << c.message;
  }
}

TEST(BuildIndex, AcceptsTheLongestKeyAndTheLastByte) {
  const struct {
    int16_t start, len, type;
  } cases[] = {{0, 17, 1}, {31, 1, 2}, {28, 4, 9}, {0, 2, 3}, {0, 2, 8}, {0, 4, 4 | 0x80}};
  for (const auto& c : cases) {
    ScratchDir dir;
    DataFile f;
    f.records = {catalog(32, 1, {}), record(32, std::string(32, 'k'))};
    const Built b = build(f, c.start, c.len, c.type);
    EXPECT_EQ(b.result, 0) << c.start << "," << c.len << "," << c.type;
    EXPECT_EQ(b.out, builtLine("T.nx0"));
    std::vector<std::string> problems;
    const auto entries = readIndex("T.nx0", problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (Entry{std::string(size_t(c.len), 'k'), 2}));
  }
}

TEST(BuildIndex, OnlyCatalogRecordGivesEmptyIndex) {
  ScratchDir dir;
  const Built b = build(namesFile({}), 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.out, builtLine("T.nx0"));
  std::vector<std::string> problems;
  EXPECT_TRUE(readIndex("T.nx0", problems).empty());
  EXPECT_TRUE(problems.empty());
  // A fresh index with duplicates: stored key length 8 + 3, 198-byte header.
  const std::string idx = readFile("T.nx0");
  ASSERT_EQ(idx.size(), size_t(kHdrSize));
  EXPECT_EQ(get16(idx, kOffSize), 11);
  EXPECT_EQ(get16(idx, kOffType), 1);
}

TEST(BuildIndex, ReplacesAnExistingFile) {
  ScratchDir dir;
  writeFile("T.nx0", std::string(500, '\x5a'));
  const Built b = build(namesFile({"bob", "al"}), 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  std::vector<std::string> problems;
  const auto entries = readIndex("T.nx0", problems);
  EXPECT_TRUE(problems.empty());
  const std::vector<Entry> expected = {{record(8, "al"), 3}, {record(8, "bob"), 2}};
  EXPECT_EQ(entries, expected);
}

TEST(BuildIndex, ProgressEveryTenthRecord) {
  // Catalog + 11 records: one progress line, at record 10 of 12 (83 %).
  ScratchDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) names.push_back(testsupport::concat("n", std::to_string(i)));
  const Built b = build(namesFile(names), 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.out, buildingLine("T.nx0", bar(41) + "  83 %") + builtLine("T.nx0"));
}

// Between two percentages the lines of an index repeat; each repeat, and
// the same percentages for the next index, come out as formatted anew.
TEST(BuildIndex, RepeatedProgressLinesOfTwoIndexes) {
  ScratchDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 2999; ++i) names.push_back(testsupport::concat("n", std::to_string(i)));
  const DataFile f = namesFile(names);  // 3000 records in use, the catalog counted
  writeFile("T.dt", f.bytes());
  const int16_t slot = isam::lioBadOpen("T.dt");
  ASSERT_GE(slot, 0);
  testing::internal::CaptureStdout();
  const int16_t first = repair::buildIndex(slot, "T.nx0", 4, 8, 1, 1);
  const int16_t second = repair::buildIndex(slot, "LONGER.nx1", 4, 8, 1, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  isam::lioClose(slot);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  std::string want;
  for (const char* name : {"T.nx0", "LONGER.nx1"}) {
    for (int n = 10; n <= 3000; n += 10) {
      const int percent = n * 100 / 3000;
      char number[16];
      std::snprintf(number, sizeof number, " %3d %%", percent);
      want += buildingLine(name, bar(percent / 2) + number);
    }
    want += builtLine(name);
  }
  EXPECT_EQ(out, want);
}

TEST(BuildIndex, FewerThanTenSlotsShowNoProgress) {
  ScratchDir dir;
  const Built b = build(namesFile({"a", "b", "c", "d", "e", "f", "g", "h"}), 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.out, builtLine("T.nx0"));
}

TEST(BuildIndex, FreeSlotsAreSkippedAndTheBarCaps) {
  // Slots 1..22; 3..12 are free, so 12 records are in use and the last one
  // is slot 22. Record 20 is past that count: the bar is full there.
  ScratchDir dir;
  DataFile f;
  f.records.push_back(catalog(32, 1, {{4, 8, 1}}));
  for (int n = 2; n <= 22; ++n)
    f.records.push_back(n >= 3 && n <= 12 ? freeSlot(32, 0) : record(32, testsupport::concat("k", std::to_string(n)), 4));
  f.inUse = 12;
  const Built b = build(f, 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.out, buildingLine("T.nx0", bar(41) + "  83 %") +
                       buildingLine("T.nx0", bar(50) + " 100 %") + builtLine("T.nx0"));
  std::vector<std::string> problems;
  const auto entries = readIndex("T.nx0", problems);
  EXPECT_TRUE(problems.empty());
  std::vector<int32_t> recnos;
  for (const Entry& e : entries) recnos.push_back(e.recno);
  // Text order of k13 .. k22 and k2.
  const std::vector<int32_t> expected = {13, 14, 15, 16, 17, 18, 19, 2, 20, 21, 22};
  EXPECT_EQ(recnos, expected);
}

TEST(BuildIndex, StopsAfterTheLastRecordInUse) {
  // Slot 4 lies behind the last record in use and is never read: it may be
  // anything, even a record without a marker.
  ScratchDir dir;
  DataFile f = namesFile({"a", "b", "c"});
  f.inUse = 3;  // slot 4 ("c") is beyond the count
  const Built b = build(f, 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  std::vector<std::string> problems;
  EXPECT_EQ(readIndex("T.nx0", problems).size(), 2u);
}

TEST(BuildIndex, EqualKeysInRecordOrder) {
  ScratchDir dir;
  const Built b = build(namesFile({"SMITH", "jones", "smith", "Smith", "adams"}), 4, 8, 1);
  EXPECT_EQ(b.result, 0);
  std::vector<std::string> problems;
  const auto entries = readIndex("T.nx0", problems);
  EXPECT_TRUE(problems.empty());
  std::vector<int32_t> recnos;
  for (const Entry& e : entries) recnos.push_back(e.recno);
  // Type 1 ignores letter case: the three smiths are equal and keep the
  // order of their records.
  EXPECT_EQ(recnos, (std::vector<int32_t>{6, 3, 2, 4, 5}));
}

TEST(BuildIndex, WithoutSkipFlagTheCatalogIsIndexed) {
  ScratchDir dir;
  const Built b = build(namesFile({"zz"}), 4, 4, 2, 0);
  EXPECT_EQ(b.result, 0);
  std::vector<std::string> problems;
  const auto entries = readIndex("T.nx0", problems);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].recno, 1);
  EXPECT_EQ(entries[1], (Entry{record(4, "zz"), 2}));
}

// Records of 1825 bytes, 143 to a block of reading: every record of three
// blocks and a part gets its entry, free slots at a block end are skipped.
TEST(BuildIndex, RecordsAcrossTheBlocksOfReading) {
  ScratchDir dir;
  DataFile f;
  f.recLen = 1825;
  f.records.push_back(catalog(1825, 1, {{4, 8, 1}}));
  for (int n = 2; n <= 450; ++n) f.records.push_back(record(1825, testsupport::concat("k", std::to_string(n)), 4));
  f.records[143 - 1] = freeSlot(1825, 0);
  f.records[144 - 1] = freeSlot(1825, 143);
  f.inUse = 448;
  const Built b = build(f, 4, 8, 1);
  ASSERT_EQ(b.result, 0) << b.out;
  std::vector<std::string> problems;
  const auto entries = readIndex("T.nx0", problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(entries.size(), 447u);
  std::vector<bool> seen(451, false);
  for (const auto& e : entries) {
    ASSERT_TRUE(e.recno >= 2 && e.recno <= 450 && e.recno != 143 && e.recno != 144) << e.recno;
    EXPECT_EQ(e.key, record(4 + 8, testsupport::concat("k", std::to_string(e.recno)), 4).substr(4)) << e.recno;
    seen[size_t(e.recno)] = true;
  }
  for (int n = 2; n <= 450; ++n) EXPECT_EQ(seen[size_t(n)], n != 143 && n != 144) << n;
}

// The data file carries the mark on disk from before the old index is
// deleted: a run stopped while the index is built leaves a table that is
// refused, never a clean data file beside an empty index.
TEST(BuildIndex, DataFileIsMarkedBeforeTheIndexIsReplaced) {
  ScratchDir dir;
  DataFile f = namesFile({"a", "b"});
  writeFile("T.dt", f.bytes());
  writeFile("T.nx0", "old index");
  ASSERT_EQ(readFile("T.dt")[10], 0);
  const int16_t slot = isam::lioBadOpen("T.dt");
  ASSERT_GE(slot, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::buildIndex(slot, "T.nx0", 4, 8, 1, 1), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile("T.dt")[10], 1);  // still marked: the caller's close clears it
  EXPECT_EQ(readFile("T.nx0")[10], 0);  // the index is complete and clean
  ASSERT_EQ(isam::lioClose(slot), 0);
  EXPECT_EQ(readFile("T.dt")[10], 0);
}

TEST(BuildIndex, UnreadableRecord) {
  ScratchDir dir;
  DataFile f = namesFile({"a"});
  f.inUse = 4;  // two records more than the file holds
  const Built b = build(f, 4, 8, 1);
  EXPECT_EQ(b.result, -1);
  EXPECT_EQ(b.out, "read failed on record #3\n");
}

TEST(BuildIndex, NameTooLongForTheFileTableIsNotDeleted) {
  ScratchDir dir;
  const std::string longName(65, 'L');
  writeFile(longName, "keep");
  writeFile("T.dt", namesFile({"a"}).bytes());
  const int16_t slot = isam::lioBadOpen("T.dt");
  ASSERT_GE(slot, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(repair::buildIndex(slot, longName, 4, 8, 1, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "index create failed\n");
  isam::lioClose(slot);
  EXPECT_EQ(readFile(longName), "keep");
}

}  // namespace
