// dbrescue — saves the readable records of a damaged database into a new one.
#include "rescue/rescue.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("dbrescue", 1);
  return rescue::dbrescueMain(argc, argv);
}
