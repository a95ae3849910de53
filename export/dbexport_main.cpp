// dbexport — a database out to CSV, JSON Lines or one SQLite file.
#include "export/dbexport.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("dbexport", 1);
  return dbexport::dbexportMain(argc, argv);
}
