// read.cpp — the tables of a database as dbexport names them, read
// through the storage layer's read-only table.
#include "export/read.h"

#include "export/tables.h"

namespace dbexport {

Probe probeTable(const std::string& base, int kind, TableFile& t, std::string& why) {
  return isam::probeTable(base + dataExtOf(kind), base + indexExtOf(kind), t, why);
}

bool unchangedSinceProbe(const std::string& base, int kind, const TableFile& t, std::string& why) {
  return isam::unchangedSinceProbe(base + indexExtOf(kind), t, why);
}

}  // namespace dbexport
