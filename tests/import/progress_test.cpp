// progress_test.cpp — the progress line of a large import on a terminal, and
// none when standard error is not one.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/import/import_fixture.h"
#include "tests/test_support.h"

namespace import_test {
namespace {

// dbimport run on a pseudo terminal (standard output and error); all it wrote.
std::string onTerminal(int& code) {
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    execl(DBIMPORT_PATH, DBIMPORT_PATH, "NEW", "--from", "csv", "exp/SRC", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(master, buf, sizeof buf);
    if (got > 0)
      out.append(buf, size_t(got));
    else if (got < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(ImportProgress, ALineOnATerminalEvery16384Rows) {
  testsupport::ScratchDir dir;
  makeExported("csv", 5, 14);
  // 40,000 contacts without links: the first row again and again, no recno.
  std::string out;
  ASSERT_EQ(runProgram("python3 -c \"import csv; r = list(csv.reader(open('exp/SRC-contacts.csv', newline='')));"
                       " row = r[1]; row[0] = ''; w = csv.writer(open('exp/SRC-contacts.csv', 'a', newline=''));"
                       " w.writerows([row] * (40000 - 5))\"",
                       &out),
            0)
      << out;
  int code = -1;
  const std::string shown = onTerminal(code);
  EXPECT_EQ(code, 0) << shown;
  EXPECT_NE(shown.find("\rcontacts       16384 rows read\rcontacts       32768 rows read\r"
                       "contacts       40000 rows read\r\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("contacts: 40000 read, 40000 imported, 0 rejected"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("notes       "), std::string::npos) << "a small table shows no line";
  // Not a terminal: no progress line.
  for (const std::string& f : filesHere())
    if (f.rfind("NEW.", 0) == 0) std::remove(f.c_str());
  const Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace import_test

namespace import_test {
namespace {

// Standard output that cannot be written fails the run, after the import
// itself is complete, and says so.
TEST(ImportProgress, AFullStandardOutputIsAFailure) {
  testsupport::ScratchDir dir;
  makeExported("csv", 5, 17);
  std::string out;
  EXPECT_EQ(runProgram("{ " + std::string(DBIMPORT_PATH) + " --version >/dev/full; }", &out), 1);
  EXPECT_NE(out.find("dbimport: write error: No space left on device"), std::string::npos) << out;
  EXPECT_EQ(runProgram("{ " + std::string(DBIMPORT_PATH) + " NEW --from csv exp/SRC >/dev/full; }", &out), 1);
  EXPECT_NE(out.find("dbimport: write error: No space left on device"), std::string::npos) << out;
  EXPECT_EQ(recordsOf("NEW.dt").size(), 5u);
}

}  // namespace
}  // namespace import_test
