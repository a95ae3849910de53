// paths.h — the names of a database's files: the parts of a path, the four
// tables and their file extensions, and the conversion's temporary names.
//
// A database NAME is a path without extension. Table t keeps its records in
// the data file NAME + dataExt and its index k in NAME + indexExt + k (k in
// decimal, from 0).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "isam/folder.h"

namespace common {

// The folder that holds `path`: the part before its last '/', "/" for a
// name right under the root, "." when there is no '/'.
using isam::folderOf;

// The last part of `path`, after its last '/': the whole path when it has
// none, "" when it ends with '/'.
inline std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `path` names a folder of its own, not only the current folder.
inline bool hasFolder(const std::string& path) { return path.find('/') != std::string::npos; }

// The data-file extension and index-file prefix of each table, in the
// order of the tables: contacts, notes, letters & calls, reminders.
struct TableFiles {
  const char* dataExt;
  const char* indexExt;
};
constexpr int kTableCount = 4;
inline constexpr TableFiles kTableFiles[kTableCount] = {
    {".dt", ".nx"},    // contacts
    {".not", ".nt"},   // notes
    {".log", ".lo"},   // letters & calls
    {".rem", ".re"},   // reminders
};

// The longest extension a file of a table adds to the database name
// (".not", ".nx9": an index number is one digit, a table having at most ten
// indexes).
constexpr size_t longestExtension() {
  size_t longest = 0;
  for (const TableFiles& t : kTableFiles) {
    size_t data = 0, index = 1;
    while (t.dataExt[data] != '\0') ++data;
    for (size_t i = 0; t.indexExt[i] != '\0'; ++i) ++index;
    longest = std::max({longest, data, index});
  }
  return longest;
}
inline constexpr size_t kLongestExtension = longestExtension();
static_assert(kLongestExtension == 4);

// The conversion's temporary database, its header file and the lookup
// file, always in the folder the conversion works in.
inline constexpr char kTempName[] = "{x}{x}xx";
inline constexpr char kTempHeader[] = "{x}{x}xx.hdr";
inline constexpr char kLookupFile[] = "{x}{x}xx.xxx";

}  // namespace common
