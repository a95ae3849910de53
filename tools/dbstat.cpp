// dbstat — how many records each table of a database holds.
//
//   dbstat NAME
//
// For each table whose data file exists (contacts .dt, notes .not, letters &
// calls .log, reminders .rem) one line: the table's name and its number of
// records as the database API counts them. Exit code 0, or 1 when no table
// could be opened or a usage error.
#include <cstdio>
#include <string>

#include "isam/bt.h"
#include "isam/lio.h"

namespace {

struct Table {
  const char* title;
  const char* dataExt;
  const char* indexExt;
};

constexpr Table kTables[] = {
    {"contacts", ".dt", ".nx"},
    {"notes", ".not", ".nt"},
    {"letters & calls", ".log", ".lo"},
    {"reminders", ".rem", ".re"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: dbstat <database>\n");
    return 1;
  }
  const std::string base = argv[1];
  int opened = 0;
  for (const Table& t : kTables) {
    if (!isam::fileExists((base + t.dataExt).c_str())) continue;
    isam::btDataExt = t.dataExt;
    isam::btIndexExt = t.indexExt;
    int16_t db = isam::btOpen(base.c_str());
    if (db <= 0) {
      std::printf("%-16s %s\n", t.title, isam::btErrorText());
      continue;
    }
    ++opened;
    long n = long(isam::btSize(db));
    if (n < 0) {
      std::printf("%-16s %s\n", t.title, isam::btErrorText());
    } else {
      std::printf("%-16s %8ld\n", t.title, n);
    }
    isam::btClose(db);
  }
  return opened > 0 ? 0 : 1;
}
