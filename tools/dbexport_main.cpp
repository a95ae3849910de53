// dbexport — a database out to CSV, JSON Lines or one SQLite file.
#include "tools/dbexport.h"

int main(int argc, char** argv) { return dbexport::dbexportMain(argc, argv); }
