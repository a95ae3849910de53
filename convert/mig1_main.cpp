// mig1 — first stage of the conversion: checks the old database and the free
// disk space, creates the empty temporary database "{x}{x}xx" and converts
// the header file.
#include "convert/mig1.h"
#include "convert/stage.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("mig1", convert::kExitFailure);
  return convert::stageProgram(argc, argv, "mig1", convert::mig1Main);
}
