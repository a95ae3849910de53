// dbmend — mends the main and the notes data file of a database in place:
// relinks their deletion chains and rebuilds their index files.
#include "repair/repair.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("dbmend", 255);
  int status = 0;
  if (cli::answerLoneOption(argc, argv, "dbmend", repair::writeUsage, status)) return status;
  return repair::dbmend(argc, argv);
}
