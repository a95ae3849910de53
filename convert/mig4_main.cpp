// mig4 — stage 4 of the conversion: the letters & calls of a database into the
// temporary database "{x}{x}xx". Usage: mig4 <database>
#include "convert/mig4.h"
#include "convert/stage.h"

int main(int argc, char** argv) { return convert::stageProgram(argc, argv, "mig4", convert::mig4Main); }
