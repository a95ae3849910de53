// child.h — a child process forked to run a part of this program, with its
// output relayed to the parent.
//
// The child runs a function of this program (no exec): it is set up, calls
// the function and ends with _exit and the function's result, without the
// exit handlers and stdio buffers it inherited. Its set-up, in this order:
//   - it dies with its parent (PR_SET_PDEATHSIG, SIGKILL); a parent that
//     ended before the request was made is seen in the parent's number;
//   - the parent's ends of its pipes are closed;
//   - its standard output (and error) become the pipes, or the file given;
//   - with `stdioOnly`, every descriptor above 2 is closed, so that the
//     files it opens get the numbers they get in a program of its own.
// A child that cannot be set up ends with `setupFailure`.
//
// The parent reads the pipes with relay(): what came on each, chunk by
// chunk, in the order read, up to the end of each pipe; then reap() takes
// the child's wait status, which endingOf() reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace child {

// How a child is started.
struct Plan {
  bool pipeOut = true;     // standard output to a pipe (Child::out)
  bool pipeErr = false;    // standard error to a pipe (Child::err)
  int outFile = -1;        // without pipeOut: this descriptor as standard output
  int highFd = 0;          // the parent's ends of the pipes moved to this number or above (0: left)
  bool stdioOnly = false;  // the child keeps descriptors 0, 1 and 2 only
  int setupFailure = 126;  // the exit code of a child that cannot be set up
};

// A child as its parent holds it.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the pipe on its standard output; -1 when none or at its end
  int err = -1;  // likewise for its standard error
};

// Flushes every stdio stream and starts `body` in a child. False (errno
// set, nothing left open) when a pipe or the child cannot be made.
bool start(Child& c, const Plan& plan, const std::function<int()>& body);

// What came from a child: `bytes` of its standard output (stream 1) or
// error (stream 2). `n` is 0 at the end of the stream (or a failed read),
// whose read end has been closed then.
using Take = std::function<void(size_t kid, int stream, const char* bytes, size_t n)>;

// Waits up to `timeoutMs` (-1: as long as it takes) until output of one of
// `count` children `kids`, or `wakeFd` (when not -1), is ready, then hands
// one chunk of each ready stream to `take`. Returns the number of ready
// descriptors, 0 after a timeout or a wait cut short by a signal, -1 when
// the wait fails (errno set). A child whose streams are all at their end
// is not waited for.
int relay(Child* const* kids, size_t count, int wakeFd, int timeoutMs, const Take& take);

// Waits for the child `pid` to end (again after a signal cuts the wait
// short); its wait status, or -1 when it cannot be waited for.
int reap(pid_t pid);

// Reaps the child `pid` if it has ended, without waiting: true when it has
// (its wait status in `status`) or cannot be waited for (`status` -1).
bool reapIfEnded(pid_t pid, int& status);

// How a child ended, read from its wait status (-1: unknown).
struct Ending {
  int exitCode = -1;  // its exit code; -1 when it did not exit
  int signal = 0;     // the signal that ended it; 0 when none did
};
Ending endingOf(int status);

// `fd` moved to `floor` or above (close-on-exec; the original closed); -1
// when it cannot be.
int movedUp(int fd, int floor);

}  // namespace child
