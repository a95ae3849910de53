// dbcheck — checks a whole database without changing a byte of it.
//
//   dbcheck [-q] <database>
//
// Exit status: 0 no problems, 1 problems found, 2 usage error, no data
// file of the database exists, or a file of it in use by another program.
#include <cstdio>
#include <cstring>
#include <string>

#include "isam/lock.h"
#include "check/dbcheck.h"
#include "common/cli.h"

namespace {

const char kUsage[] =
    "Usage: dbcheck [-q] <database>\n"
    "Checks every table of the database (a name without extension) without\n"
    "changing any file, and lists what is wrong.\n"
    "  -q         print nothing; only the exit status tells the result\n"
    "  -h, --help print this text\n"
    "  --version  print the version\n"
    "Exit status: 0 no problems, 1 problems found, 2 usage error, no data\n"
    "file of the database exists, or a program that changes the database\n"
    "has it open.\n";

}  // namespace

int main(int argc, char** argv) {
  cli::checkOutputAtExit("dbcheck", 2);
  bool quiet = false;
  const char* name = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && cli::answerInfoOption(a, "dbcheck", kUsage)) return 0;
    if (options && std::strcmp(a, "-q") == 0) {
      quiet = true;
    } else if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && a[0] == '-') {
      return cli::unknownOption("dbcheck", a);
    } else if (a[0] == '\0' || name != nullptr) {
      return cli::extraArgument("dbcheck", a);
    } else {
      name = a;
    }
  }
  if (name == nullptr) return cli::missingDatabase("dbcheck");
  const dbcheck::Report report = dbcheck::checkDatabase(name);
  const int status = dbcheck::exitStatus(report);
  if (quiet) return status;
  if (!report.inUse.empty()) {
    std::fprintf(stderr, "dbcheck: %s\n", isam::inUseText(report.inUse).c_str());
    return status;
  }
  if (report.tablesFound == 0) {
    std::fprintf(stderr, "dbcheck: no data file of %s exists (%s.dt, %s.not, %s.log, %s.rem)\n", name, name,
                 name, name, name);
    return status;
  }
  dbcheck::printReport(report, stdout);
  return status;
}
