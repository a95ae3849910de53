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

#include "isam/bt.h"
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

// Index of the first event at or after `from` that matches, -1 when none.
template <class Match>
int firstAt(size_t from, Match match) {
  for (size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return int(i);
  return -1;
}

// The mark goes to the disk and is committed before the first slot it
// covers, once per change from clean to marked: for records, and for the
// pages of an index as they are written back.
TEST_F(Seam, MarkIsCommittedBeforeTheFirstSlotOncePerChange) {
  ASSERT_EQ(lioCreate("T.dt", 16, kDataType, 0), 0);
  ASSERT_EQ(lioCreate("T.nx0", 4, 9, 0), 0);
  const struct {
    const char* name;
    bool index;
  } cases[] = {{"T.dt", false}, {"T.nx0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int16_t s = lioOpen(c.name);
    ASSERT_GE(s, 0);
    const ino_t ino = inoOfName(c.name);
    for (int round = 0; round < 2; ++round) {  // clean again after a flush
      events.clear();
      if (c.index) {
        for (int32_t r = 0; r < 3; ++r) {
          const uint8_t key[4] = {uint8_t(1 + r + 3 * round)};
          ASSERT_EQ(lioInsert(s, key, r + 2), r + 2);
        }
        ASSERT_EQ(lioFlushPages(), 0);
      } else {
        const uint8_t rec[16] = {'a'};
        for (int32_t r = 1; r <= 3; ++r) ASSERT_EQ(lioWrite(s, r, rec), 16);
      }
      const int mark = firstAt(0, [&](const Event& e) { return e.kind == Event::write && e.mark == 1; });
      ASSERT_EQ(mark, 0);
      ASSERT_GE(int(events.size()), 3);
      EXPECT_EQ(events[1].kind, Event::sync);
      EXPECT_EQ(events[1].ino, ino);
      int syncs = 0;
      for (const Event& e : events) syncs += e.kind == Event::sync;
      EXPECT_EQ(syncs, 1);
      EXPECT_EQ(firstAt(2, [](const Event& e) { return e.kind == Event::write && e.off == 0; }), -1);
      ASSERT_EQ(lioFlush(s), 0);
    }
    ASSERT_EQ(lioClose(s), 0);
  }
}

// A file the store creates is committed, and so is its folder, before the
// call answers; opening and closing it without a write then commits nothing
// more, and its header on disk is clean all along.
TEST_F(Seam, CreatedFileAndItsFolderAreCommitted) {
  ASSERT_EQ(::mkdir("db", 0777), 0);
  const ino_t folder = inoOfName("db");
  for (const char* name : {"db/N.dt", "db/N.nx0"}) {
    SCOPED_TRACE(name);
    events.clear();
    ASSERT_EQ(lioCreate(name, 8, name[5] == 'd' ? kDataType : int16_t(1), 0), 0);
    const ino_t ino = inoOfName(name);
    const int header = firstAt(0, [&](const Event& e) { return e.kind == Event::write && e.ino == ino; });
    ASSERT_GE(header, 0);
    const int synced = firstAt(size_t(header), [&](const Event& e) { return e.kind == Event::sync && e.ino == ino; });
    ASSERT_GT(synced, header);
    const int folderSynced =
        firstAt(size_t(synced), [&](const Event& e) { return e.kind == Event::sync && e.folder && e.ino == folder; });
    EXPECT_GT(folderSynced, synced);
    events.clear();
    const int16_t s = lioOpen(name);
    ASSERT_GE(s, 0);
    ASSERT_EQ(lioClose(s), 0);
    for (const Event& e : events) {
      EXPECT_NE(e.kind, Event::sync);
      EXPECT_NE(e.mark, 1);
    }
  }
}

// A header write of an index writes back that index's pages only: another
// index's dirty pages stay in the cache, unwritten, until its own flush.
TEST_F(Seam, EachIndexIsFlushedOnItsOwn) {
  ASSERT_EQ(lioCreate("A.nx0", 4, 9, 0), 0);
  ASSERT_EQ(lioCreate("B.nx0", 4, 9, 0), 0);
  const int16_t a = lioOpen("A.nx0");
  const int16_t b = lioOpen("B.nx0");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const uint8_t key[4] = {7};
  ASSERT_EQ(lioInsert(a, key, 2), 2);
  ASSERT_EQ(lioInsert(b, key, 3), 3);
  const ino_t inoA = inoOfName("A.nx0");
  const ino_t inoB = inoOfName("B.nx0");
  events.clear();
  ASSERT_EQ(lioClose(a), 0);
  ASSERT_FALSE(events.empty());
  for (const Event& e : events) EXPECT_EQ(e.ino, inoA);
  events.clear();
  ASSERT_EQ(lioClose(b), 0);
  const int page = firstAt(0, [&](const Event& e) { return e.kind == Event::write && e.ino == inoB && e.off == 198; });
  EXPECT_GE(page, 0);  // B's page was still in the cache
}

// A forked worker starts with empty caches: what the parent left dirty is
// never written by it.
TEST_F(Seam, DroppedCachesWriteNothing) {
  ASSERT_EQ(lioCreate("A.nx0", 4, 9, 0), 0);
  const int16_t a = lioOpen("A.nx0");
  ASSERT_GE(a, 0);
  const uint8_t key[4] = {7};
  ASSERT_EQ(lioInsert(a, key, 2), 2);
  events.clear();
  lioDropCaches();
  ASSERT_EQ(lioFlushPages(), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(lioClose(a), 0);
  for (const Event& e : events) EXPECT_FALSE(e.kind == Event::write && e.off >= 198);
}

// btCreate commits each of its files and then, once, their folder.
TEST_F(Seam, CreatedDatabaseIsCommittedWithOneFolderSync) {
  const KeyDef keys[] = {{0, 4, 9}, {4, 8, 1}, {-1, 0, 0}};
  btDataExt = ".dt";
  btIndexExt = ".nx";
  ASSERT_EQ(btCreate("D", 16, keys, 0), 1) << btErrorText();
  int folders = 0;
  int lastFolder = -1;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == Event::sync && events[i].folder) {
      ++folders;
      lastFolder = int(i);
    }
  EXPECT_EQ(folders, 1);
  for (const char* name : {"D.dt", "D.nx0", "D.nx1"}) {
    SCOPED_TRACE(name);
    const ino_t ino = inoOfName(name);
    const int synced = firstAt(0, [&](const Event& e) { return e.kind == Event::sync && e.ino == ino; });
    ASSERT_GE(synced, 0);
    EXPECT_LT(synced, lastFolder);
    // The clean header of a file is followed by a commit before the folder's.
    int lastWrite = -1;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == Event::write && events[i].ino == ino) lastWrite = int(i);
    const int after = firstAt(size_t(lastWrite), [&](const Event& e) { return e.kind == Event::sync && e.ino == ino; });
    EXPECT_GT(after, lastWrite);
    EXPECT_LT(after, lastFolder);
  }
  const int16_t db = btOpen("D");
  EXPECT_GT(db, 0) << btErrorText();
  EXPECT_EQ(btClose(db), 1);
}

// A file created to be filled carries the mark and is not committed until
// its clean close, which commits it before and after its clean header, also
// when nothing was written into it.
TEST_F(Seam, FileCreatedMarkedIsCommittedByItsCleanClose) {
  ASSERT_EQ(lioCreateMarked("M.nx0", 4, 9, 1), 0);
  for (const Event& e : events) EXPECT_NE(e.kind, Event::sync);
  const std::vector<uint8_t> made = testsupport::readFile("M.nx0");
  ASSERT_EQ(made.size(), size_t(kHeaderSize));
  EXPECT_EQ(made[hdr::kModified], 1);
  EXPECT_EQ(lioOpen("M.nx0"), -1);
  const int16_t s = lioBadOpen("M.nx0");
  ASSERT_GE(s, 0);
  const ino_t ino = inoOfName("M.nx0");
  events.clear();
  ASSERT_EQ(lioClose(s), 0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Event::sync);
  EXPECT_EQ(events[1].mark, 0);
  EXPECT_EQ(events[2].kind, Event::sync);
  for (const Event& e : events) EXPECT_EQ(e.ino, ino);
  EXPECT_EQ(testsupport::readFile("M.nx0")[hdr::kModified], 0);
}

}  // namespace
