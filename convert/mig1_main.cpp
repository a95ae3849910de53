// mig1 — first stage of the conversion: checks the old database and the free
// disk space, creates the empty temporary database "{x}{x}xx" and converts
// the header file.
#include "convert/mig1.h"
#include "convert/stage.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  int status = 0;
  if (cli::answerLoneOption(argc, argv, "mig1", [](std::FILE* out) { convert::writeUsage(out, "mig1"); }, status))
    return status;
  return convert::mig1Main(argc, argv);
}
