// The progress bars: one per table on a terminal, none elsewhere.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_support.h"
#include "export/dbexport.h"

namespace {

using namespace dbexport_test;

// Runs the export with standard output and error on a pseudo terminal;
// answers everything written there.
std::string exportOnTerminal(int* code) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const char* argv[] = {"dbexport", "SAMPLE", "--format", "jsonl", nullptr};
    const int rc = dbexport::dbexportMain(4, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  std::string out;
  if (pid < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(master, buf, sizeof buf);
    if (got > 0)
      out.append(buf, size_t(got));
    else if (!(got < 0 && errno == EINTR))
      break;  // EOF, or EIO once the child has ended
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST(ExportProgress, OneBarPerTableOnATerminalOnly) {
  testsupport::ScratchDir dir;
  makeCurrentDatabase("SAMPLE");
  int code = -1;
  const std::string shown = exportOnTerminal(&code);
  EXPECT_EQ(code, 0) << shown;
  // A bar ends at 100 % with a line end (the terminal shows LF as CR LF).
  const std::string full = " [##############################] 100%\r\n";
  for (const char* table : {"contacts      ", "notes         ", "letters_calls ", "reminders     "}) {
    std::string start = "\r";
    start += table;
    EXPECT_EQ(count(shown, start + full), 1u) << table << "\n" << shown;
    EXPECT_GE(count(shown, start + " ["), 2u) << table;
  }
  EXPECT_EQ(count(shown, full), 4u);  // the tickler slots go with the contacts

  const Result plain = runExport({"SAMPLE", "--format", "jsonl"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);
}

}  // namespace
