// migsum — after a conversion, the records per table before and after and
// the notes and letters & calls dropped for lack of a contact.
// Usage: migsum <database>. Exit code 0 when the counts agree, else 1.
#include "convert/migsum.h"
#include "common/cli.h"

int main(int argc, char** argv) {
  cli::checkOutputAtExit("migsum", 1);
  return convert::migsumMain(argc, argv);
}
