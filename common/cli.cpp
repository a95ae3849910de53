// cli.cpp — the command-line conventions every program shares.
#include "common/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "contactdb/version.h"

namespace cli {

void printVersion(const char* program) { std::printf("%s (contactdb) %s\n", program, CONTACTDB_VERSION); }

bool answerLoneOption(int argc, const char* const* argv, const char* program,
                      void (*usage)(std::FILE* out), int& status) {
  // argv[0] counts too, so 2 means exactly one argument; with more, the program parses the line
  // itself.
  if (argc != 2 || argv == nullptr || argv[1] == nullptr) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    usage(stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    printVersion(program);
  } else {
    return false;
  }
  status = 0;
  return true;
}

int usageError(const char* program, const char* format, ...) {
  std::fprintf(stderr, "%s: ", program);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fprintf(stderr, "\nTry '%s --help'.\n", program);
  return kExitUsage;
}

bool isHelp(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0; }

bool answerInfoOption(const char* arg, const char* program, const char* usage) {
  if (isHelp(arg)) {
    std::fputs(usage, stdout);
  } else if (std::strcmp(arg, "--version") == 0) {
    printVersion(program);
  } else {
    return false;
  }
  return true;
}

std::string lowerCase(std::string v) {
  // The range test does not depend on the locale, and bytes outside A to Z pass unchanged: "CP437"
  // becomes "cp437".
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return v;
}

int unknownOption(const char* program, const char* option) {
  return usageError(program, "unknown option '%s'", option);
}

int badValue(const char* program, const char* option, const char* value) {
  return usageError(program, "bad value for %s: '%s'", option, value);
}

int missingValue(const char* program, const char* option) {
  return usageError(program, "option '%s' needs a value", option);
}

int extraArgument(const char* program, const char* arg) {
  return usageError(program, "unexpected argument '%s'", arg);
}

int missingDatabase(const char* program) {
  return usageError(program, "no database name given");
}

namespace {

// An atexit handler takes no arguments, so checkOutputAtExit leaves the name and exit code here
// for checkStreams.
const char* exitProgram = "";
int exitFailure = 1;

// Flushes and closes `f`: 0, or the errno of the failure (-1 when the
// system gave none). Closing a stream whose descriptor was never open
// fails with EBADF; with nothing left to write, that is no failure.
int closeStream(std::FILE* f) {
  // Read before the close, after which the stream may not be touched. A write that failed earlier
  // may leave nothing to flush, so the flush alone could succeed and hide it.
  const bool earlier = std::ferror(f) != 0;  // a write that failed on the way
  errno = 0;
  const bool flushed = std::fflush(f) == 0;
  int err = flushed ? 0 : (errno != 0 ? errno : -1);
  errno = 0;
  // The first failure wins: a close error counts only when the flush succeeded. EBADF is excused
  // unless an earlier write failed.
  if (std::fclose(f) != 0 && err == 0 && (errno != EBADF || earlier)) err = errno != 0 ? errno : -1;
  if (err == 0 && earlier) err = -1;
  return err;
}

void checkStreams() {
  // Standard output goes first because its failure is reported on standard error, which must still
  // be open.
  const int out = closeStream(stdout);
  if (out != 0) {
    if (out > 0)
      std::fprintf(stderr, "%s: write error: %s\n", exitProgram, std::strerror(out));
    else
      std::fprintf(stderr, "%s: write error\n", exitProgram);
  }
  const int err = closeStream(stderr);
  // Calling exit again from an exit handler is undefined, so _exit replaces the status. It ends
  // the process at once, and handlers registered before this one do not run.
  if (out != 0 || err != 0) ::_exit(exitFailure);
}

}  // namespace

void checkOutputAtExit(const char* program, int failureCode) {
  static bool registered = false;
  exitProgram = program;
  exitFailure = failureCode;
  // A repeated call changes the name and code but adds no second handler, which would close both
  // streams twice. If atexit fails, the next call tries again.
  if (!registered) registered = std::atexit(checkStreams) == 0;
}

}  // namespace cli
