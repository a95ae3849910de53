// header_keep.h — the files of a database as they were before a program
// only read it.
//
// Opening a file through the database API and closing it again rewrites
// its 198-byte header with the bookkeeping of that open: the descriptor,
// the cursor (depth, path, current key), the name given to the open and
// the open count. A run that only reads a database keeps, for each file,
// the header and, for files another program might change, a digest of
// every byte after it (of the whole file for the header file NAME.hdr,
// which holds no store header), and afterwards puts the headers back, so
// that the files are byte for byte as they were.
// A file whose bytes after the header differ, or whose header differs in
// any other field (a counter, the root, the chain head, the modified mark),
// was changed by someone else; it is left as it is and the run must fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/lio.h"

namespace dbconvert {

// What is compared besides the header: every byte (files another program
// might change), or nothing more (files of this run).
enum class Compare { headerOnly, everyByte };

struct KeptFile {
  std::string file;
  Compare compare = Compare::everyByte;
  bool storeHeader = false;  // a store file, whose header bookkeeping is put back
  uint8_t header[isam::kHeaderSize] = {};
  int64_t size = 0;
  uint64_t digest = 0;  // of the bytes after the header (all, without one)
};

// The header and (with Compare::everyByte) the digest of each file; false
// (with the message "dbconvert: cannot read FILE: REASON", or "dbconvert:
// FILE is in use by another program") when one cannot be read.
bool keepFiles(const std::vector<std::string>& files, Compare compare, std::vector<KeptFile>& kept);

// True when two headers differ in the bookkeeping of an open only.
bool onlyOpenBookkeeping(const uint8_t* before, const uint8_t* now);

// Checks every kept file against what it holds now and writes back each
// kept header that differs in the bookkeeping only, then syncs the file.
// False when a file cannot be read or written ("dbconvert: cannot put back
// the header of FILE: REASON") or was changed otherwise ("dbconvert: FILE
// was changed while it was only to be read"); every file is still tried.
bool restoreFiles(const std::vector<KeptFile>& kept);

}  // namespace dbconvert
