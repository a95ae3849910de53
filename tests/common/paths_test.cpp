// paths_test.cpp — the parts of a path: the folder that holds it, its last
// part, and whether it names a folder of its own.
#include <gtest/gtest.h>

#include <string>

#include "common/paths.h"

namespace {

TEST(Paths, FolderAndBaseName) {
  const std::string longFolder = "/" + std::string(200, 'f') + "/" + std::string(90, 'g');
  const struct {
    std::string path;
    std::string folder;
    std::string base;
    bool hasFolder;
  } cases[] = {
      {"", ".", "", false},
      {"/", "/", "", true},
      {"a", ".", "a", false},
      {"a/b", "a", "b", true},
      {"/a", "/", "a", true},
      {"/a/b/", "/a/b", "", true},
      {"./CONTACT", ".", "CONTACT", true},
      {"CONTACT.v2", ".", "CONTACT.v2", false},
      {"dir.d/CONTACT", "dir.d", "CONTACT", true},
      {longFolder + "/CONTACT", longFolder, "CONTACT", true},   // far over a file name's 64 characters
      {std::string(300, 'n'), ".", std::string(300, 'n'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::folderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(common::baseName(c.path), c.base) << c.path;
    EXPECT_EQ(common::hasFolder(c.path), c.hasFolder) << c.path;
  }
}

}  // namespace
