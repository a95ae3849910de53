// rofile.h — reading the files of a database without any chance of writing.
//
// The storage layer's file table opens files for reading and writing, and an
// open changes the header copy it would write back. The programs that must
// never change a byte of a damaged database (the check, the rescue) open its
// files here instead: O_RDONLY (with O_NOATIME where the owner allows it, so
// that not even the access time moves) and read them with pread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dbcheck {

// A file opened for reading only; closed when it goes out of scope.
struct RoFile {
  int fd = -1;
  int64_t size = 0;
  RoFile() = default;
  RoFile(const RoFile&) = delete;
  RoFile& operator=(const RoFile&) = delete;
  ~RoFile();
};

enum class Opened { ok, missing, failed, notAFile };

// Opens a regular file for reading; err holds errno after `missing` or
// `failed`. O_NONBLOCK, so that a pipe of that name cannot hold anyone up.
Opened openReadOnly(const std::string& name, RoFile& f, int& err);

// Reads exactly n bytes at offset; false on an error or a short file.
bool readAt(const RoFile& f, int64_t offset, uint8_t* buf, size_t n);

}  // namespace dbcheck
