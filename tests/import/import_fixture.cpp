// import_fixture.cpp — databases, exports and runs for the importer's tests.
#include "tests/import/import_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "import/dbimport.h"
#include "isam/bt.h"
#include "tests/reliability/harness.h"

namespace import_test {

namespace fs = std::filesystem;

namespace {

// Bytes before the first record slot of a data file. bodyOf drops the same number from the files
// it reads.
constexpr int kHeader = 198;
// A slot that begins with these five bytes is deleted and is skipped by recordsOf.
const uint8_t kMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};

// Little-endian and unsigned: the bytes 34 12 give 0x1234.
int get16(const uint8_t* p) { return p[0] | p[1] << 8; }

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// line ends as they are, which the checks for "\r\n" rely on.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Runs the importer's main function in a child process, so that a crash or an exit ends the child
// and not the test program.
Result runImport(const std::vector<std::string>& args) {
  const reliability::Outcome o = reliability::runChild(reliability::Plan{}, [&] {
    std::vector<const char*> argv{"dbimport"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The closing null pointer is not part of the argument count: three arguments make a vector of
    // five entries and a count of 4.
    argv.push_back(nullptr);
    return dbimport::dbimportMain(int(argv.size() - 1), argv.data());
  });
  // A death by signal is mapped to 128 plus its number, as shells do; signal 11 gives 139, which
  // cannot be mistaken for the exit codes 1 or 3.
  return {o.exited ? o.exitCode : 128 + o.signal, o.out, o.err};
}

// Returns the exit code, or -1 when the command could not be started or did not exit normally. The
// redirection is added at the end of the text, so in a list joined by && it applies to the last
// command.
int runProgram(const std::string& command, std::string* out) {
  std::string text;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void makeConverted(const std::string& name, int contacts, int seed) {
  std::string out;
  ASSERT_EQ(runProgram(std::string(MKOLDDB_PATH) + " OLDGEN --seed " + std::to_string(seed) + " --contacts " +
                           std::to_string(contacts),
                       &out),
            0)
      << out;
  ASSERT_EQ(runProgram(std::string(DBCONVERT_PATH) + " -q OLDGEN", &out), 0) << out;
  // filesHere returns a finished list, so removing and renaming do not disturb the loop.
  for (const std::string& f : filesHere()) {
    if (f.rfind("OLDGEN.", 0) == 0) fs::remove(f);
    if (f.rfind("{x}{x}xx.", 0) != 0) continue;
    // The stem is eight characters long, so the rest starts with the dot and can be appended to
    // the new name.
    const std::string ext = f.substr(8);
    if (ext == ".xxx")
      fs::remove(f);
    else
      fs::rename(f, name + ext);
  }
}

void exportTo(const std::string& name, const std::string& format, const std::string& out) {
  fs::create_directories(out);
  // SQLite output is a single file, so its path is built here; other formats are given the folder.
  const std::string target = format == "sqlite" ? out + "/" + name + ".sqlite" : out;
  std::string text;
  ASSERT_EQ(runProgram(std::string(DBEXPORT_PATH) + " " + name + " --format " + format + " --out " + target, &text),
            0)
      << text;
}

void makeExported(const std::string& format, int contacts, int seed) {
  makeConverted("SRC", contacts, seed);
  // A failed ASSERT in makeConverted returns from that function alone; without this check the
  // export would run on a database that is not there.
  if (::testing::Test::HasFatalFailure()) return;
  exportTo("SRC", format, "exp");
}

std::vector<Bytes> recordsOf(const std::string& dataFile) {
  const std::string b = slurp(dataFile);
  std::vector<Bytes> recs;
  if (b.size() < size_t(kHeader)) return recs;
  const int size = get16(reinterpret_cast<const uint8_t*>(b.data()));
  // Reading starts after the header and one whole slot, because record 1 is the catalog: with a
  // length of 100 the first record is at 298. An incomplete slot at the end is ignored. The length
  // is also the step, so it must not be zero.
  for (size_t at = size_t(kHeader + size); at + size_t(size) <= b.size(); at += size_t(size)) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
    if (std::memcmp(p, kMarker, sizeof kMarker) == 0) continue;
    recs.emplace_back(p, p + size);
  }
  return recs;
}

Bytes bodyOf(const std::string& file) {
  const std::string b = slurp(file);
  return b.size() < size_t(kHeader) ? Bytes{} : Bytes(b.begin() + kHeader, b.end());
}

std::vector<Bytes> inIndexOrder(const std::string& name, const char* dataExt, const char* indexExt, int k) {
  std::vector<Bytes> recs;
  // btOpen builds the file names from these globals, so they are set before it and put back after
  // btClose for later users.
  isam::btDataExt = dataExt;
  isam::btIndexExt = indexExt;
  const int16_t db = isam::btOpen(name.c_str());
  // An EXPECT, as ASSERT cannot be used in a function that returns a value.
  EXPECT_GT(db, 0) << name << dataExt << ": " << isam::btErrorText();
  if (db <= 0) return recs;
  const int size = get16(reinterpret_cast<const uint8_t*>(slurp(name + dataExt).data()));
  EXPECT_GE(isam::btSelect(db, int16_t(k)), 0);
  Bytes rec(static_cast<size_t>(size), 0);
  const int32_t n = isam::btSize(db);
  for (int32_t i = 0; i < n; ++i) {
    // The walk starts with btStart and goes on with btNext, ending early on a result other than 1;
    // the caller then sees fewer records.
    if ((i == 0 ? isam::btStart : isam::btNext)(db, rec.data()) != 1) break;
    recs.push_back(rec);
  }
  isam::btClose(db);
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  return recs;
}

// Describes the first difference, or returns an empty string for equal lists. The counts are
// compared first, which keeps want[k] within range.
std::string difference(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " records, not " + std::to_string(want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k].size() != want[k].size()) return "record " + std::to_string(k) + " has another size";
    for (size_t j = 0; j < got[k].size(); ++j)
      if (got[k][j] != want[k][j])
        return "record " + std::to_string(k) + " offset " + std::to_string(j) + ": " + std::to_string(got[k][j]) +
               ", not " + std::to_string(want[k][j]);
  }
  return "";
}

std::vector<std::string> filesHere() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, Bytes> stateHere() {
  std::map<std::string, Bytes> state;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string p = e.path().lexically_relative(".").string();
    if (e.is_directory()) {
      // Folders get a trailing slash and no bytes, so a new empty folder shows up in a comparison
      // and differs from an empty file.
      state[p + "/"] = {};
    } else {
      const std::string b = slurp(e.path().string());
      state[p] = Bytes(b.begin(), b.end());
    }
  }
  return state;
}

}  // namespace import_test
