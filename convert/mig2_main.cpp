// mig2 — second stage of the conversion: converts the contacts into the
// temporary database, makes the reminders from their tickler slots and
// writes the lookup file "{x}{x}xx.xxx".
#include "convert/mig2.h"

int main(int argc, char** argv) { return convert::mig2Main(argc, argv); }
