// roundtrip_test.cpp — dbexport then dbimport: the records in use byte for
// byte, the order of every index, the index pages themselves, dbcheck
// clean; on generated databases of several sizes and seeds, in each format.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/export/fixture.h"
#include "tests/import/import_fixture.h"
#include "tests/test_support.h"

namespace import_test {
namespace {

struct TableFiles {
  const char* dataExt;
  const char* indexExt;
  int indexes;
};
const TableFiles kTables[] = {{".dt", ".nx", 6}, {".not", ".nt", 1}, {".log", ".lo", 1}, {".rem", ".re", 1}};
const char* const kFormats[] = {"csv", "jsonl", "sqlite"};

std::string sourceOf(const std::string& format, const std::string& name) {
  return format == "sqlite" ? "exp/" + name + ".sqlite" : "exp/" + name;
}

// A converted database has no free slots: the import must give the same
// record numbers, so the data slots and the index pages are the same bytes.
TEST(RoundTrip, ConvertedDatabasesComeBackByteForByte) {
  const struct {
    int contacts;
    int seed;
  } cases[] = {{1, 1}, {40, 2}, {600, 3}, {2500, 4}};
  for (const auto& c : cases) {
    testsupport::ScratchDir dir;
    makeConverted("SRC", c.contacts, c.seed);
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(format) + ", " + std::to_string(c.contacts) + " contacts, seed " +
                   std::to_string(c.seed));
      exportTo("SRC", format, "exp");
      const std::string name = std::string("NEW") + format;
      const Result r = runImport({name, "--from", format, sourceOf(format, "SRC")});
      ASSERT_EQ(r.code, 0) << r.err;
      for (const TableFiles& t : kTables) {
        EXPECT_EQ(bodyOf("SRC" + std::string(t.dataExt)), bodyOf(name + t.dataExt)) << t.dataExt;
        for (int k = 0; k < t.indexes; ++k) {
          const std::string ix = t.indexExt + std::to_string(k);
          EXPECT_EQ(bodyOf("SRC" + ix), bodyOf(name + ix)) << ix;
        }
      }
      std::string out;
      EXPECT_EQ(runProgram(std::string(DBCHECK_PATH) + " " + name, &out), 0) << out;
      EXPECT_NE(out.find("no problems found"), std::string::npos) << out;
    }
    // dbmend, rebuilding the contacts' and the notes' index files from the
    // imported records, writes the same pages.
    for (const std::string& f : filesHere())
      if (f.rfind("NEWcsv.", 0) == 0) std::filesystem::copy_file(f, "MEND" + f.substr(6));
    std::string out;
    ASSERT_EQ(runProgram(std::string(DBMEND_PATH) + " MEND", &out), 0) << out;
    for (const char* ix : {".nx0", ".nx1", ".nx2", ".nx3", ".nx4", ".nx5", ".nt0"})
      EXPECT_TRUE(bodyOf(std::string("MEND") + ix) == bodyOf(std::string("NEWcsv") + ix)) << ix;
  }
}

// The exporter's own database: free slots among the contacts, texts with
// commas, quotes, line ends and characters above 0x7F, a note of 251 bytes
// without terminator, stamps that are no valid moment. The import numbers
// the records from 2 without gaps; the links follow.
TEST(RoundTrip, RenumberedDatabaseKeepsRecordsOrderAndLinks) {
  testsupport::ScratchDir dir;
  dbexport_test::makeCurrentDatabase("SRC");
  const std::vector<Bytes> contacts = recordsOf("SRC.dt");
  // Old record numbers of the contacts in use, in slot order: the new ones
  // are 2, 3, ... in the same order.
  std::vector<uint32_t> oldNumbers;
  {
    const std::string b = slurp("SRC.dt");
    for (size_t at = 198 + 1825, n = 2; at + 1825 <= b.size(); at += 1825, ++n)
      if (b[at] != 0x1B) oldNumbers.push_back(uint32_t(n));
  }
  ASSERT_EQ(oldNumbers.size(), contacts.size());
  ASSERT_GT(oldNumbers.back(), oldNumbers.size() + 1) << "the fixture must have free slots";
  const auto renumbered = [&](std::vector<Bytes> recs, int at) {
    for (Bytes& r : recs) {
      uint32_t v = uint32_t(r[size_t(at)] | r[size_t(at) + 1] << 8 | r[size_t(at) + 2] << 16 | uint32_t(r[size_t(at) + 3]) << 24);
      if (v != 0) {
        const auto it = std::find(oldNumbers.begin(), oldNumbers.end(), v);
        v = it == oldNumbers.end() ? 0xFFFFFFFF : uint32_t(it - oldNumbers.begin() + 2);
      }
      for (int k = 0; k < 4; ++k) r[size_t(at + k)] = uint8_t(v >> (8 * k));
    }
    return recs;
  };
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    exportTo("SRC", format, "exp");
    const std::string name = std::string("NEW") + format;
    const Result r = runImport({name, "--from", format, sourceOf(format, "SRC")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(difference(recordsOf(name + ".dt"), contacts), "");
    EXPECT_EQ(difference(recordsOf(name + ".not"), renumbered(recordsOf("SRC.not"), 0)), "");
    EXPECT_EQ(difference(recordsOf(name + ".log"), renumbered(recordsOf("SRC.log"), 0)), "");
    EXPECT_EQ(difference(recordsOf(name + ".rem"), renumbered(recordsOf("SRC.rem"), 4)), "");
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(difference(inIndexOrder(name, ".dt", ".nx", k), inIndexOrder("SRC", ".dt", ".nx", k)), "") << k;
    EXPECT_EQ(difference(inIndexOrder(name, ".not", ".nt", 0), renumbered(inIndexOrder("SRC", ".not", ".nt", 0), 0)), "");
    EXPECT_EQ(difference(inIndexOrder(name, ".rem", ".re", 0), renumbered(inIndexOrder("SRC", ".rem", ".re", 0), 4)), "");
    // The fixture's notes of contact 0 are findings of dbcheck in both.
    std::string out, was;
    const int before = runProgram(std::string(DBCHECK_PATH) + " SRC", &was);
    EXPECT_EQ(runProgram(std::string(DBCHECK_PATH) + " " + name, &out), before) << out;
    EXPECT_NE(out.find("9 problems found"), std::string::npos) << out;
    EXPECT_NE(was.find("9 problems found"), std::string::npos) << was;
  }
}

}  // namespace
}  // namespace import_test
