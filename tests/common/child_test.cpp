// A child process started with its output on pipes: what it writes comes
// back in order, stream by stream and child by child; its exit code or the
// signal that ended it comes back; a child that writes nothing still ends
// its streams; a start that cannot get its pipes leaves nothing open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/child.h"
#include "test_support.h"

namespace {

// What the children wrote, per child and stream, and the ends seen.
struct Relayed {
  std::vector<std::string> out, err;
  std::vector<int> outEnds, errEnds;
  explicit Relayed(size_t n) : out(n), err(n), outEnds(n), errEnds(n) {}
};

// Relays until every stream of every child has ended.
Relayed relayAll(std::vector<child::Child>& kids) {
  Relayed r(kids.size());
  std::vector<child::Child*> ptrs;
  for (child::Child& c : kids) ptrs.push_back(&c);
  const child::Take take = [&r](size_t k, int stream, const char* bytes, size_t n) {
    EXPECT_TRUE(stream == 1 || stream == 2);
    std::string& to = stream == 1 ? r.out[k] : r.err[k];
    if (n > 0) to.append(bytes, n);
    if (n == 0) ++(stream == 1 ? r.outEnds[k] : r.errEnds[k]);
  };
  for (;;) {
    bool open = false;
    for (const child::Child& c : kids) open = open || c.out >= 0 || c.err >= 0;
    if (!open) break;
    EXPECT_GE(child::relay(ptrs.data(), ptrs.size(), -1, 5000, take), 0);
  }
  return r;
}

// Writes all of `s` to `fd`, as a program's output would reach its pipe.
void put(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t w = ::write(fd, s.data() + at, s.size() - at);
    if (w <= 0) std::abort();
    at += size_t(w);
  }
}

// A text longer than a pipe holds, so that it comes in many chunks.
std::string longText(char tag) {
  std::string s;
  char line[32];
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(line, sizeof line, "%c%d\n", tag, i);
    s += line;
  }
  return s;
}

// The lowest descriptor not open.
int firstFreeFd() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(Child, OutputComesBackInOrderPerStreamAndChild) {
  const std::string outA = longText('o'), errA = longText('e');
  const child::Plan plan{.pipeErr = true};
  std::vector<child::Child> kids(3);
  // Child 0 writes long texts to both streams, interleaved; child 1 only
  // to its standard error through stdio; child 2 nothing at all.
  ASSERT_TRUE(child::start(kids[0], plan, [&] {
    for (size_t at = 0; at < outA.size(); at += 1000) {
      put(1, outA.substr(at, 1000));
      put(2, errA.substr(at, 1000));
    }
    return 0;
  }));
  ASSERT_TRUE(child::start(kids[1], plan, [] {
    std::fputs("only an error\n", stderr);
    return 0;
  }));
  ASSERT_TRUE(child::start(kids[2], plan, [] { return 0; }));
  for (const child::Child& c : kids) {
    EXPECT_GT(c.pid, 0);
    EXPECT_GE(c.out, 0);
    EXPECT_GE(c.err, 0);
  }
  const Relayed r = relayAll(kids);
  EXPECT_EQ(r.out[0], outA);
  EXPECT_EQ(r.err[0], errA);
  EXPECT_EQ(r.out[1], "");
  EXPECT_EQ(r.err[1], "only an error\n");
  EXPECT_EQ(r.out[2], "");
  EXPECT_EQ(r.err[2], "");
  for (size_t k = 0; k < kids.size(); ++k) {
    EXPECT_EQ(r.outEnds[k], 1) << k;  // each stream ends once, its read end closed
    EXPECT_EQ(r.errEnds[k], 1) << k;
    EXPECT_EQ(kids[k].out, -1);
    EXPECT_EQ(kids[k].err, -1);
    const child::Ending e = child::endingOf(child::reap(kids[k].pid));
    EXPECT_EQ(e.exitCode, 0) << k;
    EXPECT_EQ(e.signal, 0) << k;
  }
}

TEST(Child, ExitCodeOrSignalComesBack) {
  const struct {
    int (*body)();
    int exitCode;
    int signal;
  } cases[] = {
      {[] { return 0; }, 0, 0},
      {[] { return 7; }, 7, 0},
      {[] { return 255; }, 255, 0},
      {[] { return ::raise(SIGKILL); }, -1, SIGKILL},
      {[] { return ::raise(SIGTERM); }, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    std::vector<child::Child> kids(1);
    ASSERT_TRUE(child::start(kids[0], child::Plan{}, c.body));
    EXPECT_EQ(kids[0].err, -1);  // standard error stays the parent's
    const Relayed r = relayAll(kids);
    EXPECT_EQ(r.out[0], "");
    int status = 0;
    // Not waited for: the non-blocking reap sees the end once it is there.
    while (!child::reapIfEnded(kids[0].pid, status)) ::usleep(1000);
    const child::Ending e = child::endingOf(status);
    EXPECT_EQ(e.exitCode, c.exitCode) << c.exitCode << " " << c.signal;
    EXPECT_EQ(e.signal, c.signal) << c.exitCode << " " << c.signal;
  }
  // A status that could not be had reads as neither.
  const child::Ending unknown = child::endingOf(-1);
  EXPECT_EQ(unknown.exitCode, -1);
  EXPECT_EQ(unknown.signal, 0);
  EXPECT_EQ(child::reap(-1), -1);  // never a wait for any child
}

TEST(Child, BufferedOutputIsWrittenOnce) {
  testsupport::ScratchDir dir;
  // What the parent holds in a stdio buffer is written before the fork, so
  // that a child that flushes every stream does not write it again.
  std::FILE* log = std::fopen("log", "w");
  ASSERT_NE(log, nullptr);
  std::fputs("the parent's line\n", log);
  std::vector<child::Child> kids(1);
  // The child ends with _exit: what it leaves in a buffer is not written
  // for it by the exit handlers it inherited.
  ASSERT_TRUE(child::start(kids[0], child::Plan{}, [log] {
    std::fflush(nullptr);
    std::fputs("flushed\n", stdout);
    std::fflush(stdout);
    std::fputs("left in the buffer\n", stdout);
    std::fputs("left in the child's buffer\n", log);
    return 0;
  }));
  const Relayed r = relayAll(kids);
  EXPECT_EQ(r.out[0], "flushed\n");
  EXPECT_EQ(child::endingOf(child::reap(kids[0].pid)).exitCode, 0);
  std::fclose(log);
  EXPECT_EQ(testsupport::readFile("log").size(), std::string("the parent's line\n").size());
}

TEST(Child, DescriptorsAsPlanned) {
  testsupport::ScratchDir dir;
  const int kept = ::open("kept", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(kept, 3);
  // With stdioOnly the child holds nothing above 2; without, it keeps what
  // it inherits. The body's exit code tells whether `kept` is open there.
  const struct {
    bool stdioOnly;
    int exitCode;
  } cases[] = {{true, 0}, {false, 1}};
  for (const auto& c : cases) {
    child::Plan plan;
    plan.stdioOnly = c.stdioOnly;
    plan.highFd = 300;
    std::vector<child::Child> kids(1);
    ASSERT_TRUE(child::start(kids[0], plan, [kept] { return ::fcntl(kept, F_GETFD) == -1 ? 0 : 1; }));
    EXPECT_GE(kids[0].out, 300);  // the parent's end moved up
    relayAll(kids);
    EXPECT_EQ(child::endingOf(child::reap(kids[0].pid)).exitCode, c.exitCode) << c.stdioOnly;
  }
  // Standard output into a file of the parent's instead of a pipe.
  child::Plan toFile;
  toFile.pipeOut = false;
  toFile.outFile = kept;
  child::Child c;
  ASSERT_TRUE(child::start(c, toFile, [] {
    std::fputs("into the file\n", stdout);
    std::fflush(stdout);
    return 0;
  }));
  EXPECT_EQ(c.out, -1);
  EXPECT_EQ(child::endingOf(child::reap(c.pid)).exitCode, 0);
  char back[64] = {};
  EXPECT_EQ(::pread(kept, back, sizeof back, 0), 14);
  EXPECT_STREQ(back, "into the file\n");
  EXPECT_GE(::fcntl(kept, F_GETFD), 0);  // the parent's file stays open
  ::close(kept);
}

TEST(Child, StartWithoutRoomForItsPipesLeavesNothingOpen) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int free = firstFreeFd();
  // No room at all; room for the output pipe but not the error pipe.
  const struct {
    rlim_t room;
    bool pipeErr;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
  for (const auto& c : cases) {
    child::Plan plan;
    plan.pipeErr = c.pipeErr;
    child::Child kid;
    rlimit low = before;
    low.rlim_cur = rlim_t(free) + c.room;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    errno = 0;
    const bool started = child::start(kid, plan, [] { return 0; });
    const int err = errno;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_FALSE(started) << c.room;
    EXPECT_EQ(err, EMFILE) << c.room;
    EXPECT_EQ(kid.pid, -1);
    EXPECT_EQ(kid.out, -1);
    EXPECT_EQ(firstFreeFd(), free) << c.room;  // nothing left open
  }
}

}  // namespace
