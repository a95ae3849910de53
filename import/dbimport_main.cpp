// dbimport — a database made from what dbexport writes.
#include "import/dbimport.h"

int main(int argc, char** argv) { return dbimport::dbimportMain(argc, argv); }
