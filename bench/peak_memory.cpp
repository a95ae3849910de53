// peak_memory — runs a command and tells the peak resident memory of it and
// of every process it forks, each read as the process exits, so that a
// program that works in several processes is measured whole (the maximum
// resident size of /usr/bin/time and getrusage is the largest single
// process).
//
//   peak_memory REPORT COMMAND [ARGUMENT...]
//
// The command runs traced (ptrace); at the exit of each of its processes the
// kernel's high-water mark of its resident memory (VmHWM in
// /proc/PID/status, what getrusage reports as ru_maxrss) is read. REPORT
// gets three lines:
//   processes N
//   peak_kib_sum K      the sum over all processes
//   peak_kib_max M      the largest single process
// followed by a line "pid PID KIB" per process, in the order they ended.
// The exit code is the command's (128 + signal when a signal ended it).
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// VmHWM of a process, in KiB; -1 when it cannot be read.
long peakKib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_memory REPORT COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 1;
  const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                       PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) return 1;
  ptrace(PTRACE_CONT, child, nullptr, nullptr);

  std::set<pid_t> seen{child};
  long processes = 0, sum = 0, max = 0;
  std::string each;
  int code = 1;
  for (;;) {
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no process left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == child) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_EXIT) {
      const long kib = peakKib(pid);
      if (kib >= 0) {
        ++processes;
        sum += kib;
        if (kib > max) max = kib;
        each += "pid " + std::to_string(pid) + " " + std::to_string(kib) + "\n";
      }
    } else if (event == 0) {
      const int sig = WSTOPSIG(status);
      // A new process starts with a stop of its own; other signals are
      // passed on.
      if (sig == SIGSTOP && seen.insert(pid).second)
        deliver = 0;
      else if (sig != SIGTRAP)
        deliver = sig;
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(deliver)));
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "processes %ld\npeak_kib_sum %ld\npeak_kib_max %ld\n%s", processes, sum, max,
               each.c_str());
  std::fclose(out);
  return code;
}
