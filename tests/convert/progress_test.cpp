// Tests of the progress counter: the same bytes on a pipe, held back and
// flushed before any other message; thinned on a terminal with the last
// value always shown; handed to an observer instead when one is set.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <climits>
#include <string>
#include <vector>

#include "conv1_support.h"
#include "convert/stage.h"

namespace {

using namespace conv1;

// "%04ld\r" for each value, written out here.
std::string counters(std::initializer_list<std::pair<int, int>> ranges) {
  std::string s;
  for (auto [from, to] : ranges)
    for (int v = from; v >= to; --v) {
      char text[24];
      std::snprintf(text, sizeof text, "%04d\r", v);
      s += text;
    }
  return s;
}

// Everything a child writes on its standard error stream, which is the
// write end of a pipe (or the slave side of a terminal).
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

template <class F>
std::string stderrOfChild(int writeEnd, int readEnd, F f) {
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(readEnd);
    ::dup2(writeEnd, 2);
    ::close(writeEnd);
    const int code = f();
    std::fflush(stderr);
    ::_exit(code);
  }
  ::close(writeEnd);
  std::string got = readAll(readEnd);
  ::close(readEnd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  return got;
}

// Bytes waiting in a pipe, without blocking.
bool pipeHasData(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Progress, OnAPipeTheSameBytesHeldBackUntilAMessage) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 3000 values, a corrupt-table message in the middle, the rest flushed at
  // the end of the process: exactly the bytes of one write per value.
  const std::string got = stderrOfChild(fds[1], fds[0], [] {
    convert::Walk w = convert::beginWalk(0, 0);  // a new walk asks where stderr goes
    (void)w;
    for (int v = 2999; v >= 1500; --v) convert::showProgress(v);
    convert::reportCorrupt(convert::Side::oldDatabase, "OLD");
    for (int v = 1499; v >= 0; --v) convert::showProgress(v);
    std::exit(0);  // the end of the process flushes what is held
    return 0;
  });
  EXPECT_TRUE(got == counters({{2999, 1500}}) + "ERROR: Old database OLD corrupt\n" + counters({{1499, 0}}))
      << got.size() << " bytes";

  // Held back: nothing reaches the pipe until a flush.
  ASSERT_EQ(::pipe(fds), 0);
  convert::flushProgress();
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  convert::Walk w = convert::beginWalk(0, 0);  // a new walk asks where stderr goes
  (void)w;
  convert::showProgress(5);
  convert::showProgress(4);
  const bool early = pipeHasData(fds[0]);
  convert::flushProgress();
  const bool afterFlush = pipeHasData(fds[0]);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  EXPECT_FALSE(early);
  EXPECT_TRUE(afterFlush);
  EXPECT_EQ(readAll(fds[0]), "0005\r0004\r");
  ::close(fds[0]);
}

TEST(Progress, OnAPipeEveryWidthOfTheCounter) {
  // Zero-padded to four digits, wider numbers in full, as printf's "%04ld".
  const int32_t values[] = {0, 7, 10, 999, 1000, 9999, 10000, 65535, 123456, 16777215, INT32_MAX, -1, -42};
  std::string expect;
  for (int32_t v : values) {
    char text[24];
    std::snprintf(text, sizeof text, "%04ld\r", long(v));
    expect += text;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string got = stderrOfChild(fds[1], fds[0], [&values] {
    convert::Walk w = convert::beginWalk(0, 0);
    (void)w;
    for (int32_t v : values) convert::showProgress(v);
    convert::flushProgress();
    return 0;
  });
  EXPECT_EQ(got, expect);
  EXPECT_EQ(got.substr(0, 15), "0000\r0007\r0010\r");  // worked out by hand
}

// A terminal in raw mode (carriage returns pass unchanged): its master and
// slave side; false when the system has none to give.
bool openTerminal(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
  slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  struct termios t;
  if (slave < 0 || ::tcgetattr(slave, &t) != 0) return false;
  ::cfmakeraw(&t);
  return ::tcsetattr(slave, TCSANOW, &t) == 0;
}

TEST(Progress, OnATerminalFastUpdatesAreSkippedButTheLastIsShown) {
  int master = -1, slave = -1;
  ASSERT_TRUE(openTerminal(master, slave));
  // Far more updates than a screen shows in the time they take; the walk
  // ends at 0 and that value always arrives. The master side reads until the
  // slave is closed by the child's end.
  std::string got = stderrOfChild(slave, master, [] {
    convert::Walk w = convert::beginWalk(0, 0);
    (void)w;
    for (int v = 19999; v >= 0; --v) convert::showProgress(v);
    return 0;
  });
  ASSERT_GE(got.size(), 10u);
  EXPECT_EQ(got.substr(0, 5), "19999");  // the first is shown at once
  EXPECT_EQ(got.substr(got.size() - 5), "0000\r");
  size_t shown = 0;
  for (char ch : got) shown += ch == '\r';
  EXPECT_LT(shown, 10000u);
  EXPECT_GE(shown, 2u);

  // A walk that stops before 0: the value it stopped at is shown by the
  // flush that comes before the message.
  int master2 = -1, slave2 = -1;
  ASSERT_TRUE(openTerminal(master2, slave2));
  got = stderrOfChild(slave2, master2, [] {
    convert::Walk w = convert::beginWalk(0, 0);
    (void)w;
    for (int v = 900; v >= 100; --v) convert::showProgress(v);
    convert::reportCorrupt(convert::Side::newDatabase, "{x}{x}xx");
    return 0;
  });
  EXPECT_NE(got.find("0100\rERROR: New database {x}{x}xx corrupt\n"), std::string::npos) << got;
}

std::vector<int32_t> observed;

TEST(Progress, AnObserverTakesTheValuesInsteadOfTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string got = stderrOfChild(fds[1], fds[0], [] {
    convert::Walk w = convert::beginWalk(0, 0);
    (void)w;
    observed.clear();
    convert::showProgress(9);
    convert::setProgressObserver([](int32_t remaining) { observed.push_back(remaining); });
    convert::showProgress(2);
    convert::showProgress(1);
    convert::showProgress(0);
    convert::setProgressObserver(nullptr);
    convert::showProgress(7);
    convert::flushProgress();
    return observed == std::vector<int32_t>{2, 1, 0} ? 0 : 3;
  });
  // What was held before the observer came stays in front; after it, the
  // stream again.
  EXPECT_EQ(got, "0009\r0007\r");
}

}  // namespace
