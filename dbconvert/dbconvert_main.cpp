// dbconvert — converts a database of the previous generation in one step,
// checked before and after, and with --install puts the result in its place.
#include "dbconvert/dbconvert.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("dbconvert", 1);
  return dbconvert::dbconvertMain(argc, argv);
}
