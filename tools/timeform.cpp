// timeform — writes a date, typed with optional relative steps, through a
// template: timeform <time> [<format>...]
#include "dates/dates.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("timeform", 1);
  int status = 0;
  if (cli::answerLoneOption(argc, argv, "timeform", dates::writeTimeformUsage, status)) return status;
  return dates::timeform(argc, argv);
}
