// container.h — how a fuzz input carries the files of a database.
//
// An input is
//   offset  size  contents
//   0       1     number of index files that follow the data file (mod 11)
//   1       ...   chunks: 4-byte little-endian length, then that many bytes
//                 (a length beyond the input takes what is left); the
//                 first chunk is the data file, then index file 0, 1, ...
//   rest          the operation script (target-specific)
// tests/fuzz/make_corpus.sh writes seeds in this form from generated
// databases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

struct Files {
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> indexes;
  const uint8_t* script = nullptr;
  size_t scriptLen = 0;
};

inline Files unpack(const uint8_t* in, size_t n) {
  Files f;
  if (n == 0) return f;
  size_t count = in[0] % 11;
  size_t at = 1;
  for (size_t c = 0; c <= count; ++c) {
    size_t len = 0;
    if (at + 4 <= n) {
      len = size_t(in[at]) | size_t(in[at + 1]) << 8 | size_t(in[at + 2]) << 16 | size_t(in[at + 3]) << 24;
      at += 4;
    } else {
      at = n;
    }
    if (len > n - at) len = n - at;
    std::vector<uint8_t> bytes(in + at, in + at + len);
    at += len;
    if (c == 0) f.data = std::move(bytes);
    else f.indexes.push_back(std::move(bytes));
  }
  f.script = in + at;
  f.scriptLen = n - at;
  return f;
}

// Writes bytes to a file of that name (created or truncated); false when it
// cannot be written.
bool writeFile(const std::string& name, const std::vector<uint8_t>& bytes);

// Makes a private scratch directory the current one, once per process, and
// sends standard output (the programs' progress lines) to /dev/null.
void enterScratch();

}  // namespace fuzzing
