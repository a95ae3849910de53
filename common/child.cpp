// child.cpp — a child process started with its output on pipes, the relay
// of that output and the child's end. See child.h.
#include "common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace child {

namespace {

// Closes `fd` when open, keeping errno.
void closeQuietly(int fd) {
  if (fd < 0) return;
  // Callers report errno after cleaning up, and a close here could otherwise overwrite the reason
  // a pipe or fork failed.
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// A pipe whose read end is moved to `highFd` or above (when not 0); false
// (errno set, nothing left open) when it cannot be had.
bool openPipe(int fds[2], int highFd) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // movedUp closes the old read end even when it fails, so on that path only the write end is left
  // to close.
  if (highFd > 0) fds[0] = movedUp(fds[0], highFd);
  if (fds[0] >= 0) return true;
  closeQuietly(fds[1]);
  fds[1] = -1;
  return false;
}

[[noreturn]] void runChild(const Plan& plan, const int out[2], const int err[2], pid_t parent,
                           const std::function<int()>& body) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(plan.setupFailure);
  // A child keeping a read end would count as a reader of its own pipe, and its writes would not
  // fail once the parent had closed its end.
  for (int fd : {out[0], err[0]}) {
    if (fd >= 0) ::close(fd);
  }
  const int outFd = plan.pipeOut ? out[1] : plan.outFile;
  if (outFd >= 0 && ::dup2(outFd, STDOUT_FILENO) < 0) ::_exit(plan.setupFailure);
  if (err[1] >= 0 && ::dup2(err[1], STDERR_FILENO) < 0) ::_exit(plan.setupFailure);
  if (plan.stdioOnly) {
    // When close_range fails, as on a kernel without it, descriptors 3 to 1023 are closed one by
    // one.
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    }
  } else {
    for (int fd : {outFd, err[1]}) {
      // A descriptor of 2 or below is itself a standard stream by now and has to stay open.
      if (fd > STDERR_FILENO) ::close(fd);
    }
  }
  ::_exit(body());
}

}  // namespace

int movedUp(int fd, int floor) {
  if (fd < 0) return -1;
  // F_DUPFD_CLOEXEC takes the lowest free number from `floor` up: with floor 100 it gives 100, or
  // 101 if 100 is taken.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  closeQuietly(fd);
  return high;
}

bool start(Child& c, const Plan& plan, const std::function<int()>& body) {
  c = Child{};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (plan.pipeOut && !openPipe(out, plan.highFd)) return false;
  if (plan.pipeErr && !openPipe(err, plan.highFd)) {
    for (int fd : out) closeQuietly(fd);
    return false;
  }
  const pid_t parent = ::getpid();
  // Text still buffered at the fork would be copied into the child, and a body that flushes would
  // write it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan, out, err, parent, body);
  // The parent has to drop its write ends, since a read end reports its end only when no write end
  // is left open. A failed fork's errno survives this.
  for (int fd : {out[1], err[1]}) closeQuietly(fd);
  if (pid < 0) {
    for (int fd : {out[0], err[0]}) closeQuietly(fd);
    return false;
  }
  c.pid = pid;
  c.out = out[0];
  c.err = err[0];
  return true;
}

int relay(Child* const* kids, size_t count, int wakeFd, int timeoutMs, const Take& take) {
  // Kept from call to call: the wait allocates nothing once they have grown.
  static std::vector<pollfd> polled;
  // Both lists are shared by all calls, so `take` must not call relay: that would refill them
  // under the loop below. Kid 3's standard error is entry 7, read back as 7 / 2 = 3 with remainder
  // 1.
  static std::vector<size_t> of;  // per entry: the kid, times 2, plus 1 for its standard error
  polled.clear();
  of.clear();
  for (size_t k = 0; k < count; ++k) {
    if (kids[k]->out >= 0) {
      polled.push_back(pollfd{kids[k]->out, POLLIN, 0});
      of.push_back(2 * k);
    }
    if (kids[k]->err >= 0) {
      polled.push_back(pollfd{kids[k]->err, POLLIN, 0});
      of.push_back(2 * k + 1);
    }
  }
  const size_t streams = polled.size();
  if (streams == 0) return 0;
  // The wake descriptor goes last, past `streams`, so the loop never reads it; draining it is left
  // to the caller.
  if (wakeFd >= 0) polled.push_back(pollfd{wakeFd, POLLIN, 0});
  const int ready = ::poll(polled.data(), polled.size(), timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  char chunk[64 << 10];
  for (size_t i = 0; i < streams; ++i) {
    // Any event counts, not just POLLIN: a hang-up without data must also lead to a read, which
    // finds the end.
    if (polled[i].revents == 0) continue;
    const size_t k = of[i] / 2;
    const int stream = of[i] % 2 == 0 ? STDOUT_FILENO : STDERR_FILENO;
    // A reference into the Child, so the -1 stored at the end keeps later calls from polling a
    // closed descriptor.
    int& fd = stream == STDOUT_FILENO ? kids[k]->out : kids[k]->err;
    ssize_t got = 0;
    do {
      got = ::read(fd, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      take(k, stream, chunk, size_t(got));
      continue;
    }
    ::close(fd);
    fd = -1;
    take(k, stream, nullptr, 0);
  }
  return ready;
}

int reap(pid_t pid) {
  // waitpid takes -1 as any child and 0 as any of the process group, so a Child never started must
  // not get that far.
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool reapIfEnded(pid_t pid, int& status) {
  if (pid <= 0) {
    status = -1;
    return true;
  }
  const pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == pid) return true;
  if (got < 0 && errno != EINTR) {
    status = -1;
    return true;
  }
  // Reached when the child still runs (waitpid gave 0) or a signal interrupted the call; the
  // caller asks again later.
  return false;
}

Ending endingOf(int status) {
  Ending e;
  // -1 is not a wait status, so it must not reach the macros. An exit with 3 gives exitCode 3 and
  // signal 0; a SIGKILL gives -1 and 9.
  if (status == -1) return e;
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace child
