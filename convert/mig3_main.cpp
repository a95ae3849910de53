// mig3 — stage 3 of the conversion: the notes of a database into the
// temporary database "{x}{x}xx". Usage: mig3 <database>
#include "convert/mig3.h"
#include "convert/stage.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("mig3", convert::kExitFailure);
  return convert::stageProgram(argc, argv, "mig3", convert::mig3Main);
}
