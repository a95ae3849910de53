// dbconvert_support.h — dbconvert run in a child process, the old database
// it starts from, the stages run by hand for comparison, and a disk that
// fills up.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace dbconvert_test {

constexpr char kName[] = "CONTACT";

// The generated old database: 40 contacts of which 5 are deleted again,
// 70 notes and 70 letters & calls (mkolddb --seed 7), in a directory made
// once per test program.
const std::string& oldFixture();
// mig1..mig4 run by hand (the programs, each in a fresh process) on a copy
// of the old database.
const std::string& byHandFixture();

// A fresh empty directory for one run, removed at the end of the program.
std::string freshDir();
// Copies every regular file of `from` into `to`.
void copyFiles(const std::string& from, const std::string& to);

// Every regular file of a directory and its bytes.
using Files = std::map<std::string, std::vector<uint8_t>>;
Files filesOf(const std::string& dir);
// The files whose names begin with `prefix`.
Files withPrefix(const Files& all, const std::string& prefix);

// A T in memory that this process and every process forked after the call
// share (counters and flags of a run's stages); never freed.
template <typename T>
T& makeShared() {
  void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return *new (p) T{};
}

constexpr char kTemp[] = "{x}{x}xx.";
constexpr char kBackup[] = "CONTACT.before-conversion";

// The old database's files, and the converted database as it must stand
// under the old name: the files of the stages run by hand, renamed,
// without the lookup file.
const Files& oldFiles();
const Files& expectedNew();
// The files of the database CONTACT in a directory.
Files databaseFilesIn(const std::string& dir);

// What stands under the name: every file one of the old database, or one
// of the new; never both kinds.
enum class Under { nothing, old, fresh, mixed };
Under underName(const std::string& dir);

// Every old file, byte for byte, under the name or in the backup folder.
void expectOldWhole(const std::string& dir, const std::string& backup, const std::string& what);
// The new database under the name, the old one in the backup folder, no
// temporary file.
void expectInstalled(const std::string& dir, const std::string& backup, const std::string& what);
// The directory holds the old database's files only, no backup folder.
void expectUndone(const std::string& dir, const std::string& backup, const std::string& what);

struct Outcome {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out, err;
};

// Runs dbconvertMain with `args` (without the program name) in a child
// whose current directory is `dir`; `setup` runs in the child first.
Outcome runDbconvert(const std::string& dir, const std::vector<std::string>& args,
                 const std::function<void()>& setup = {});

// The same in two halves, for a run that goes on while the test does
// something else: the child started, and later waited for.
struct Running {
  pid_t pid = -1;
  std::string outName, errName;
};
Running startDbconvert(const std::string& dir, const std::vector<std::string>& args,
                       const std::function<void()>& setup = {});
Outcome finishDbconvert(const Running& run);

// A full disk through the storage layer's write seam: writes that make a
// file longer take from a budget of bytes shared by every process of the
// run; the write that crosses it is cut short there, later ones fail with
// ENOSPC. Writes inside a file's length take no room, as on a disk.
// setDiskBudget (in the test, before the run; -1 only counts) and
// useDiskBudget (in the child, as its setup).
void setDiskBudget(int64_t budget);
void useDiskBudget();
int64_t diskBytesUsed();  // bytes taken so far
bool diskFilled();        // a write was cut or refused

}  // namespace dbconvert_test
