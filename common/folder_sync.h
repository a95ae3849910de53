// folder_sync.h — a file or folder committed to the disk by path, for the
// programs that place files of their own (dbconvert's install, dbexport's
// outputs). Store files are committed by the storage layer itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "isam/sysio.h"

namespace tools {

// The folder that holds `path`: the part before its last '/', "/" for a
// name right under the root, "." when there is no '/'.
inline std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens `path` with `flags` and commits it to the disk: false with errno
// (the cause of the open or of the commit, not of the close).
inline bool commitOpened(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = isam::sysio::syncFile(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// A folder's entries to the disk: false with errno.
inline bool commitFolder(const std::string& folder) { return commitOpened(folder, O_RDONLY | O_DIRECTORY); }

}  // namespace tools
