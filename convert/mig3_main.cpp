// mig3 — stage 3 of the conversion: the notes of a database into the
// temporary database "{x}{x}xx". Usage: mig3 <database>
#include <cstdio>

#include "convert/lookup.h"
#include "convert/mig3.h"
#include "convert/stage.h"
#include "dates/dates.h"

int main(int argc, char** argv) {
  if (!convert::checkArgCount(argc, "mig3")) return convert::kExitFailure;
  dates::setRefDate(".");
  const char* name = argv[1];
  if (!convert::checkDatabaseName(name)) return convert::kExitFailure;
  convert::lkpLoad();  // ends the process when the lookup file fails
  std::fprintf(stderr, "Transferring notes\n");
  if (convert::transferNotes(name) != convert::kExitOk) return convert::kExitFailure;
  std::fprintf(stderr, "Patching up notes\n");
  if (convert::patchNotes() != convert::kExitOk) return convert::kExitFailure;
  return convert::kExitOk;
}
