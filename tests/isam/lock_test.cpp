// Tests of the locks on the files of a database, and of the opens that
// refuse what is not a regular file of the folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "isam/lock.h"
#include "isam/rofile.h"
#include "test_support.h"

using namespace isam;
using testsupport::HeldLock;
using testsupport::lockSeen;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// A pipe under a name would stop an open that waits for a writer: a test
// that hangs is ended by the alarm instead of the suite's time limit.
struct Alarm {
  Alarm() { ::alarm(20); }
  ~Alarm() { ::alarm(0); }
};

// Runs fn in a forked child; its exit code.
template <class Fn>
int inChild(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Lock, AnOpenRefusesAFileLockedElsewhereAndChangesNothing) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("t.dt", 20, 6, 0), 0);
  const std::vector<uint8_t> before = readFile("t.dt");
  struct Case {
    bool heldExclusive;
    bool readOnly;  // the read-only opener instead of the file table
    bool refused;
  } cases[] = {
      {false, false, true},   // a reader's lock keeps a writer out
      {true, false, true},    // and so does a writer's
      {false, true, false},   // readers share a file
      {true, true, true},     // a writer keeps a reader out
  };
  for (const Case& c : cases) {
    HeldLock other("t.dt", c.heldExclusive);
    ASSERT_TRUE(other.locked());
    forgetInUse();
    bool refused = false;
    if (c.readOnly) {
      RoFile f;
      int err = 0;
      const Opened o = openReadOnly("t.dt", f, err);
      refused = o == Opened::inUse;
      EXPECT_TRUE(o == Opened::ok || refused) << int(o);
    } else {
      const int16_t s = lioOpen("t.dt");
      const int16_t b = s < 0 ? lioBadOpen("t.dt") : int16_t(-1);
      refused = s < 0;
      EXPECT_EQ(b, -1);  // the repair's open is refused the same way
      if (s >= 0) {
        ASSERT_EQ(lioClose(s), 0);
      }
    }
    EXPECT_EQ(refused, c.refused) << c.heldExclusive << c.readOnly;
    EXPECT_EQ(inUseName(), c.refused ? "t.dt" : "") << c.heldExclusive << c.readOnly;
    EXPECT_EQ(readFile("t.dt"), before);
  }
}

TEST(Lock, TheFileTableHoldsItsFilesUntilTheClose) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("t.dt", 20, 6, 0), 0);
  EXPECT_EQ(lockSeen("t.dt", false), F_UNLCK);  // the create keeps no lock
  const int16_t s = lioOpen("t.dt");
  ASSERT_GE(s, 0);
  EXPECT_EQ(lockSeen("t.dt", false), F_WRLCK);
  ASSERT_EQ(lioFlush(s), 0);  // the reopen of a flush takes it again
  EXPECT_EQ(lockSeen("t.dt", false), F_WRLCK);
  ASSERT_EQ(lioClose(s), 0);
  EXPECT_EQ(lockSeen("t.dt", false), F_UNLCK);

  RoFile f;
  int err = 0;
  ASSERT_EQ(openReadOnly("t.dt", f, err), Opened::ok);
  EXPECT_EQ(lockSeen("t.dt", true), F_RDLCK);
  EXPECT_EQ(lockSeen("t.dt", false), F_UNLCK);  // another reader is let in
}

TEST(Lock, AHeldFileCoversTheOpensOfAForkedWorker) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("t.dt", 20, 6, 0), 0);
  // A worker that inherits its parent's file table opens the file anew
  // under the parent's open; one that has forgotten it (a fresh table)
  // meets the parent's lock like any other program's.
  const int16_t s = lioOpen("t.dt");
  ASSERT_GE(s, 0);
  EXPECT_EQ(inChild([] {
              const int16_t w = lioOpen("t.dt");
              return w >= 0 && lioClose(w) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(inChild([] {
              lioInit();
              return lioOpen("t.dt") == -1 && inUseName() == "t.dt" ? 0 : 1;
            }),
            0);
  ASSERT_EQ(lioClose(s), 0);

  // Held, the file is locked for the parent's whole run, and the worker's
  // own opens (read and write) stand under that lock.
  EXPECT_EQ(inChild([] {
              if (holdFile("t.dt", LockKind::exclusive) != LockResult::ok) return 1;
              const int16_t p = lioOpen("t.dt");
              if (p < 0 || lioClose(p) != 0) return 2;
              if (lockSeen("t.dt", false) != F_WRLCK) return 3;  // the hold outlives the close
              const int worker = inChild([] {
                const int16_t w = lioOpen("t.dt");
                RoFile f;
                int err = 0;
                if (w < 0 || openReadOnly("t.dt", f, err) != Opened::ok) return 1;
                return lioClose(w) == 0 ? 0 : 1;
              });
              return worker == 0 ? 0 : 4;
            }),
            0);
  EXPECT_EQ(lockSeen("t.dt", false), F_UNLCK);  // released when the holder ended

  // A hold refused by another program's lock names the file.
  HeldLock other("t.dt", false);
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(inChild([] {
              return holdFile("t.dt", LockKind::exclusive) == LockResult::inUse && inUseName() == "t.dt" ? 0 : 1;
            }),
            0);
  EXPECT_EQ(inChild([] { return holdFile("t.dt", LockKind::shared) == LockResult::ok ? 0 : 1; }), 0);
}

TEST(Lock, LinksAndPipesAreNeitherFollowedNorWaitedOn) {
  ScratchDir dir;
  Alarm alarm;
  ASSERT_EQ(::mkdir("away", 0755), 0);
  ASSERT_EQ(lioCreate("away/target.dt", 20, 6, 0), 0);
  const std::vector<uint8_t> target = readFile("away/target.dt");
  ASSERT_EQ(::symlink("away/target.dt", "file.dt"), 0);
  ASSERT_EQ(::symlink("away/none.dt", "dangling.dt"), 0);
  ASSERT_EQ(::symlink("away", "folder.dt"), 0);
  ASSERT_EQ(::mkfifo("pipe.dt", 0644), 0);
  struct Case {
    const char* name;
    int writeErrno;  // of openForWriting
  } cases[] = {
      {"file.dt", ELOOP},
      {"dangling.dt", ELOOP},
      {"folder.dt", ELOOP},
      {"pipe.dt", EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lioOpen(c.name), -1) << c.name;
    EXPECT_EQ(lioBadOpen(c.name), -1) << c.name;
    EXPECT_EQ(lioCreate(c.name, 20, 6, 0), -1) << c.name;
    errno = 0;
    EXPECT_EQ(openForWriting(c.name, 0644), -1) << c.name;
    EXPECT_EQ(errno, c.writeErrno) << c.name;
    errno = 0;
    EXPECT_EQ(createLocked(c.name, 0644), -1) << c.name;
    EXPECT_EQ(errno, EEXIST) << c.name;
  }
  // Reading follows a link to a regular file, but nothing else.
  RoFile f;
  int err = 0;
  EXPECT_EQ(openReadOnly("file.dt", f, err), Opened::ok);
  RoFile g, h, p;
  EXPECT_EQ(openReadOnly("dangling.dt", g, err), Opened::missing);
  EXPECT_EQ(openReadOnly("folder.dt", h, err), Opened::notAFile);
  EXPECT_EQ(openReadOnly("pipe.dt", p, err), Opened::notAFile);
  EXPECT_EQ(readFile("away/target.dt"), target);
  EXPECT_FALSE(fileExists("away/none.dt"));
  EXPECT_FALSE(fileExists("away/target.dt.nx0"));
}

TEST(Lock, OpenForWritingCreatesOrOpensARegularFileLocked) {
  ScratchDir dir;
  const int fd = openForWriting("new.hdr", 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lockSeen("new.hdr", false), F_WRLCK);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  const int again = openForWriting("new.hdr", 0644);  // kept, not truncated
  ASSERT_GE(again, 0);
  EXPECT_EQ(readFile("new.hdr"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  ::close(again);
  HeldLock other("new.hdr", false);
  ASSERT_TRUE(other.locked());
  errno = 0;
  forgetInUse();
  EXPECT_EQ(openForWriting("new.hdr", 0644), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(inUseName(), "new.hdr");
  EXPECT_EQ(inUseText("new.hdr"), "new.hdr is in use by another program");
}

TEST(Lock, AHoldKeepsItsDescriptorAboveTheStoreFiles) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("t.dt", 20, 6, 0), 0);
  // The descriptor limit of the process: a hold goes to 512 and above, to
  // 256 and above under a lower limit, and fails (not as a file in use)
  // where neither is allowed; the file table's own lock is then the lock.
  const struct {
    rlim_t limit;
    LockResult held;
    int lowest;
  } cases[] = {{1024, LockResult::ok, kHeldFdBase}, {300, LockResult::ok, kHeldFdBase / 2}, {200, LockResult::failed, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(inChild([&c] {
                rlimit r{};
                if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_max < c.limit) return 0;  // cannot be tried
                r.rlim_cur = c.limit;
                if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return 1;
                if (holdFile("t.dt", LockKind::exclusive) != c.held) return 2;
                const int16_t s = lioOpen("t.dt");
                if (s < 0 || lioHeaderOf(s)->descriptor >= 64) return 3;  // the store file's number is low
                if (lockSeen("t.dt", false) != F_WRLCK) return 4;
                if (c.held == LockResult::ok) {
                  // The held descriptor is the lowest free one from its base up.
                  const int probe = ::fcntl(0, F_DUPFD, c.lowest);
                  if (probe != c.lowest + 1) return 5;
                }
                return 0;
              }),
              0)
        << c.limit;
  }
}
