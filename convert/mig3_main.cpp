// mig3 — stage 3 of the conversion: the notes of a database into the
// temporary database "{x}{x}xx". Usage: mig3 <database>
#include "convert/mig3.h"

int main(int argc, char** argv) { return convert::mig3Main(argc, argv); }
