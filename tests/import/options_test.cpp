// options_test.cpp — dbimport's command line: the errors of usage (exit 2,
// the hint), option values in any letter case.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/import/import_fixture.h"
#include "tests/test_support.h"

namespace import_test {
namespace {

// Runs the rows in order in one scratch folder, all on the same export. Only the last row is
// expected to exit 0, so the checks after the loop see what that import made and what the refused
// runs must not have left.
TEST(ImportOptions, UsageErrorsAndLetterCase) {
  testsupport::ScratchDir dir;
  makeExported("csv", 3, 18);
  // A plain pointer, so each row wraps its message in std::string before adding the hint; two char
  // pointers cannot be added.
  const char* const hint = "Try 'dbimport --help'.\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error for usage errors, else a part
  } cases[] = {
      {{"NEW", "--from", "xml", "exp/SRC"}, 2, std::string("dbimport: bad value for --from: 'xml'\n") + hint},
      {{"NEW", "--from", "csv"}, 2, std::string("dbimport: --from csv needs a PATH\n") + hint},
      {{"NEW", "--from"}, 2, std::string("dbimport: option '--from' needs a value\n") + hint},
      {{"NEW"}, 2, std::string("dbimport: no input named (--from csv|jsonl|sqlite PATH)\n") + hint},
      {{"--from", "csv", "exp/SRC"}, 2, std::string("dbimport: no database name given\n") + hint},
      {{"NEW", "OTHER", "--from", "csv", "exp/SRC"}, 2, std::string("dbimport: unexpected argument 'OTHER'\n") + hint},
      {{"NEW", "--from", "csv", "exp/SRC", "--encoding", "ebcdic"}, 2,
       std::string("dbimport: bad value for --encoding: 'ebcdic'\n") + hint},
      // A name without a file part would make hidden files (.hdr, .dt, ...).
      {{"", "--from", "csv", "exp/SRC"}, 2, std::string("dbimport: bad database name: '' (a name without extension)\n") + hint},
      {{"exp/", "--from", "csv", "exp/SRC"}, 2,
       std::string("dbimport: bad database name: 'exp/' (a name without extension)\n") + hint},
      {{".", "--from", "csv", "exp/SRC"}, 2, std::string("dbimport: bad database name: '.' (a name without extension)\n") + hint},
      {{"exp/..", "--from", "csv", "exp/SRC"}, 2,
       std::string("dbimport: bad database name: 'exp/..' (a name without extension)\n") + hint},
      {{"NEW", "--from", "csv", "exp/NOSUCH"}, 1, "dbimport: exp/NOSUCH-contacts.csv: does not exist\n"},
      {{"NEW", "--from=CSV", "exp/SRC", "--encoding=CP437"}, 0, ""},
  };
  for (const auto& c : cases) {
    // The row holding just NEW has no args[1], so it is traced by its name alone.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.args.back() : c.args[0]);
    const Result r = runImport(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Compared whole for every row: the exit 1 message must match up to its newline, and the
    // successful import must leave standard error empty.
    EXPECT_EQ(r.err, c.err);
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The three contacts of the export, brought in by the last row.
  EXPECT_EQ(recordsOf("NEW.dt").size(), 3u);
  for (const std::string& f : filesHere()) EXPECT_NE(f[0], '.') << f;
  // The name 'exp/' plus .dt would land in the subfolder, where a check of first characters cannot
  // notice it.
  EXPECT_FALSE(std::filesystem::exists("exp/.dt"));
}

}  // namespace
}  // namespace import_test
