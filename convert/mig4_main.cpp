// mig4 — stage 4 of the conversion: the letters & calls of a database into the
// temporary database "{x}{x}xx". Usage: mig4 <database>
#include "convert/mig4.h"
#include "convert/stage.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  int status = 0;
  if (cli::answerLoneOption(argc, argv, "mig4", [](std::FILE* out) { convert::writeUsage(out, "mig4"); }, status))
    return status;
  return convert::mig4Main(argc, argv);
}
