// mig2 — second stage of the conversion: converts the contacts into the
// temporary database, makes the reminders from their tickler slots and
// writes the lookup file "{x}{x}xx.xxx".
#include "convert/mig2.h"
#include "convert/stage.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("mig2", convert::kExitFailure);
  return convert::stageProgram(argc, argv, "mig2", convert::mig2Main);
}
