// read.h — one table of a database read without changing a byte,
// named as dbexport names its tables.
//
// The reading and its checks are the storage layer's read-only table
// (isam/rotable.h): the data file's header, whole slots only, the deletion
// chain, the catalog record and every index file it names are checked before
// a record is read, and a table that fails any of these is refused: an export
// never reports success over a record it could not read. After the last
// table is written every header is read again: a table that another program
// wrote to in the meantime fails the export.
#pragma once

#include <string>

#include "isam/rotable.h"

namespace dbexport {

using isam::KeySpec;
using isam::Probe;
using isam::Scan;
using isam::scanNext;
using TableFile = isam::RoTable;

// Opens and checks table `kind` (0..3) of the database `base`. On anything
// but ok, `why` names the file and the cause.
Probe probeTable(const std::string& base, int kind, TableFile& t, std::string& why);

// True when the data file (its header and size) and every index header are
// as probeTable found them; else `why` names the file that another program
// changed in the meantime.
bool unchangedSinceProbe(const std::string& base, int kind, const TableFile& t, std::string& why);

}  // namespace dbexport
