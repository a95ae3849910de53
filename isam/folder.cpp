// folder.cpp — the folder that holds a path, and commits by path.
#include "isam/folder.h"

#include <fcntl.h>

#include <cerrno>

#include "isam/sysio.h"

namespace isam {

// Splits a path at its last slash and commits files or folders by opening, syncing and closing
// them. "/a" gives "/", and "a/b" gives "a".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool commitPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = sysio::syncFile(fd) == 0;
  // The close may change errno, so the commit's value is saved and restored; the descriptor is
  // closed either way.
  const int err = errno;
  const bool closed = sysio::closeFile(fd) == 0;
  if (!synced) errno = err;
  return synced && closed;
}

bool commitFolder(const std::string& folder) { return commitPath(folder, O_RDONLY | O_DIRECTORY); }

bool commitFolderOf(const std::string& path) { return commitFolder(folderOf(path)); }

}  // namespace isam
