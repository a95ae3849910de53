// durable.h — files of our own written whole and committed to the disk:
// write all, create without following links, commit a file and its folder.
//
// Every write, commit and close goes through the storage layer's seam
// (isam/sysio.h), so the fault and power-cut tests see them: writes through
// writeOwnAt (the files outside the store), unless the caller names
// another. A file created, removed or renamed counts only once its folder is
// committed (commitFolderOf).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "isam/folder.h"
#include "isam/sysio.h"

namespace common {

// Writes the n bytes at `bytes` to fd at offset `off` with `write`, again
// after a short write or an interrupted call. Answers the bytes written: n,
// or fewer with errno (ENOSPC when a write took nothing).
using WriteFn = ssize_t (*)(int fd, const void* buf, size_t n, off_t off);
size_t writeAll(int fd, const void* bytes, size_t n, off_t off, WriteFn write = isam::sysio::writeOwnAt);
// The WriteFn of a stream (a pipe, a terminal, standard error), which has no
// offset: a plain write, `off` left aside.
ssize_t streamWrite(int fd, const void* buf, size_t n, off_t off);

// Creates `path` for writing, exclusively and without following a link (a
// name that exists, even as a link that leads nowhere or a FIFO, fails
// with EEXIST and is left alone): the descriptor, or -1 with errno.
int createExclusive(const std::string& path);

// Writes the n bytes from offset 0 of the new file fd, commits it and closes
// it (fd is closed whatever happens): true, or false with errno of the step
// that failed first.
bool fillAndClose(int fd, const void* bytes, size_t n);

// createExclusive, then fillAndClose: true, or false with errno. A file
// that was created stays when a later step fails. Its folder is the
// caller's to commit.
bool createFile(const std::string& path, const void* bytes, size_t n);

// A file or folder committed by its path, and a file's folder
// (isam/folder.h): true, or false with errno.
using isam::commitFolder;
using isam::commitFolderOf;
using isam::commitPath;

}  // namespace common
