// cli.cpp — the command-line conventions every program shares.
#include "tools/cli.h"

#include <cstdarg>
#include <cstring>

#include "contactdb/version.h"

namespace cli {

// Answers --help and --version on stdout and reports usage errors on stderr. The helpers for
// particular mistakes go through usageError and hand back its kExitUsage, for the caller to use as
// exit status.
void printVersion(const char* program) { std::printf("%s (contactdb) %s\n", program, CONTACTDB_VERSION); }

// True means the answer is printed and status is 0; on false, status is left untouched. "--help x"
// has argc 3 and gives false, as does a lone -h, which isHelp accepts.
bool answerLoneOption(int argc, const char* const* argv, const char* program,
                      void (*usage)(std::FILE* out), int& status) {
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

// The format is read by vfprintf, so text from the command line belongs in the arguments, where a
// '%' stays plain.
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

std::string lowerCase(std::string v) {
  // Only A to Z change, whatever the locale; other bytes, UTF-8 ones included, stay.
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

}  // namespace cli
