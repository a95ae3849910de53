// interrupt.cpp — the handlers of SIGINT, SIGTERM and SIGHUP, their pipe
// and their hold.
#include "dbconvert/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace dbconvert {

namespace {

// Turns three signals into a recorded number and a readable pipe. The handler keeps the first
// number and writes a byte; a polling loop wakes and asks for the number. catchInterrupts saves
// the old dispositions and mask for releaseInterrupts to restore. During a hold no handler runs,
// so interruptRequested also looks at the pending set.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

volatile sig_atomic_t received = 0;
int wake[2] = {-1, -1};
struct sigaction before[kSignalCount];
sigset_t maskBefore;
bool caught = false;

void onSignal(int sig) {
  // The write may change errno under the code that the signal cut into.
  const int saved = errno;
  if (received == 0) received = sig;
  if (wake[1] >= 0) {
    const char byte = 1;
    // A full pipe is already readable: the byte may be dropped.
    if (::write(wake[1], &byte, 1) < 0) {
    }
  }
  errno = saved;
}

sigset_t theSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void catchInterrupts() {
  if (caught) return;
  received = 0;
  // The pipe exists before the handlers do. Its ends are non-blocking, so a full pipe cannot stall
  // the handler.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  ::sigprocmask(SIG_SETMASK, nullptr, &maskBefore);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // With all three masked, no second handler runs between the test and the store of received.
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &before[i]);
  caught = true;
}

void releaseInterrupts() {
  if (!caught) return;
  // Handlers go before the pipe closes, or a late signal could write to a reused descriptor
  // number.
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &before[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &maskBefore, nullptr);
  for (int& fd : wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  caught = false;
}

int interruptSignal() { return received; }

int interruptWakeFd() { return wake[0]; }

void holdInterrupts() {
  const sigset_t set = theSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void endHold() {
  // Holds do not nest: one call unblocks, however many holds came before.
  const sigset_t set = theSignals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool interruptRequested() {
  if (received != 0) return true;
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  for (int s : kSignals) {
    if (sigismember(&pending, s)) return true;
  }
  return false;
}

void defaultInterruptsInChild() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
  const sigset_t set = theSignals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int interruptExitCode(int signal) { return 128 + signal; }

}  // namespace dbconvert
