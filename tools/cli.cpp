// cli.cpp — the command-line conventions every program shares.
#include "tools/cli.h"

#include <cstring>

#include "contactdb/version.h"

namespace cli {

namespace {

int withHint(const char* program) {
  std::fprintf(stderr, "Try '%s --help'.\n", program);
  return kExitUsage;
}

}  // namespace

void printVersion(const char* program) { std::printf("%s (contactdb) %s\n", program, CONTACTDB_VERSION); }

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

bool isHelp(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0; }

int unknownOption(const char* program, const char* option) {
  std::fprintf(stderr, "%s: unknown option '%s'\n", program, option);
  return withHint(program);
}

int badValue(const char* program, const char* option, const char* value) {
  std::fprintf(stderr, "%s: bad value for %s: '%s'\n", program, option, value);
  return withHint(program);
}

int missingValue(const char* program, const char* option) {
  std::fprintf(stderr, "%s: option '%s' needs a value\n", program, option);
  return withHint(program);
}

int extraArgument(const char* program, const char* arg) {
  std::fprintf(stderr, "%s: unexpected argument '%s'\n", program, arg);
  return withHint(program);
}

int missingDatabase(const char* program) {
  std::fprintf(stderr, "%s: no database named\n", program);
  return withHint(program);
}

}  // namespace cli
