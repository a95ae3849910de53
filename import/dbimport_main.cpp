// dbimport — a database made from what dbexport writes.
#include "import/dbimport.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("dbimport", 1);
  return dbimport::dbimportMain(argc, argv);
}
