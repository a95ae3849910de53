// write.h — the tables of an import written as a database of the current
// generation: the header file as the conversion makes it from an empty
// header (format 13067 and its settings' defaults), and each table made
// with the key definitions of the conversion (every index takes duplicate
// keys), its records written in slot order from record 2 in blocks of about
// a megabyte, one write each, then every index file built over them as
// dbmend builds it (repair's index builder). The data file carries the
// modified mark on disk from its first record until its indexes are
// complete; then its header is written clean.
#pragma once

#include <string>

#include "import/load.h"

namespace dbimport {

// Writes the database `base` (a path without extension) from the accepted
// rows of `im`; false with `why`. `interrupted`, polled between blocks,
// stops the writing (false, why "interrupted").
bool writeDatabase(const std::string& base, const Import& im, const volatile int& interrupted, std::string& why);

}  // namespace dbimport
