// dbcheck_bigdb NAME N — makes the contact table NAME.dt with N contacts of
// 1825 bytes and six indexes, for timing the check on a large database.
#include <cstdio>
#include <cstdlib>

#include "fixture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: dbcheck_bigdb <database> <contacts>\n");
    return 2;
  }
  const long n = std::strtol(argv[2], nullptr, 10);
  if (n < 0 || n > 16000000) {
    std::fprintf(stderr, "dbcheck_bigdb: bad count %s\n", argv[2]);
    return 2;
  }
  std::string err = dbcheck_test::makeTable(argv[1], dbcheck_test::bigContacts(int32_t(n)));
  if (!err.empty()) {
    std::fprintf(stderr, "dbcheck_bigdb: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
