// mig4 — stage 4 of the conversion: the letters & calls of a database into the
// temporary database "{x}{x}xx". Usage: mig4 <database>
#include "convert/mig4.h"
#include "convert/stage.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("mig4", convert::kExitFailure);
  return convert::stageProgram(argc, argv, "mig4", convert::mig4Main);
}
