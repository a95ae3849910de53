// dbmend writing to a terminal: the shades as Unicode under a UTF-8 locale,
// the code page bytes otherwise.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_support.h"

namespace {

using namespace repair_test;

// Runs dbmend on a pseudo terminal (standard output and standard error
// both) of `columns` columns (0: the terminal does not say) with LANG set as
// given; returns everything it wrote.
std::string runOnTerminal(const char* lang, int* code, unsigned short columns = 0,
                          const char* database = "CONTACT") {
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", lang, 1);
    execl(DBMEND_PATH, DBMEND_PATH, database, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  if (pid < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, size_t(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EOF, or EIO once the program has ended
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

void makeDatabase(const std::string& name = "CONTACT") {
  DataFile m;
  m.records.push_back(catalog(32, 1, {{0, 8, 1}}));
  for (int i = 0; i < 12; ++i) m.records.push_back(record(32, testsupport::concat("n", std::to_string(i))));
  writeFile(name + ".dt", m.bytes());
  DataFile n;
  n.records.push_back(catalog(32, 1, {{0, 4, 4}}));
  writeFile(name + ".not", n.bytes());
}

// The pieces of the output between line ends and carriage returns, each
// what a terminal shows on one line.
std::vector<std::string> shownLines(const std::string& out) {
  std::vector<std::string> lines(1);
  for (char c : out) {
    if (c == '\r' || c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  return lines;
}

// Columns of a line: a UTF-8 character takes one.
int columns(const std::string& line) {
  int n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& s, int times) {
  std::string r;
  for (int i = 0; i < times; ++i) r += s;
  return r;
}

TEST(DbmendOnTerminal, Utf8LocaleShowsUnicodeShades) {
  ScratchDir dir;
  makeDatabase();
  int code = -1;
  const std::string out = runOnTerminal("en_US.UTF-8", &code);
  EXPECT_EQ(code, 0);
  const std::string dark = "\xe2\x96\x93", light = "\xe2\x96\x91";
  // Record 10 of 13 in use: 76 %, 38 dark shades.
  EXPECT_NE(out.find("Building  CONTACT.nx0: " + repeat(dark, 38) + repeat(light, 12) + "  76 %\r"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Built     CONTACT.nx0: " + repeat(dark, 50) + " 100 %"), std::string::npos);
  EXPECT_EQ(out.find('\xb2'), std::string::npos);
  EXPECT_NE(out.find("CONTACT successfully repaired"), std::string::npos);
}

TEST(DbmendOnTerminal, OtherLocaleShowsCodePageBytes) {
  ScratchDir dir;
  makeDatabase();
  int code = -1;
  const std::string out = runOnTerminal("C", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Building  CONTACT.nx0: " + bar(38) + "  76 %\r"), std::string::npos) << out;
  EXPECT_NE(out.find("Built     CONTACT.nx0: " + bar(50) + " 100 %"), std::string::npos);
  EXPECT_EQ(out.find("\xe2\x96"), std::string::npos);
}

// A database name of 20 characters gives index file names of 24.
const std::string kLongName = "CONTACTS_OF_THE_FIRM";

TEST(DbmendOnTerminal, ProgressLinesFitEightyColumns) {
  for (const char* lang : {"C", "en_US.UTF-8"}) {
    ScratchDir dir;
    makeDatabase(kLongName);
    int code = -1;
    const std::string out = runOnTerminal(lang, &code, 80, kLongName.c_str());
    EXPECT_EQ(code, 0) << out;
    int progress = 0;
    for (const std::string& line : shownLines(out)) {
      if (line.rfind("Building ", 0) != 0 && line.rfind("Built    ", 0) != 0) continue;
      ++progress;
      EXPECT_LE(columns(line), 80) << lang << ": " << line;
    }
    EXPECT_EQ(progress, 3) << out;  // Building and Built of .nx0, Built of .nt0
    // The name keeps its end in the 12 columns of the Part's field.
    EXPECT_NE(out.find("Building ..._FIRM.nx0: "), std::string::npos) << out;
    EXPECT_NE(out.find("Built    ..._FIRM.nt0: "), std::string::npos) << out;
  }
}

TEST(DbmendOnTerminal, NameShownAsTheWidthAllows) {
  // Record 10 of 13 in use: 76 %. A terminal that does not tell its width
  // counts as 80 columns.
  const struct {
    unsigned short columns;
    const char* shown;
  } cases[] = {{0, "..._FIRM.nx0"}, {80, "..._FIRM.nx0"}, {132, "CONTACTS_OF_THE_FIRM.nx0"}};
  for (const auto& c : cases) {
    ScratchDir dir;
    makeDatabase(kLongName);
    int code = -1;
    const std::string out = runOnTerminal("C", &code, c.columns, kLongName.c_str());
    EXPECT_EQ(code, 0) << c.columns;
    EXPECT_NE(out.find(std::string("Building ") + c.shown + ": " + bar(38) + "  76 %\r"), std::string::npos)
        << c.columns << ": " << out;
  }
}

TEST(DbmendInAPipe, LongNamesArePrintedWhole) {
  ScratchDir dir;
  makeDatabase(kLongName);
  const RunResult r = runDbmend({kLongName});
  EXPECT_EQ(r.code, 0);
  // Record 10 of 13 in use: 76 %.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find("Built")) + 1),
            "Rebuilding deletion list\n"
            "Building CONTACTS_OF_THE_FIRM.nx0: " + bar(38) + "  76 %\r"
            "Built    CONTACTS_OF_THE_FIRM.nx0: " + bar(50) + " 100 %\n");
}

}  // namespace
