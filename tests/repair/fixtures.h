// fixtures.h — hand-made database files for the repair tests, and a way to
// run dbmend in a scratch directory.
//
// Data files are written byte by byte. Their header (198 bytes, little-endian):
//   offset  width  field
//   0       2      size (record length)
//   2       2      type, 6
//   4       2      format number, 7
//   6       2      slot length (record length)
//   10      2      modified mark
//   12      4      slots in use
//   20      4      deletion chain head
//   97      65     file name
// followed by records of the slot length, numbered from 1. Record 1 is the
// catalog: a 16-bit index count, then (start, length, type) triples.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace repair_test {

// Offsets of the header fields the tests set or look at.
constexpr int kHdrSize = 198;
constexpr int kOffSize = 0;
constexpr int kOffType = 2;
constexpr int kOffFormat = 4;
constexpr int kOffSlotLen = 6;
constexpr int kOffModified = 10;
constexpr int kOffInUse = 12;
constexpr int kOffChainHead = 20;
constexpr int kOffName = 97;

// The deletion marker and a free slot: marker, link, zeros.
extern const std::string kMarker;
std::string freeSlot(int len, uint32_t link);

// Little-endian fields inside a byte string.
void set16(std::string& s, size_t at, uint16_t v);
void set32(std::string& s, size_t at, uint32_t v);
uint16_t get16(const std::string& s, size_t at);
uint32_t get32(const std::string& s, size_t at);

struct KeyTriple {
  int16_t start, length, type;
};

// A catalog record of `len` bytes: the count (as given, so damaged counts
// can be written) and the triples.
std::string catalog(int len, int16_t count, const std::vector<KeyTriple>& defs);

// A record of `len` zero bytes with `text` at `at`.
std::string record(int len, const std::string& text = "", int at = 0);

// A data file: header, records and optional trailing bytes.
struct DataFile {
  int16_t recLen = 32;
  std::vector<std::string> records;  // record 1 first
  std::string tail;                  // a partial record after the last slot
  bool modified = false;
  int32_t inUse = -1;                // -1: the number of records
  int32_t chainHead = 0;
  std::string bytes() const;
};

std::string readFile(const std::string& name);
void writeFile(const std::string& name, const std::string& bytes);
bool exists(const std::string& name);
std::vector<std::string> listDir();  // sorted names in the current directory

// A fresh scratch directory that is the current directory for the test's
// lifetime, removed afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// What a run of dbmend gave.
struct RunResult {
  std::string out, err;
  int code = -1;
};

// Runs child() in a forked process whose standard output and error go to
// files outside the current directory (one file with `combined`): the exit
// code it returns or exits with (1000 + the signal when one ended it) and
// both streams.
RunResult runForked(const std::function<int()>& child, bool combined = false);

// Runs dbmend with the given arguments in the current directory. With
// `combined` both streams go to one file, returned in `out`.
RunResult runDbmend(const std::vector<std::string>& args, bool combined = false);

// Runs dbmend like runDbmend, as a user without the right to override
// file permissions: as "nobody" when the tests run as root, else as the
// tests' own user. Another user runs a copy of dbmend in a folder of its own
// that every user can reach, since the build may lie in a private folder.
// `impossible` is the reason when none of that can be had (root without a
// "nobody" user, a failing setuid, a copy the user cannot run), else empty.
RunResult runDbmendUnprivileged(const std::vector<std::string>& args, std::string* impossible);

// Every file of the directory `dir` and below with its bytes (directories
// with an empty text), sorted by name.
std::vector<std::pair<std::string, std::string>> treeBytes(const std::string& dir = ".");

// One entry of an index in key order: the caller's part of the stored key
// and the record number.
struct Entry {
  std::string key;
  int32_t recno;
  bool operator==(const Entry& o) const { return key == o.key && recno == o.recno; }
};

// Opens an index file with lioOpen, runs the structural check (problems are
// appended) and returns its entries in key order; closes it again.
// `opened` tells whether lioOpen accepted the file.
std::vector<Entry> readIndex(const std::string& name, std::vector<std::string>& problems,
                             bool* opened = nullptr);

// The bar texts as hand-written expectations: `done` dark bytes then light.
std::string bar(int done);

}  // namespace repair_test
