// mig2 — second stage of the conversion: converts the contacts into the
// temporary database, makes the reminders from their tickler slots and
// writes the lookup file "{x}{x}xx.xxx".
#include "convert/mig2.h"
#include "convert/stage.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  int status = 0;
  if (cli::answerLoneOption(argc, argv, "mig2", [](std::FILE* out) { convert::writeUsage(out, "mig2"); }, status))
    return status;
  return convert::mig2Main(argc, argv);
}
