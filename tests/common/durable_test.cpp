// durable_test.cpp — files of our own written whole and committed: every
// write, commit and close through the storage layer's seam, short and
// interrupted writes carried on, folders of long paths committed, and new
// files created only where no name stands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/durable.h"
#include "isam/lio.h"
#include "isam/sysio.h"
#include "program_run.h"
#include "test_support.h"

namespace {

namespace sysio = isam::sysio;

// What the seam saw, and how it is to answer.
struct Seam {
  size_t maxPerWrite = 0;   // 0: whole writes
  int interruptEvery = 0;   // every n-th write fails with EINTR, 0: none
  int64_t failAfter = -1;   // bytes written before every write fails with failErrno
  int failErrno = 0;
  bool failSync = false;
  bool failClose = false;
  int writes = 0;
  int64_t written = 0;
  std::vector<off_t> offsets;
  std::vector<ino_t> synced;
  int closes = 0;
};
Seam seam;

ssize_t seamWrite(int fd, const void* buf, size_t n, off_t off) {
  ++seam.writes;
  if (seam.interruptEvery > 0 && seam.writes % seam.interruptEvery == 0) {
    errno = EINTR;
    return -1;
  }
  if (seam.failAfter >= 0 && seam.written >= seam.failAfter) {
    if (seam.failErrno == 0) return 0;
    errno = seam.failErrno;
    return -1;
  }
  if (seam.maxPerWrite > 0 && n > seam.maxPerWrite) n = seam.maxPerWrite;
  seam.offsets.push_back(off);
  const ssize_t put = ::pwrite(fd, buf, n, off);
  if (put > 0) seam.written += put;
  return put;
}

int seamSync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) seam.synced.push_back(st.st_ino);
  if (seam.failSync) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int seamClose(int fd) {
  ++seam.closes;
  const int r = ::close(fd);
  if (seam.failClose) {
    errno = EDQUOT;  // as a close on a network file system may answer
    return -1;
  }
  return r;
}

ino_t inoOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    seam = Seam{};
    sysio::ownWriteHook = seamWrite;
    sysio::syncHook = seamSync;
    sysio::closeHook = seamClose;
  }
  void TearDown() override {
    sysio::ownWriteHook = nullptr;
    sysio::syncHook = nullptr;
    sysio::closeHook = nullptr;
  }
  testsupport::ScratchDir dir_;
};

std::string bytesOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

TEST_F(Durable, WriteAllCarriesOnAfterShortAndInterruptedWrites) {
  const struct {
    size_t n;
    off_t at;
    size_t maxPerWrite;
    int interruptEvery;
    int writes;  // calls the seam sees
  } cases[] = {
      {100, 0, 0, 0, 1},     // one whole write
      {100, 0, 7, 0, 15},    // 14 writes of 7, one of 2
      {100, 5000, 30, 0, 4}, // at an offset: 30, 30, 30, 10
      {100, 0, 0, 2, 1},     // the first write goes whole
      {90, 0, 30, 2, 5},     // 30, EINTR, 30, EINTR, 30
      {0, 0, 0, 0, 0},       // nothing to write: no call
  };
  int k = 0;
  for (const auto& c : cases) {
    seam = Seam{};
    seam.maxPerWrite = c.maxPerWrite;
    seam.interruptEvery = c.interruptEvery;
    std::string name = std::to_string(k++);
    name.insert(name.begin(), 'f');  // not "f" + ...: g++ 12 -O3 warns falsely on that
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    const std::string bytes = bytesOf(c.n);
    EXPECT_EQ(common::writeAll(fd, bytes.data(), c.n, c.at), c.n) << name;
    EXPECT_EQ(seam.writes, c.writes) << name;
    // Each piece lands right after the one before.
    const size_t piece = c.maxPerWrite == 0 ? c.n : c.maxPerWrite;
    for (size_t i = 0; i < seam.offsets.size(); ++i)
      EXPECT_EQ(seam.offsets[i], c.at + off_t(i * piece)) << name << " write " << i;
    std::string got(c.n, '\0');
    EXPECT_EQ(::pread(fd, got.data(), c.n, c.at), ssize_t(c.n)) << name;
    EXPECT_EQ(got, bytes) << name;
    ::close(fd);
  }
}

TEST_F(Durable, WriteAllAnswersWhatWasWrittenAndWhy) {
  const struct {
    int failErrno;   // 0: the write takes nothing
    int expectErrno;
  } cases[] = {
      {EIO, EIO},
      {ENOSPC, ENOSPC},
      {0, ENOSPC},
  };
  for (const auto& c : cases) {
    seam = Seam{};
    seam.maxPerWrite = 10;
    seam.failAfter = 30;
    seam.failErrno = c.failErrno;
    const int fd = ::open("f", O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    const std::string bytes = bytesOf(100);
    errno = 0;
    EXPECT_EQ(common::writeAll(fd, bytes.data(), bytes.size(), 0), 30u) << c.failErrno;
    EXPECT_EQ(errno, c.expectErrno) << c.failErrno;
    ::close(fd);
  }
}

// A pipe has no offset: every byte arrives in order whatever offset is
// given, and a pipe nobody reads any more answers what went through, with
// the cause.
TEST_F(Durable, WriteAllToAStreamIgnoresTheOffset) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string bytes = bytesOf(200000);  // more than a pipe holds at once
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t r; (r = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(r));
  });
  EXPECT_EQ(common::writeAll(p[1], bytes.data(), bytes.size(), 12345, common::streamWrite), bytes.size());
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, bytes);

  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  void (*was)(int) = std::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_EQ(common::writeAll(p[1], "abc", 3, 0, common::streamWrite), 0u);
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, was);
  ::close(p[1]);
}

TEST_F(Durable, FolderOfALongPathIsCommitted) {
  // A folder path far over a store file name's 64 characters, as an
  // absolute --backup folder may be.
  std::string folder = dir_.path();
  for (int i = 0; i < 4; ++i) {
    folder += "/" + std::string(40, char('a' + i));
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  }
  ASSERT_GT(folder.size(), 160u);
  const std::string file = folder + "/T.dt";
  EXPECT_TRUE(common::commitFolderOf(file));
  ASSERT_EQ(seam.synced.size(), 1u);
  EXPECT_EQ(seam.synced[0], inoOf(folder));
  EXPECT_EQ(isam::lioSyncFolder(file.c_str()), 0);
  ASSERT_EQ(seam.synced.size(), 2u);
  EXPECT_EQ(seam.synced[1], inoOf(folder));
  EXPECT_EQ(seam.closes, 2);
}

TEST_F(Durable, FolderCommitFailuresKeepTheirCause) {
  errno = 0;
  EXPECT_FALSE(common::commitFolderOf("missing/T.dt"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(seam.closes, 0);

  seam.failSync = true;
  errno = 0;
  EXPECT_FALSE(common::commitFolderOf("T.dt"));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(seam.closes, 1);

  seam.failClose = true;
  errno = 0;
  EXPECT_FALSE(common::commitFolderOf("T.dt"));
  EXPECT_EQ(errno, EIO);  // the commit failed first

  seam = Seam{};
  seam.failClose = true;
  errno = 0;
  EXPECT_FALSE(common::commitFolder("."));
  EXPECT_EQ(errno, EDQUOT);
  EXPECT_EQ(isam::lioSyncFolder("T.dt"), -1);
}

TEST_F(Durable, CreateFileWritesCommitsAndCloses) {
  const std::string bytes = bytesOf(5000);
  seam.maxPerWrite = 1000;
  ASSERT_TRUE(common::createFile("new.hdr", bytes.data(), bytes.size()));
  EXPECT_EQ(programrun::slurp("new.hdr"), bytes);
  EXPECT_EQ(seam.writes, 5);
  ASSERT_EQ(seam.synced.size(), 1u);
  EXPECT_EQ(seam.synced[0], inoOf("new.hdr"));
  EXPECT_EQ(seam.closes, 1);
}

TEST_F(Durable, CreateFileLeavesEveryNameThatStandsAlone) {
  ASSERT_EQ(::symlink("target", "dangling"), 0);
  ASSERT_EQ(::mkfifo("fifo", 0666), 0);
  // A reader, so that a FIFO opened for writing would take the bytes rather
  // than wait: what reaches it shows.
  const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    const int fd = ::open("existing", O_WRONLY | O_CREAT, 0666);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::close(fd);
  }
  for (const char* name : {"existing", "dangling", "fifo"}) {
    errno = 0;
    EXPECT_FALSE(common::createFile(name, "new", 3)) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(programrun::slurp("existing"), "old");
  EXPECT_NE(::access("target", F_OK), 0) << "the link was followed";
  char got[8];
  EXPECT_LE(::read(reader, got, sizeof got), 0) << "the FIFO was written";
  ::close(reader);
  EXPECT_EQ(seam.writes, 0);
  EXPECT_EQ(seam.closes, 0);
}

TEST_F(Durable, CreateFileFailuresCloseAndKeepTheirCause) {
  const struct {
    const char* what;
    int64_t failAfter;
    bool failSync;
    bool failClose;
    int expectErrno;
  } cases[] = {
      {"a write", 10, false, false, ENOSPC},
      {"the commit", -1, true, false, EIO},
      {"the commit and the close", -1, true, true, EIO},
      {"the close", -1, false, true, EDQUOT},
  };
  int k = 0;
  for (const auto& c : cases) {
    seam = Seam{};
    seam.failAfter = c.failAfter;
    seam.failErrno = ENOSPC;
    seam.maxPerWrite = 10;
    seam.failSync = c.failSync;
    seam.failClose = c.failClose;
    errno = 0;
    std::string name = std::to_string(k++);
    name.insert(name.begin(), 'f');  // not "f" + ...: g++ 12 -O3 warns falsely on that
    EXPECT_FALSE(common::createFile(name, "0123456789abcdef", 16)) << c.what;
    EXPECT_EQ(errno, c.expectErrno) << c.what;
    EXPECT_EQ(seam.closes, 1) << c.what;
  }
}

}  // namespace
