// timeform — writes a date, typed with optional relative steps, through a
// template: timeform <time> [<format>...]
#include "dates/dates.h"

int main(int argc, char** argv) { return dates::timeform(argc, argv); }
