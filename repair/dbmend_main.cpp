// dbmend — mends the main and the notes data file of a database in place:
// relinks their deletion chains and rebuilds their index files.
#include "repair/repair.h"

int main(int argc, char** argv) { return repair::dbmend(argc, argv); }
