// The timeform program, run end to end, and its routine called directly.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dates/dates.h"
#include "dates_test_util.h"

using dates_test::civilOfDay;
using dates_test::dayOfCivil;

namespace {

struct RunResult {
  // The exit status, or -1 when the program did not end by exiting.
  int code;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Wraps an argument in single quotes for the shell. A quote inside closes the text, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument becomes '' and so
// still reaches the program, which the test of relative dates needs.
std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = quoted(program);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += quoted(a);
  }
  // Tests may run at the same time in the same directory.
  const std::string id = std::to_string(getpid());
  // The process number keeps the names apart; they hold no character special to the shell, so they
  // need no quoting.
  const std::string out = "timeform_test." + id + ".out", err = "timeform_test." + id + ".err";
  cmd += " >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  RunResult r;
  // std::system answers a wait status, not the exit code itself, so the code has to be taken out
  // of it.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

RunResult timeform(const std::vector<std::string>& args) { return run(TIMEFORM_PATH, args); }

// "%W, %d %N %cc%yy" of a day, worked out with the test's own calendar.
std::string longDate(int day) {
  static const char* const weekdays[] = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY",
                                         "FRIDAY", "SATURDAY", "SUNDAY"};
  static const char* const months[] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",
                                       "MAY",     "JUNE",     "JULY",      "AUGUST",
                                       "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  // The weekday counts from 0 for Monday and the month from 1, so only the month is corrected. Day
  // 32780 gives "SATURDAY, 30 SEPTEMBER 1989".
  const auto c = civilOfDay(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %d", weekdays[c.weekday], c.day, months[c.month - 1],
                c.year);
  return buf;
}

int localToday() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return dayOfCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The usage text shows the example format applied to today, so it is kept in two parts with the
// date to go between them; the trailing blanks indent that date.
const char kUsageHead[] =
    "usage: timeform <time> [<format>]\n"
    "format: HH=hour MM=min SS=sec mm=mon dd=day yy=year\n"
    "        nn=month name ww=weekday name cc=century\n"
    "        NN=MONTH NAME WW=WEEKDAY NAME\n"
    "example:%W, %d %N %cc%yy\n"
    "        ";
const char kUsageTail[] = "\nall args after the first comprise the format\n";

}  // namespace

// Arguments after the first are joined with a blank, so "%dd" and "%n3" as two arguments print the
// same as "%dd %n3" as one. Without a format the long form in capitals is used. "%d" writes the
// day as 1, "%dd" as 01, and "%n3" keeps three letters of the month.
TEST(TimeformProgram, DatesThroughTemplates) {
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"19890901+1m-1"}, "SATURDAY, 30 SEPTEMBER 1989\n"},
      {{"19890901+1m-1", "%dd", "%n3"}, "30 Sep\n"},
      {{"19890901+1m-1", "%dd %n3"}, "30 Sep\n"},
      {{"1/sep/89", "%d", "%n", "%cc%yy"}, "1 September 1989\n"},
      {{"29feb88+1y", "%w", "%dd.%mm.%cc%yy"}, "Wednesday 01.03.1989\n"},
      {{"31dec2078", "%c%yy"}, "2078\n"},
      {{"19890901", "%"}, "\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = timeform(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(TimeformProgram, RelativeToToday) {
  for (const char* text : {"", ".", "+1", "-1w"}) {
    // The day is read before and after the run, and either answer is accepted, because midnight
    // may pass in between.
    const int before = localToday();
    const RunResult r = timeform({text});
    const int after = localToday();
    const int step = std::string(text) == "+1" ? 1 : std::string(text) == "-1w" ? -7 : 0;
    EXPECT_EQ(r.code, 0) << text;
    EXPECT_TRUE(r.out == longDate(before + step) + "\n" || r.out == longDate(after + step) + "\n")
        << text << ": " << r.out;
  }
}

// The message goes to standard output, not standard error, so a script has to go by the exit code
// 1 to tell it from a date. The template is not applied.
TEST(TimeformProgram, BadDate) {
  for (const char* text : {"31jan89+1m", "123456789", "abc", "+", "1september1989"}) {
    const RunResult r = timeform({text, "%dd"});
    EXPECT_EQ(r.code, 1) << text;
    EXPECT_EQ(r.out, "BAD DATE\n") << text;
    EXPECT_EQ(r.err, "") << text;
  }
}

TEST(TimeformProgram, UsageWithoutArguments) {
  const int before = localToday();
  const RunResult r = timeform({});
  const int after = localToday();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string head = kUsageHead, tail = kUsageTail;
  EXPECT_TRUE(r.err == head + longDate(before) + tail || r.err == head + longDate(after) + tail)
      << r.err;
}

TEST(TimeformProgram, CallsItselfTimeformUnderAnyName) {
  const std::string link = "otherprog" + std::to_string(getpid());
  // Removes a link left by an earlier run with the same process number; symlink fails if the name
  // exists.
  unlink(link.c_str());
  ASSERT_EQ(symlink(TIMEFORM_PATH, link.c_str()), 0);
  // The "./" makes the shell take the link in this directory instead of searching the path.
  const RunResult r = run("./" + link, {});
  // Removed before the checks.
  unlink(link.c_str());
  EXPECT_EQ(r.code, 1);
  // Searching backwards from position 0 can only match at the very start, so this tests the
  // beginning of the text.
  EXPECT_EQ(r.err.rfind("usage: timeform <time> [<format>]\n", 0), 0u) << r.err;
}

TEST(TimeformRoutine, NamesItselfAndAnswersTheExitCode) {
  char prog[] = "whatever";
  // Writable arrays, because the routine blanks the slashes in the argument itself.
  char date[] = "1/sep/89";
  char tmpl[] = "%dd";
  char* argv[] = {prog, date, tmpl, nullptr};
  testing::internal::CaptureStdout();
  const int code = dates::timeform(3, argv);
  // Capturing has to end before the checks, or their messages would be captured too.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "01\n");
  EXPECT_STREQ(argv[0], "timeform");
  EXPECT_STREQ(date, "1 sep 89");  // parsing blanks the slashes
}
