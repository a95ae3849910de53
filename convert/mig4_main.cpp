// mig4 — stage 4 of the conversion: the letters & calls of a database into the
// temporary database "{x}{x}xx". Usage: mig4 <database>
#include <cstdio>

#include "convert/lookup.h"
#include "convert/mig4.h"
#include "convert/stage.h"
#include "dates/dates.h"

int main(int argc, char** argv) {
  if (!convert::checkArgCount(argc, "mig4")) return convert::kExitFailure;
  dates::setRefDate(".");
  const char* name = argv[1];
  if (!convert::checkDatabaseName(name)) return convert::kExitFailure;
  convert::lkpLoad();  // ends the process when the lookup file fails
  std::fprintf(stderr, "Transferring letters & calls\n");
  if (convert::transferLog(name) != convert::kExitOk) return convert::kExitFailure;
  std::fprintf(stderr, "Patching up letters & calls\n");
  if (convert::patchLog() != convert::kExitOk) return convert::kExitFailure;
  return convert::kExitOk;
}
