// rofile.h — files of the store opened for reading only.
//
// The file table opens files for reading and writing, and an open changes the
// header copy that a close writes back. Programs that must not change a byte
// of a database (the checker, the exporter) open its files here instead: with
// O_RDONLY, read with pread, decoded with the header decoder and the codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "isam/lio.h"

namespace isam {

// A file opened for reading only; closed when it goes out of scope.
struct RoFile {
  int fd = -1;
  int64_t size = 0;
  RoFile() = default;
  RoFile(const RoFile&) = delete;
  RoFile& operator=(const RoFile&) = delete;
  ~RoFile();
};

enum class Opened { ok, missing, failed, notAFile, inUse };

// Opens a regular file read-only (without moving its access time where the
// owner allows it) and without blocking, and holds a shared lock on it
// (lock.h); err receives errno on a failure. inUse: a program that changes
// the file holds it (inUseName names it).
Opened openReadOnly(const std::string& name, RoFile& f, int& err);

// Reads exactly n bytes at offset; false on an error or a short file.
bool readAt(const RoFile& f, int64_t offset, uint8_t* buf, size_t n);

}  // namespace isam
