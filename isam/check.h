// check.h — structural check of one B-tree index, for tests and the checking
// tools. It reads pages through a caller's reader, so it serves an index
// open in the file table as well as a file opened read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace isam {

struct IndexShape {
  int16_t storedKeyLen;  // header size field
  int16_t type;          // key type
  int16_t dups;          // duplicates flag
  int32_t root;
  int32_t keyCount;
  int32_t pagesInUse;
  int32_t chainHead;
  int32_t pageSlots;     // slots the file holds (from its size)
  int32_t maxRecno;      // record numbers above it are reported (0: no limit)
};

struct IndexStats {
  int32_t keys = 0;
  int32_t pages = 0;
  int levels = 0;
  int32_t freePages = 0;
  int32_t problemCount = 0;  // every problem found, also those past the list's cap
};

// Reads page n (1..pageSlots) into buf (the page length); false on failure.
using PageReader = std::function<bool(int32_t page, uint8_t* buf)>;
// Called for every entry in key order: stored key, record number.
using EntryVisitor = std::function<void(const uint8_t* key, int32_t recno)>;

// Walks the tree from the root and verifies: entry counts 1..14 and at least
// 7 off the root, ascending stored keys (sequence suffix included), leaves at
// one depth, pages in range and never reached twice, the key count, and
// pages in use + free pages on the chain = page slots. Appends one line per
// problem; true when there is none.
bool checkIndexTree(const IndexShape& shape, const PageReader& read,
                    std::vector<std::string>& problems, IndexStats* stats = nullptr,
                    const EntryVisitor& visit = nullptr);

// The same check of an index open in the file table: writes the page cache
// back to disk (lioFlushPages), then reads every page from the file with
// lioRead. A header whose page length is not 14 * (stored key length + 6)
// + 5 is refused before any page is read.
bool checkIndexFile(int16_t slot, std::vector<std::string>& problems,
                    IndexStats* stats = nullptr, const EntryVisitor& visit = nullptr);

}  // namespace isam
