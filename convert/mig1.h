// mig1.h — stage 1 of the conversion: checks of the old database and of the
// free disk space, the empty temporary database and the header file.
//
// Old header file (NAME.hdr, the first 6020 bytes are read) and new header
// file "{x}{x}xx.hdr" (6418 bytes), little-endian. The old word at 0 is the
// format number 12859; the new one is 13067, repeated at 6377. Fields are
// copied value by value (numbers), up to the terminator within the old room
// (texts), or as blocks (bytes); everything not listed is zero.
//   new    old    width     kind
//   0      -      2         13067
//   2      -      2         0
//   4      4      10 x 4    32-bit
//   44     44     1, 1      bytes
//   46     46     3         text
//   49     49     1         byte
//   50     50     3 x 2     16-bit
//   56     56     5 x 1     bytes
//   61     61     8         text
//   69     69     1         byte
//   70     -      1         zero
//   71     -      2         1200
//   73     -      1         1
//   74     -      1         zero
//   75     70     31, 31, 11, 4   texts
//   152    147    400       block
//   552    547    1         byte
//   553    548    189       block
//   742    737    16        text
//   758    753    4         at most 4 characters, stopping at a NUL
//   762    757    11, 16    texts
//   789    784    8 x 11    texts
//   877    -      88        zero
//   965    872    9, 9, 9   texts
//   992    899    20        block
//   1012   919    25        text
//   1037   944    6 x 26    texts
//   1193   1100   31, 51, 51 texts
//   1326   1233   8 x 13    texts
//   1430   1337   8 x 46    texts, old 8 x 21 (widened)
//   1798   1505   10 x 26   texts, old 10 x 16 (widened)
//   2058   1665   48, 110, 96, 240, 240   blocks
//   2792   2399   6 x 375   blocks
//   5042   4649   328, 88, 248, 208, 208, 225   blocks
//   6347   5954   4 x 4     32-bit
//   6363   -      10        zero
//   6373   -      2, 2      25, 25
//   6377   -      2         13067
//   6379   -      39        zero
// Old bytes 2 and 3 and the last 50 (5970 to 6019) are carried nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace convert {

constexpr int kOldHeaderSize = 6020;
constexpr int kNewHeaderSize = 6418;
constexpr uint16_t kOldHeaderFormat = 12859;
constexpr uint16_t kNewHeaderFormat = 13067;
constexpr int kNewContactSize = 1825;

// True when NAME.hdr, .dt, .nx0 to .nx4, .not and .nt0 all exist.
bool checkOldFiles(const char* name);

// Free space of a file system as the operating system reports it.
struct DiskFree {
  uint64_t clusters;           // available to the user
  uint64_t sectorsPerCluster;
  uint64_t bytesPerSector;
};
// Records of 1825 bytes that the free space holds, rounded down, computed
// without overflow (saturated at the largest int64_t).
int64_t recordRoom(const DiskFree& d);
// recordRoom of the current directory's file system; -1 if it cannot be
// asked (errno then tells why, when the system said).
int64_t freeRecordSpace();
// Test seam: replaces the question to the operating system (null: the
// ordinary one). The probe answers false when it cannot tell.
using DiskFreeProbe = bool (*)(DiskFree&);
void setDiskFreeProbe(DiskFreeProbe probe);

// Creates "{x}{x}xx.hdr" (empty, if absent) and the four empty tables of
// "{x}{x}xx"; ends the process when the header file cannot be created or
// the contact table cannot be created or already exists. A notes, letters &
// calls or reminder table that cannot be created (or exists) is reported
// and the answer is false; true when all four were created.
bool createTempDatabase();

// Builds the new header image (6418 bytes) from the old one (6020 bytes).
void buildNewHeader(const uint8_t* oldHeader, uint8_t* newHeader);

// Reads NAME.hdr, converts it and writes "{x}{x}xx.hdr"; ends the process
// on failure.
void transferHeader(const char* name);

// The whole stage: argument, checks, creation, header; the exit code.
// Besides the stops of each step it refuses an old database of more than
// 8190 contacts (what the lookup table holds) before creating anything, with
// the contacts stage's "ERROR: Not enough memory to convert.\n" and
// "Try splitting up the database\n"; it writes "ERROR: cannot find the free
// space on the current drive: %s\n" (the system's error text) when the free
// space cannot be asked; and after a notes, letters & calls or reminder
// table that could not be created it still converts the header, then ends
// with "ERROR: not every table of {x}{x}xx could be created: remove
// {x}{x}xx.* and start again\n" and exit code 1.
int mig1Main(int argc, char** argv);

}  // namespace convert
