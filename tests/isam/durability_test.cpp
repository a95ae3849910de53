// durability_test.cpp — what reaches the disk, and in which order: the
// writes and commits of the storage layer as its seam sees them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/lio.h"
#include "isam/sysio.h"
#include "test_support.h"

using namespace isam;

namespace {

// One call that went through the seam.
struct Event {
  enum Kind { write, sync } kind;
  ino_t ino;     // of the file (or folder) it was made on
  bool folder;   // a commit of a folder
  off_t off;     // of a write
  size_t n;      // of a write
  int mark;      // modified mark of a header write, else -1
};

std::vector<Event> events;

ino_t inoOf(int fd, bool* folder = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (folder != nullptr) *folder = S_ISDIR(st.st_mode);
  return st.st_ino;
}

ino_t inoOfName(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? st.st_ino : 0;
}

ssize_t recordWrite(int fd, const void* buf, size_t n, off_t off) {
  const auto* b = static_cast<const uint8_t*>(buf);
  const int mark = off == 0 && n == size_t(kHeaderSize) ? (b[hdr::kModified] | b[hdr::kModified + 1] << 8) : -1;
  events.push_back({Event::write, inoOf(fd), false, off, n, mark});
  return ::pwrite(fd, buf, n, off);
}

int recordSync(int fd) {
  bool folder = false;
  const ino_t ino = inoOf(fd, &folder);
  events.push_back({Event::sync, ino, folder, 0, 0, -1});
  return ::fsync(fd);
}

class Seam : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    sysio::writeHook = recordWrite;
    sysio::syncHook = recordSync;
  }
  void TearDown() override {
    sysio::writeHook = nullptr;
    sysio::syncHook = nullptr;
    for (int s = 0; s < kMaxFiles; ++s)
      if (lioHeaderOf(int16_t(s)) != nullptr) lioClose(int16_t(s));
  }
  testsupport::ScratchDir dir_;
};

TEST_F(Seam, FolderSyncCommitsTheFolderThatHoldsTheName) {
  ASSERT_EQ(::mkdir("sub", 0777), 0);
  ASSERT_EQ(::mkdir("sub/deeper", 0777), 0);
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"T.dt", "."},
      {"sub/T.dt", "sub"},
      {"sub/deeper/T.nx0", "sub/deeper"},
  };
  for (const auto& c : cases) {
    events.clear();
    ASSERT_EQ(lioSyncFolder(c.name), 0) << c.name;
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].kind, Event::sync) << c.name;
    EXPECT_TRUE(events[0].folder) << c.name;
    EXPECT_EQ(events[0].ino, inoOfName(c.folder)) << c.name;
  }
  EXPECT_EQ(lioSyncFolder("missing/T.dt"), -1);
}

}  // namespace
