// dbmend writing to a terminal: the shades as Unicode under a UTF-8 locale,
// the code page bytes otherwise.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "test_support.h"

namespace {

using namespace repair_test;

// Runs dbmend CONTACT on a pseudo terminal (standard output and standard
// error both) with LANG set as given; returns everything it wrote.
std::string runOnTerminal(const char* lang, int* code) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", lang, 1);
    execl(DBMEND_PATH, DBMEND_PATH, "CONTACT", static_cast<char*>(nullptr));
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

void makeDatabase() {
  DataFile m;
  m.records.push_back(catalog(32, 1, {{0, 8, 1}}));
  for (int i = 0; i < 12; ++i) m.records.push_back(record(32, testsupport::concat("n", std::to_string(i))));
  writeFile("CONTACT.dt", m.bytes());
  DataFile n;
  n.records.push_back(catalog(32, 1, {{0, 4, 4}}));
  writeFile("CONTACT.not", n.bytes());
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

}  // namespace
