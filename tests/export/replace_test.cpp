// dbexport_replace_test.cpp — an export replaces the previous one whole or
// not at all: a failure at each step of putting the files in place leaves
// the previous set, a signal at each step the whole new set, never a mix;
// and a final name that is a directory is refused before anything is
// replaced.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_support.h"
#include "export/write.h"

namespace {

using namespace dbexport_test;
namespace fs = std::filesystem;

const std::string kDb = "SAMPLE";

using Set = std::map<std::string, Bytes>;

// Every entry of a directory: a file's bytes, a folder as "/".
Set contentsOf(const std::string& dir) {
  Set all;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    all[name] = e.is_directory() ? Bytes{'/'} : testsupport::readFile(e.path().string());
  }
  return all;
}

void fillDir(const std::string& dir, const Set& files) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  for (const auto& [name, bytes] : files) testsupport::writeFile(dir + "/" + name, bytes);
}

int stepToFail = 0;
bool failStep(int step) { return step == stepToFail; }
void failAtStep() { dbexport::setPlaceHook(failStep); }

int signalStep = 0;
int signalToSend = 0;
bool signalAtStep(int step) {
  if (step == signalStep) ::raise(signalToSend);
  return false;
}
void signalAtTheStep() { dbexport::setPlaceHook(signalAtStep); }

class ExportReplace : public ::testing::Test {
 protected:
  testsupport::ScratchDir scratch;
  void SetUp() override { makeCurrentDatabase(kDb); }

  // The files an export into an empty folder makes.
  Set freshExport(const char* format) {
    fs::create_directory("fresh");
    const Result r = runExport({kDb, "--format", format, "--out", "fresh"});
    EXPECT_EQ(r.code, 0) << r.err;
    Set s = contentsOf("fresh");
    fs::remove_all("fresh");
    return s;
  }

  // Previous exports: every table (other bytes), only the contacts, and
  // every table beside a file that is no output.
  std::vector<Set> previousSets(const Set& fresh) {
    Set all, some;
    for (const auto& [name, bytes] : fresh) {
      const std::string text = "previous " + name + "\n";
      all[name] = Bytes(text.begin(), text.end());
      if (name.find("-contacts.") != std::string::npos) some[name] = all[name];
    }
    Set beside = all;
    beside["notes.txt"] = {'k', 'e', 'e', 'p'};
    return {all, some, beside};
  }
};

TEST_F(ExportReplace, AFailureAtEachStepLeavesThePreviousSetOrTheWholeNewOne) {
  for (const char* format : {"csv", "jsonl"}) {
    const Set fresh = freshExport(format);
    ASSERT_EQ(fresh.size(), 5u) << format;
    for (const Set& previous : previousSets(fresh)) {
      // The steps: a second name for each previous output, a sync, the five
      // renames and a sync; after them the new set is whole, and the second
      // names are removed, then a last sync.
      const int kept = int(previous.size() - previous.count("notes.txt"));
      const int whole = kept + 1 + 5 + 1;
      Set installed = fresh;
      for (const auto& [name, bytes] : previous)
        if (!fresh.count(name)) installed[name] = bytes;
      int steps = 0;
      for (int k = 1; k < 100; ++k) {
        const std::string what = std::string(format) + ", " + std::to_string(previous.size()) +
                                 " files before, step " + std::to_string(k) + " fails";
        fillDir("out", previous);
        stepToFail = k;
        const Result r = runExport({kDb, "--format", format, "--out", "out"}, 0, true, nullptr, failAtStep);
        if (r.code == 0) {
          EXPECT_TRUE(contentsOf("out") == installed) << what;
          break;
        }
        ++steps;
        EXPECT_EQ(r.code, 1) << what;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << what << "\n" << r.err;
        const Set now = contentsOf("out");
        if (k <= whole) {
          EXPECT_TRUE(now == previous) << what;
        } else if (k < whole + kept + 1) {
          // One second name could not go: it is named, the new set is whole.
          Set want = installed;
          for (const auto& [name, bytes] : now)
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".prev") == 0) want[name] = bytes;
          EXPECT_EQ(now.size(), installed.size() + 1) << what;
          EXPECT_TRUE(now == want) << what;
          EXPECT_NE(r.err.find(".prev: Input/output error (the export is complete"), std::string::npos) << r.err;
        } else {
          EXPECT_TRUE(now == installed) << what;
        }
      }
      EXPECT_EQ(steps, whole + kept + 1) << format;
    }
  }
}

TEST_F(ExportReplace, ASignalAtEachStepWaitsForTheWholeNewSet) {
  const Set fresh = freshExport("csv");
  const Set previous = previousSets(fresh)[0];
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (int k = 1;; ++k) {
      const std::string what = "signal " + std::to_string(sig) + " at step " + std::to_string(k);
      fillDir("out", previous);
      signalStep = k;
      signalToSend = sig;
      const Result r = runExport({kDb, "--out", "out"}, 0, true, nullptr, signalAtTheStep);
      if (r.code == 0) {
        EXPECT_GT(k, 10) << what;
        break;
      }
      EXPECT_EQ(r.code, 128 + sig) << what << "\n" << r.err;
      EXPECT_TRUE(contentsOf("out") == fresh) << what;
    }
  }
}

TEST_F(ExportReplace, AFinalNameThatIsADirectoryIsRefusedBeforeAnythingIsReplaced) {
  const struct {
    std::vector<std::string> args;
    const char* folder;
    const char* err;
  } cases[] = {
      {{kDb, "--out", "out"}, "out/SAMPLE-notes.csv", "dbexport: out/SAMPLE-notes.csv: is a directory\n"},
      {{kDb, "--format", "jsonl", "--out", "out"}, "out/SAMPLE-reminders.jsonl",
       "dbexport: out/SAMPLE-reminders.jsonl: is a directory\n"},
      {{kDb, "--format", "sqlite", "--out", "out"}, "out/SAMPLE.sqlite", "dbexport: out/SAMPLE.sqlite: is a directory\n"},
  };
  for (const auto& c : cases) {
    fillDir("out", {{"SAMPLE-contacts.csv", {'o', 'l', 'd'}}, {"SAMPLE-contacts.jsonl", {'o', 'l', 'd'}}});
    fs::create_directory(c.folder);
    const Set before = contentsOf("out");
    const Result r = runExport(c.args);
    EXPECT_EQ(r.code, 1) << c.folder;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(contentsOf("out") == before) << c.folder;
  }
}

}  // namespace
