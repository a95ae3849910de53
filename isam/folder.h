// folder.h — the folder that holds a path, and a file or folder committed
// to the disk by its path.
//
// The commit and the close go through the storage layer's seam (sysio.h),
// so the tests that fail or record commits see these too. Paths of any
// length are taken: the 64-character limit is for the names of store files,
// not for the folders they are placed in.
#pragma once

#include <string>

namespace isam {

// The folder that holds `path`: the part before its last '/', "/" for a
// name right under the root, "." when there is no '/'.
std::string folderOf(const std::string& path);

// Opens `path` with `flags` (close-on-exec added), commits what it holds to
// the disk and closes it: true, or false with errno of the step that failed
// first (the open, the commit or the close).
bool commitPath(const std::string& path, int flags);

// Commits a folder's entries, so that a file created, removed or renamed in
// it is on the disk under its name: true, or false with errno.
bool commitFolder(const std::string& folder);

// commitFolder for the folder that holds `path`.
bool commitFolderOf(const std::string& path);

}  // namespace isam
