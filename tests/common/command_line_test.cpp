// The command-line conventions of every program: --help and --version, a
// wrong option named in the error; the programs whose usage texts and exit
// codes are fixed answer only a lone --help or --version and otherwise work
// as before.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using testsupport::ScratchDir;

using programrun::Output;
using programrun::run;
using programrun::slurp;

struct Program {
  const char* name;
  const char* path;
  bool ours;  // false: usage text and exit codes fixed, only a lone --help or --version
};

const Program kPrograms[] = {
    {"mig1", MIG1_PATH, false},       {"mig2", MIG2_PATH, false},
    {"mig3", MIG3_PATH, false},       {"mig4", MIG4_PATH, false},
    {"dbmend", DBMEND_PATH, false},   {"timeform", TIMEFORM_PATH, false},
    {"dbcheck", DBCHECK_PATH, true},  {"mkolddb", MKOLDDB_PATH, true},
    {"migsum", MIGSUM_PATH, true},    {"dbconvert", DBCONVERT_PATH, true},
    {"dbrescue", DBRESCUE_PATH, true},
#ifdef DBEXPORT_PATH  // dbexport is built only where libsqlite3 is found
    {"dbexport", DBEXPORT_PATH, true},
#endif
#ifdef DBIMPORT_PATH  // built where dbexport is
    {"dbimport", DBIMPORT_PATH, true},
#endif
};

const char* pathOf(const std::string& name) {
  for (const Program& p : kPrograms)
    if (name == p.name) return p.path;
  ADD_FAILURE() << "no program " << name;
  return "/nonexistent";
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

}  // namespace

TEST(CommandLine, VersionOfEveryProgram) {
  ScratchDir dir;
  for (const Program& p : kPrograms) {
    const Output o = run(p.path, {"--version"});
    EXPECT_EQ(o.code, 0) << p.name;
    EXPECT_EQ(o.out, std::string(p.name) + " (contactdb) " CONTACTDB_EXPECTED_VERSION "\n");
    EXPECT_EQ(o.err, "") << p.name;
  }
}

TEST(CommandLine, HelpOfEveryProgram) {
  ScratchDir dir;
  // The whole usage text on standard output where it is fixed; the start of
  // it where it goes on (timeform shows the present moment, our programs
  // list their options).
  const struct {
    const char* name;
    const char* arg;
    const char* text;
    bool whole;
  } cases[] = {
      {"mig1", "--help", "Usage: mig1 <database>\n\n", true},
      {"mig2", "--help", "Usage: mig2 <database>\n\n", true},
      {"mig3", "--help", "Usage: mig3 <database>\n\n", true},
      {"mig4", "--help", "Usage: mig4 <database>\n\n", true},
      {"dbmend", "--help", "Usage: dbmend <database>\nExample: DBMEND CONTACT\n", true},
      {"timeform", "--help",
       "usage: timeform <time> [<format>]\n"
       "format: HH=hour MM=min SS=sec mm=mon dd=day yy=year\n"
       "        nn=month name ww=weekday name cc=century\n"
       "        NN=MONTH NAME WW=WEEKDAY NAME\n"
       "example:%W, %d %N %cc%yy\n        ",
       false},
      {"dbcheck", "--help", "Usage: dbcheck [-q] <database>\n", false},
      {"dbcheck", "-h", "Usage: dbcheck [-q] <database>\n", false},
      {"mkolddb", "--help", "Usage: mkolddb NAME [--seed S]", false},
      {"mkolddb", "-h", "Usage: mkolddb NAME [--seed S]", false},
      {"migsum", "--help", "Usage: migsum <database>\n", false},
      {"migsum", "-h", "Usage: migsum <database>\n", false},
      {"dbconvert", "--help", "Usage: dbconvert ", false},
      {"dbconvert", "-h", "Usage: dbconvert ", false},
      {"dbrescue", "--help", "Usage: dbrescue ", false},
      {"dbrescue", "-h", "Usage: dbrescue ", false},
#ifdef DBEXPORT_PATH
      {"dbexport", "--help", "Usage: dbexport ", false},
      {"dbexport", "-h", "Usage: dbexport ", false},
#endif
#ifdef DBIMPORT_PATH
      {"dbimport", "--help", "Usage: dbimport ", false},
      {"dbimport", "-h", "Usage: dbimport ", false},
#endif
  };
  for (const auto& c : cases) {
    const Output o = run(pathOf(c.name), {c.arg});
    SCOPED_TRACE(std::string(c.name) + " " + c.arg);
    EXPECT_EQ(o.code, 0);
    if (c.whole) EXPECT_EQ(o.out, c.text);
    else EXPECT_TRUE(startsWith(o.out, c.text)) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, TimeformHelpEndsWithTheFormatLine) {
  ScratchDir dir;
  const Output o = run(TIMEFORM_PATH, {"--help"});
  const std::string tail = "all args after the first comprise the format\n";
  ASSERT_GE(o.out.size(), tail.size());
  EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
}

TEST(CommandLine, OurProgramsNameTheWrongOption) {
  ScratchDir dir;
  for (const Program& p : kPrograms) {
    if (!p.ours) continue;
    const std::string name = p.name;
    for (const char* option : {"--bogus", "-x", "--help=1", "--versions"}) {
      const Output o = run(p.path, {"DB", option});
      SCOPED_TRACE(std::string(name) + " " + option);
      EXPECT_EQ(o.code, 2);
      EXPECT_EQ(o.err, std::string(name) + ": unknown option '" + option + "'\nTry '" + name + " --help'.\n");
      EXPECT_EQ(o.out, "");
    }
  }
}

// Anything but a lone --help or --version goes to the program as it always
// went: the usage text on standard error with the program's own exit code,
// or a database (or date) of that name.
TEST(CommandLine, FixedProgramsAnswerOnlyALoneOption) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"mig1", {}, 1, "", "Usage: mig1 <database>\n\n"},
      {"mig1", {"--help", "X"}, 1, "", "Usage: mig1 <database>\n\n"},
      {"mig2", {"--version", "X"}, 1, "", "Usage: mig2 <database>\n\n"},
      {"mig3", {"--help", "--help"}, 1, "", "Usage: mig3 <database>\n\n"},
      {"mig4", {}, 1, "", "Usage: mig4 <database>\n\n"},
      {"dbmend", {}, 0, "", "Usage: dbmend <database>\nExample: DBMEND CONTACT\n"},
      {"dbmend", {"--help", "--version"}, 0, "", "Usage: dbmend <database>\nExample: DBMEND CONTACT\n"},
      {"timeform", {"--help", "%dd"}, 1, "BAD DATE\n", ""},
      {"timeform", {"-h"}, 1, "BAD DATE\n", ""},
  };
  for (const auto& c : cases) {
    const Output o = run(pathOf(c.name), c.args);
    SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.args.size()) + " arguments");
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

namespace {

// Runs a program with its standard output on a device that takes no bytes
// (standard error captured), or with its standard error there.
Output runOnFull(const char* program, const std::vector<std::string>& args, bool errorsToo = false) {
  std::string cmd = programrun::commandLine(program, args);
  cmd += errorsToo ? " >/dev/null 2>/dev/full </dev/null" : " >/dev/full 2>run.err </dev/null";
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, "", errorsToo ? "" : slurp("run.err")};
}

// The failure exit of each program.
int failureCodeOf(const std::string& name) {
  if (name == "dbmend") return 255;
  if (name == "dbcheck") return 2;
  return 1;
}

}  // namespace

// A report that cannot be written fails the run, with the reason on
// standard error: first the version line of every program, then the real
// reports of the programs that write them to standard output.
TEST(CommandLine, AReportThatCannotBeWrittenFailsTheRun) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  for (const Program& p : kPrograms) {
    const Output o = runOnFull(p.path, {"--version"});
    EXPECT_EQ(o.code, failureCodeOf(p.name)) << p.name;
    EXPECT_EQ(o.err, std::string(p.name) + ": write error: No space left on device\n") << p.name;
  }
  // Standard error lost: only the exit tells. dbmend's usage and extension
  // messages end with 0 where they are read.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"X.DT"}}) {
    EXPECT_EQ(run(pathOf("dbmend"), args).code, 0);
    EXPECT_EQ(runOnFull(pathOf("dbmend"), args, true).code, 255);
  }
  ASSERT_EQ(run(pathOf("mkolddb"), {"OLD", "--contacts", "20"}).code, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } reports[] = {
      {"dbcheck", {"OLD"}},
      {"dbmend", {"OLD"}},
      {"dbrescue", {"OLD", "--out", "NEW"}},
#ifdef DBEXPORT_PATH
      {"dbexport", {"OLD"}},
#endif
      {"dbconvert", {"OLD"}},
      {"migsum", {"OLD"}},  // over the conversion dbconvert left
      {"timeform", {"19890616", "%dd"}},
      {"mkolddb", {"OTHER"}},
  };
  for (const auto& r : reports) {
    const Output o = runOnFull(pathOf(r.name), r.args);
    EXPECT_EQ(o.code, failureCodeOf(r.name)) << r.name;
    const std::string tail = std::string(r.name) + ": write error";
    EXPECT_NE(o.err.find(tail), std::string::npos) << r.name << ": " << o.err;
  }
}
