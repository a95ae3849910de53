// migsum — after a conversion, the records per table before and after and
// the notes and letters & calls dropped for lack of a contact.
// Usage: migsum <database>. Exit code 0 when the counts agree, else 1.
#include <cstdio>

#include "convert/migsum.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: migsum <database>\n");
    return 1;
  }
  const convert::ConversionSummary s = convert::summarizeConversion(argv[1]);
  convert::printSummary(argv[1], s, stdout);
  return convert::summaryConsistent(s) ? 0 : 1;
}
