// header_keep.h — the file headers of a database as they were before a
// program only read it.
//
// Opening a file through the database API and closing it again rewrites
// its 198-byte header with the bookkeeping of that open: the descriptor,
// the cursor (depth, path, current key), the name given to the open and
// the open count. A run that only reads a database keeps the headers
// before it and puts them back afterwards, so that the files are byte for
// byte as they were. A header that differs in any other field (a counter,
// the root, the chain head, the modified mark) means the file was changed;
// it is left as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/lio.h"

namespace dbconvert {

struct KeptHeader {
  std::string file;
  uint8_t bytes[isam::kHeaderSize];
};

// The headers of those files that hold one (shorter files are skipped).
std::vector<KeptHeader> keepHeaders(const std::vector<std::string>& files);

// True when two headers differ in the bookkeeping of an open only.
bool onlyOpenBookkeeping(const uint8_t* before, const uint8_t* now);

// Writes back each kept header whose file now holds another one that
// differs in the bookkeeping only, and syncs the file. False (with a
// message) when a file cannot be read or written, or was changed otherwise.
bool restoreHeaders(const std::vector<KeptHeader>& kept);

}  // namespace dbconvert
