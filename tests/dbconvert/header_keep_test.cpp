// The files a conversion only reads: one that cannot be read is named with
// its cause, and one that another program holds is named as in use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"
#include "dbconvert/header_keep.h"

namespace {

using testsupport::HeldLock;
using testsupport::ScratchDir;

// The message keepFiles (or, after the files were kept, restoreFiles)
// gives for OLD.dt once `spoil` has made it unreadable; empty when it
// reads the file.
std::string messageFor(bool afterKeep, void (*spoil)()) {
  std::vector<dbconvert::KeptFile> kept;
  if (afterKeep && !dbconvert::keepFiles({"OLD.dt"}, dbconvert::Compare::everyByte, kept)) return "keep failed";
  spoil();
  ::testing::internal::CaptureStderr();
  bool ok = afterKeep ? dbconvert::restoreFiles(kept)
                      : dbconvert::keepFiles({"OLD.dt"}, dbconvert::Compare::everyByte, kept);
  const std::string err = ::testing::internal::GetCapturedStderr();
  return ok ? "" : err;
}

}  // namespace

TEST(HeaderKeep, AFileThatCannotBeReadIsNamedWithItsCause) {
  static HeldLock* held = nullptr;
  const struct {
    const char* what;
    void (*spoil)();
    const char* message;
  } cases[] = {
      {"held by another program", [] { held = new HeldLock("OLD.dt", true); },
       "dbconvert: OLD.dt is in use by another program\n"},
      {"a pipe", [] { std::remove("OLD.dt"); ::mkfifo("OLD.dt", 0600); },
       "dbconvert: cannot read OLD.dt: not a regular file\n"},
      {"gone", [] { std::remove("OLD.dt"); }, "dbconvert: cannot read OLD.dt: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    for (bool afterKeep : {false, true}) {
      ScratchDir dir;
      ASSERT_EQ(programrun::run(MKOLDDB_PATH, {"OLD", "--contacts", "5", "--notes", "5", "--logs", "5"}).code, 0);
      EXPECT_EQ(messageFor(afterKeep, c.spoil), c.message) << c.what << (afterKeep ? " (put back)" : " (kept)");
      if (held != nullptr) {
        EXPECT_TRUE(held->locked()) << c.what;
        delete held;
        held = nullptr;
      }
    }
  }
}
