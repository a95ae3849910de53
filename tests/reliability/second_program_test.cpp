// Two programs on one database: while one changes it (or reads it), the
// other is refused at once with the name of the file in use, and every file
// stays as the first one leaves it. The first program is stood in for by
// this test holding the lock it would hold (an exclusive lock on a file a
// program changes, a shared one on a file it reads), so that nothing
// depends on timing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::HeldLock;
using testsupport::ScratchDir;

using programrun::Output;

// A program that waited for a lock or on a pipe would hang: ended after a
// minute (exit code 124).
Output run(const char* program, const std::vector<std::string>& args) {
  Output o = programrun::run(program, args, 60);
  fs::remove("run.out");
  fs::remove("run.err");
  return o;
}

// Every file of the folder and its bytes.
std::map<std::string, std::vector<uint8_t>> snapshot() {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::directory_iterator("."))
    if (e.is_regular_file()) files[e.path().filename().string()] = testsupport::readFile(e.path().string());
  return files;
}

// A database of the previous generation, OLD; with `converted`, the stages
// mig1 and mig2 have run on it too.
void makeDatabase(bool converted) {
  ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--contacts", "30", "--notes", "40", "--logs", "40"}).code, 0);
  if (!converted) return;
  ASSERT_EQ(run(MIG1_PATH, {"OLD"}).code, 0);
  ASSERT_EQ(run(MIG2_PATH, {"OLD"}).code, 0);
}

}  // namespace

TEST(Locks, TheSecondProgramIsRefusedAndNothingChanges) {
  struct Case {
    const char* first;     // what the first program is doing
    const char* held;      // the file it holds
    bool exclusive;        // held for a change (else for reading)
    bool converted;        // mig1 and mig2 have run
    const char* program;
    std::vector<std::string> args;
    int code;
    const char* out;       // standard output, exactly (null: not looked at)
    const char* errTail;   // the end of standard error
  } cases[] = {
      {"dbmend mends", "OLD.dt", true, false, DBMEND_PATH, {"OLD"}, 255,
       "OLD.dt is in use by another program\nNo file was changed.\n", "working on main data file ... "},
      // Both data files are taken before the first write to either.
      {"dbmend mends the notes", "OLD.not", true, false, DBMEND_PATH, {"OLD"}, 255,
       "OLD.not is in use by another program\nNo file was changed.\n", "working on main data file ... "},
      {"dbexport or dbcheck reads", "OLD.dt", false, false, DBMEND_PATH, {"OLD"}, 255,
       "OLD.dt is in use by another program\nNo file was changed.\n", "working on main data file ... "},
      {"dbmend mends", "OLD.dt", true, false, DBCHECK_PATH, {"OLD"}, 2, "",
       "dbcheck: OLD.dt is in use by another program\n"},
      {"dbmend rebuilds an index", "OLD.nt0", true, false, DBCHECK_PATH, {"OLD"}, 2, "",
       "dbcheck: OLD.nt0 is in use by another program\n"},
#ifdef DBEXPORT_PATH
      {"dbmend mends", "OLD.dt", true, false, DBEXPORT_PATH, {"OLD"}, 1, "",
       "dbexport: OLD.dt is in use by another program\n"},
#endif
      {"dbmend mends", "OLD.dt", true, false, DBRESCUE_PATH, {"OLD", "--out", "NEW"}, 1, "",
       "dbrescue: OLD.dt is in use by another program\n"},
      {"dbmend mends", "OLD.dt", true, false, MIG1_PATH, {"OLD"}, 1, "",
       "OLD.dt is in use by another program\n"},
      {"dbmend mends", "OLD.dt", true, true, MIG2_PATH, {"OLD"}, 1, "",
       "OLD.dt is in use by another program\n"},
      {"mig2 fills the new contacts", "{x}{x}xx.dt", true, true, MIG3_PATH, {"OLD"}, 1, nullptr,
       "{x}{x}xx.dt is in use by another program\n"},
      {"dbmend mends", "OLD.not", true, true, MIG3_PATH, {"OLD"}, 1, nullptr,
       "OLD.not is in use by another program\n"},
      {"dbcheck reads the new contacts", "{x}{x}xx.dt", false, true, MIG4_PATH, {"OLD"}, 1, nullptr,
       "{x}{x}xx.dt is in use by another program\n"},
      {"dbmend mends", "OLD.dt", true, true, MIGSUM_PATH, {"OLD"}, 1, "",
       "migsum: OLD.dt is in use by another program\n"},
      {"dbmend mends", "OLD.dt", true, false, DBCONVERT_PATH, {"OLD"}, 1, "",
       "dbconvert: OLD.dt is in use by another program\ndbconvert: nothing was written; OLD is unchanged.\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    makeDatabase(c.converted);
    const auto before = snapshot();
    HeldLock first(c.held, c.exclusive);
    ASSERT_TRUE(first.locked()) << c.held;
    const Output o = run(c.program, c.args);
    const std::string what = std::string(c.program) + " while " + c.first;
    EXPECT_EQ(o.code, c.code) << what << "\n" << o.out << o.err;
    if (c.out != nullptr) {
      EXPECT_EQ(o.out, c.out) << what;
    }
    const std::string tail = c.errTail;
    EXPECT_TRUE(o.err.size() >= tail.size() && o.err.compare(o.err.size() - tail.size(), tail.size(), tail) == 0)
        << what << ": " << o.err;
    EXPECT_TRUE(snapshot() == before) << what;
  }
}

TEST(Locks, DbmendWorkersAreNotRefusedByTheirParentsLocks) {
  // Big enough for the notes table to be mended side by side and the six
  // indexes built by workers; each worker opens files anew.
  ScratchDir dir;
  ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--contacts", "5000", "--notes", "5000", "--logs", "10"}).code, 0);
  for (const char* workers : {"1", "4"}) {
    ASSERT_EQ(::setenv("DBMEND_WORKERS", workers, 1), 0);
    const Output o = run(DBMEND_PATH, {"OLD"});
    EXPECT_EQ(o.code, 0) << workers << "\n" << o.out << o.err;
    EXPECT_EQ(o.out.find("in use by another program"), std::string::npos) << workers;
    EXPECT_EQ(run(DBCHECK_PATH, {"-q", "OLD"}).code, 0) << workers;
  }
  ::unsetenv("DBMEND_WORKERS");
}

namespace {

enum class Plant { linkToFile, danglingLink, linkToFolder, pipe };

const char* nameOf(Plant p) {
  switch (p) {
    case Plant::linkToFile: return "a link to a file";
    case Plant::danglingLink: return "a dangling link";
    case Plant::linkToFolder: return "a link to a folder";
    case Plant::pipe: return "a pipe";
  }
  return "";
}

// Puts `p` under `name`, in place of any file there; what links point to
// lies in the folder "away".
void plant(Plant p, const std::string& name) {
  fs::remove(name);
  switch (p) {
    case Plant::linkToFile: fs::create_symlink("away/target", name); break;
    case Plant::danglingLink: fs::create_symlink("away/none", name); break;
    case Plant::linkToFolder: fs::create_directory_symlink("away", name); break;
    case Plant::pipe: ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); break;
  }
}

}  // namespace

TEST(Locks, LinksAndPipesAtTheNamesProgramsOpenOrMake) {
  const Plant all[] = {Plant::linkToFile, Plant::danglingLink, Plant::linkToFolder, Plant::pipe};
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* name;   // where the link or pipe is put
    int stage;          // stages run first: 0 none, 1 mig1, 2 mig1 and mig2
    int code;           // the exit code, -1: any failure
    bool danglingIsMissing = false;  // a dangling link reads as no file (its own exit code)
  } cases[] = {
      // dbmend removes an index name, whatever it is, and makes the file anew.
      {DBMEND_PATH, {"OLD"}, "OLD.nx1", 0, 0},
      {DBMEND_PATH, {"OLD"}, "OLD.nt0", 0, 0},
      // A data file that is not a regular file of the folder is refused.
      {DBMEND_PATH, {"OLD"}, "OLD.dt", 0, 255, true},
      {DBMEND_PATH, {"OLD"}, "OLD.not", 0, 255, true},
      {MIG1_PATH, {"OLD"}, "OLD.hdr", 0, 1},
      {MIG1_PATH, {"OLD"}, "{x}{x}xx.dt", 0, 1},
      {MIG1_PATH, {"OLD"}, "{x}{x}xx.nx3", 0, 1},
      {MIG2_PATH, {"OLD"}, "{x}{x}xx.xxx", 1, 1},
      {MIG2_PATH, {"OLD"}, "{x}{x}xx.rem", 1, 1},
      {MIG3_PATH, {"OLD"}, "{x}{x}xx.xxx", 2, 1},
      {MIG3_PATH, {"OLD"}, "{x}{x}xx.nt0", 2, 1},
      {MIGSUM_PATH, {"OLD"}, "{x}{x}xx.xxx", 2, -1},
      {DBCHECK_PATH, {"OLD"}, "OLD.dt", 0, -1, true},
      {DBRESCUE_PATH, {"OLD", "--out", "NEW"}, "OLD.dt", 0, -1, true},
      {DBRESCUE_PATH, {"OLD", "--out", "NEW"}, "NEW.partial", 0, 1},
      {DBCONVERT_PATH, {"OLD"}, "OLD.hdr", 0, -1},
#ifdef DBEXPORT_PATH
      {DBEXPORT_PATH, {"OLD"}, "OLD.not", 0, -1, true},
#endif
  };
  for (const Case& c : cases) {
    for (Plant p : all) {
      // A reader may follow a link to a regular file; the cases of reading
      // alone are put to the other three.
      const std::string name = c.name;
      const bool readOnly = name == "OLD.hdr" || c.program == std::string(DBCHECK_PATH) ||
                            c.program == std::string(DBRESCUE_PATH) || c.program == std::string(MIGSUM_PATH)
#ifdef DBEXPORT_PATH
                            || c.program == std::string(DBEXPORT_PATH)
#endif
          ;
      if (readOnly && name != "NEW.partial" && p == Plant::linkToFile) continue;
      ScratchDir dir;
      fs::create_directory("away");
      testsupport::writeFile("away/target", std::vector<uint8_t>(300, 0x5A));
      ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--contacts", "20", "--notes", "20", "--logs", "20"}).code, 0);
      if (c.stage >= 1) {
        ASSERT_EQ(run(MIG1_PATH, {"OLD"}).code, 0);
      }
      if (c.stage >= 2) {
        ASSERT_EQ(run(MIG2_PATH, {"OLD"}).code, 0);
      }
      plant(p, c.name);
      const Output o = run(c.program, c.args);
      const std::string what = std::string(c.program) + " with " + nameOf(p) + " at " + c.name;
      EXPECT_NE(o.code, 124) << what << ": it waited";
      if (p == Plant::danglingLink && c.danglingIsMissing) {
        // as without the file
      } else if (c.code >= 0) {
        EXPECT_EQ(o.code, c.code) << what << "\n" << o.out << o.err;
      } else {
        EXPECT_NE(o.code, 0) << what;
      }
      EXPECT_EQ(testsupport::readFile("away/target"), std::vector<uint8_t>(300, 0x5A)) << what;
      EXPECT_FALSE(fs::exists("away/none")) << what;
      size_t inAway = 0;
      for (const auto& e : fs::directory_iterator("away")) inAway += e.path().filename() == "target" ? 0 : 1;
      EXPECT_EQ(inAway, 0u) << what;
      if (c.code == 0) {  // the name now holds a regular file, rebuilt
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.name))) << what;
        EXPECT_EQ(run(DBCHECK_PATH, {"-q", "OLD"}).code, 0) << what;
      }
    }
  }
}
