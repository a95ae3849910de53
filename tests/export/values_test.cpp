// The values that need care, each through a reader that is not ours: every
// control byte through a strict JSON parser, the stamps at the edges of a
// day against ISO 8601 parsers, the page's SQL example on texts that keep
// their trailing blanks, and option values in any letter case.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_support.h"

namespace {

using namespace dbexport_test;

const std::string kDb = "SAMPLE";
constexpr size_t kHeader = 198;

// The file offset of record n (from 2 on) of a data file of `size`-byte
// records.
size_t recordAt(int n, int size) { return kHeader + size_t(n - 1) * size_t(size); }

class ExportValues : public ::testing::Test {
 protected:
  void SetUp() override { makeCurrentDatabase(kDb); }
  // Puts bytes into a data file behind the database's back (the keys are
  // not touched, so the table stays sound).
  static void patch(const std::string& ext, size_t at, const std::string& bytes) {
    std::vector<uint8_t> f = testsupport::readFile(kDb + ext);
    ASSERT_LE(at + bytes.size(), f.size());
    std::copy(bytes.begin(), bytes.end(), f.begin() + long(at));
    testsupport::writeFile(kDb + ext, f);
  }
  testsupport::ScratchDir dir_;
};

// The row of a table whose first column (recno) is n.
const std::vector<Cell>* rowOf(const Rows& rows, int64_t n) {
  for (const auto& r : rows)
    if (!r.empty() && r[0].type == 'i' && r[0].i == n) return &r;
  return nullptr;
}

TEST_F(ExportValues, EveryControlByteIsEscapedForAStrictJsonParser) {
  // Note 2's text: every control byte from 0x01 to 0x1F and 0x7F, then the
  // terminator 0x00 and a byte that must not be exported. Both code pages
  // keep the controls as the same code points.
  std::string text;
  for (int b = 1; b < 0x20; ++b) text += char(b);
  text += '\x7F';
  const std::string want = text;
  text += '\0';
  text += 'Z';
  patch(".not", recordAt(2, 259) + 8, text);
  for (const char* encoding : {"cp437", "latin1"}) {
    const Result r = runExport({kDb, "--format", "jsonl", "--encoding", encoding});
    ASSERT_EQ(r.code, 0) << r.err;
    // No raw control byte in any line; the line end alone.
    const std::vector<uint8_t> file = testsupport::readFile(kDb + "-notes.jsonl");
    for (size_t k = 0; k < file.size(); ++k) {
      if (file[k] < 0x20) {
        ASSERT_EQ(file[k], '\n') << encoding << ": a raw byte " << int(file[k]) << " at " << k;
      }
    }
    const std::string strict = shell(
        "python3 -c \"import json,sys\n"
        "for line in open(sys.argv[1], encoding='utf-8', newline=''):\n"
        "  o = json.loads(line, strict=True)\n"
        "  if o['recno'] == 2: print(o['text'].encode('utf-8').hex())\" " +
        kDb + "-notes.jsonl");
    std::string hex;
    for (unsigned char c : want) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", c);
      hex += h;
    }
    EXPECT_EQ(strict, hex + "\n") << encoding;
  }
}

TEST_F(ExportValues, EveryDateColumnParsesAsIso8601AndInvalidStampsGoToTheirRawColumn) {
  // Reminders 2.. get the stamps at the edges of a day: the last two-second
  // step (43199) is a moment, a seconds field of 43200 (24:00:00) is not;
  // nor is a stamp without a day.
  const struct {
    uint32_t stamp;
    const char* iso;  // null: invalid
  } cases[] = {
      {1u << 16 | 43199, "1900-01-01T23:59:58"},
      {1u << 16 | 43200, nullptr},
      {2u << 16 | 65535, nullptr},
      {100, nullptr},
      {1u << 16, "1900-01-01T00:00:00"},
      {0xFFFFFFFFu, nullptr},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    std::string le(4, '\0');
    for (int b = 0; b < 4; ++b) le[size_t(b)] = char(cases[k].stamp >> (8 * b));
    patch(".rem", recordAt(int(k) + 2, 72), le);
  }
  const Result json = runExport({kDb, "--format", "jsonl"});
  ASSERT_EQ(json.code, 0) << json.err;
  const Result sql = runExport({kDb, "--format", "sqlite"});
  ASSERT_EQ(sql.code, 0) << sql.err;
  std::vector<std::string> keys;
  const Rows rows = readJsonl(kDb + "-reminders.jsonl", &keys);
  ASSERT_GE(keys.size(), 3u);
  ASSERT_EQ(keys[1], "when");
  ASSERT_EQ(keys[2], "whenRaw");
  const Rows inSqlite = querySqlite(kDb + ".sqlite", "SELECT recno, \"when\", whenRaw FROM reminders ORDER BY recno");
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto* row = rowOf(rows, int64_t(k) + 2);
    const auto* inDb = rowOf(inSqlite, int64_t(k) + 2);
    ASSERT_TRUE(row != nullptr && inDb != nullptr) << k;
    const Cell when = cases[k].iso ? Cell{'s', 0, cases[k].iso} : Cell{'n', 0, ""};
    const Cell raw = cases[k].iso ? Cell{'n', 0, ""} : Cell{'i', int64_t(cases[k].stamp), ""};
    EXPECT_TRUE((*row)[1] == when && (*row)[2] == raw) << "stamp " << cases[k].stamp << ": " << (*row)[1].asText()
                                                       << " / " << (*row)[2].asText();
    EXPECT_TRUE((*inDb)[1] == when && (*inDb)[2] == raw) << "stamp " << cases[k].stamp << " in SQLite";
  }
  EXPECT_EQ(querySqlite(kDb + ".sqlite", "SELECT type FROM pragma_table_info('reminders') WHERE name = 'whenRaw'"),
            (Rows{{{'s', 0, "INTEGER"}}}));
  EXPECT_EQ(querySqlite(kDb + ".sqlite", "SELECT type FROM pragma_table_info('tickler') WHERE name = 'whenRaw'"),
            (Rows{{{'s', 0, "INTEGER"}}}));
  // Every value of every date column of every file, through Python's ISO
  // 8601 parser; the raw columns hold integers or nothing.
  const std::string checked = shell(
      "python3 -c \"import json,sys,datetime\n"
      "n = 0\n"
      "for path in sys.argv[1:]:\n"
      "  for line in open(path, encoding='utf-8'):\n"
      "    o = json.loads(line, strict=True)\n"
      "    for k, v in o.items():\n"
      "      if k.endswith('Raw'): assert v is None or type(v) is int, (path, k, v)\n"
      "      elif k in ('when', 'dayNumber') and v is not None: datetime.datetime.fromisoformat(v); n += 1\n"
      "print(n)\" " +
      kDb + "-reminders.jsonl " + kDb + "-tickler.jsonl 2>&1");
  EXPECT_GT(std::atoi(checked.c_str()), 10) << checked;
}

// The lines of the program's page that hold an SQL query, as printed.
std::vector<std::string> pageQueries() {
  std::ifstream page(CONTACTDB_DOCS "/dbexport.md");
  std::vector<std::string> queries;
  for (std::string line; std::getline(page, line);)
    if (line.rfind("    SELECT ", 0) == 0) queries.push_back(line.substr(4));
  return queries;
}

TEST_F(ExportValues, TextsKeepTheirBytesAndThePagesQueryWorksAsPrinted) {
  // Contacts 2, 3 and 4: "SMITH" with the blanks the entry screens left, "Smith"
  // and "Smithers". The page's query finds the first two.
  const size_t sortName = 0;
  patch(".dt", recordAt(2, 1825) + sortName, std::string("SMITH           ", 16));
  patch(".dt", recordAt(3, 1825) + sortName, std::string("Smith\0", 6));
  patch(".dt", recordAt(4, 1825) + sortName, std::string("Smithers\0", 9));
  const Result r = runExport({kDb, "--format", "sqlite"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(querySqlite(kDb + ".sqlite", "SELECT sortName FROM contacts WHERE recno = 2"),
            (Rows{{{'s', 0, "SMITH           "}}}));
  const std::vector<std::string> queries = pageQueries();
  ASSERT_EQ(queries.size(), 1u) << "the page's example query";
  EXPECT_EQ(queries[0].find("sortName"), queries[0].find("rtrim(sortName)") + 6) << queries[0];
  Rows found = querySqlite(kDb + ".sqlite", queries[0]);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a[0].i < b[0].i; });
  EXPECT_EQ(found, (Rows{{{'i', 2, ""}}, {{'i', 3, ""}}})) << queries[0];
}

TEST_F(ExportValues, OptionValuesAreTakenInAnyLetterCase) {
  const Result lower = runExport({kDb, "--format", "jsonl", "--encoding", "cp850"});
  ASSERT_EQ(lower.code, 0) << lower.err;
  const std::vector<uint8_t> want = testsupport::readFile(kDb + "-contacts.jsonl");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--format", "JSONL", "--encoding", "CP850"},
                                               std::vector<std::string>{"--format=JsonL", "--encoding=Cp850"}}) {
    std::vector<std::string> all{kDb};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = runExport(all);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(testsupport::readFile(kDb + "-contacts.jsonl"), want) << args[0];
  }
  const Result csv = runExport({kDb, "--format", "CSV"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  EXPECT_FALSE(readCsv(kDb + "-contacts.csv").empty());
}

}  // namespace
