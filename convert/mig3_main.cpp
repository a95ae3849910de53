// mig3 — stage 3 of the conversion: the notes of a database into the
// temporary database "{x}{x}xx". Usage: mig3 <database>
#include "convert/mig3.h"
#include "convert/stage.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  int status = 0;
  if (cli::answerLoneOption(argc, argv, "mig3", [](std::FILE* out) { convert::writeUsage(out, "mig3"); }, status))
    return status;
  return convert::mig3Main(argc, argv);
}
