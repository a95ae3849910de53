// dbrescue_test.cpp — the rescue of damaged databases, end to end: the built
// programs make a database of each generation (mkolddb, then mig1..mig4 for
// the current one), the tests damage bytes of its files and run dbrescue.
//
// What a rescued database must hold is worked out here, independently of the
// program: the records of a data file are its slots 2 to the end at the
// table's known record size, less the slots that start with the deletion
// marker and those of zero bytes only, in slot order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "test_support.h"
#include "tests/dbconvert/dbconvert_support.h"
#include "rescue/rescue.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::readFile;
using testsupport::writeFile;

constexpr char kCurrent[] = "{x}{x}xx";
constexpr char kOld[] = "CONTACT";
constexpr int kHeader = 198;

struct Table {
  const char* ext;
  int size;  // record size in the current generation
};
const Table kTables[] = {{".dt", 1825}, {".not", 259}, {".log", 54}, {".rem", 72}};

struct Result {
  int code = -1;
  std::string out, err;
};

std::string slurp(const std::string& name) {
  Bytes b = readFile(name);
  return std::string(b.begin(), b.end());
}

// Runs a program in directory dir, standard output and error into strings.
Result run(const std::string& dir, const char* path, const std::vector<std::string>& args) {
  static const std::string capture = dbconvert_test::freshDir();
  const std::string outName = capture + "/stdout.txt", errName = capture + "/stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    int o = ::open(outName.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    int e = ::open(errName.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path, argv.data());
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(outName);
  r.err = slurp(errName);
  return r;
}

// The generated old database CONTACT (40 contacts, 5 deleted again, made by
// mkolddb) or, for current, the database {x}{x}xx that the four stages made
// of it beside it.
const std::string& fixture(bool current) {
  return current ? dbconvert_test::byHandFixture() : dbconvert_test::oldFixture();
}

// A fresh copy of a fixture directory.
std::string copyOf(const std::string& from) {
  const std::string dir = dbconvert_test::freshDir();
  dbconvert_test::copyFiles(from, dir);
  return dir;
}

// Every file of a directory: bytes and modification time.
struct FileState {
  Bytes bytes;
  int64_t mtimeNs;
  bool operator==(const FileState& o) const { return bytes == o.bytes && mtimeNs == o.mtimeNs; }
};
std::map<std::string, FileState> snapshot(const std::string& dir) {
  std::map<std::string, FileState> s;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    s[e.path().filename().string()] =
        FileState{readFile(e.path().string()), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return s;
}

// Slots 2 to the end of a data file; with `live`, only its records as
// defined at the top.
std::vector<Bytes> slotsOf(const Bytes& file, int size, bool live) {
  static const uint8_t kMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
  std::vector<Bytes> recs;
  if (file.size() < size_t(kHeader)) return recs;
  const size_t slots = (file.size() - kHeader) / size_t(size);
  for (size_t n = 2; n <= slots; ++n) {
    const auto at = file.begin() + long(kHeader + (n - 1) * size_t(size));
    Bytes rec(at, at + size);
    const bool free = std::memcmp(rec.data(), kMarker, 5) == 0;
    const bool empty = std::all_of(rec.begin(), rec.end(), [](uint8_t b) { return b == 0; });
    if (live && (free || empty)) continue;
    recs.push_back(rec);
  }
  return recs;
}
std::vector<Bytes> liveRecords(const Bytes& file, int size) { return slotsOf(file, size, true); }

// Little-endian 32-bit field at `at`.
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Slot n (from 1) of a data file of record size `size`; empty past the end.
Bytes slotBytes(const Bytes& file, int64_t n, int size) {
  if (n < 1 || (file.size() - std::min(file.size(), size_t(kHeader))) / size_t(size) < uint64_t(n)) return {};
  const size_t at = size_t(kHeader) + size_t(n - 1) * size_t(size);
  return Bytes(file.begin() + long(at), file.begin() + long(at + size_t(size)));
}

// The numbers of the saved records keep their slots: every live record of
// the original (slots 2.. at record size `size`), except those in `refused`,
// is the same slot of the rescued file, byte for byte; every other slot is
// a free slot (marker, link, zeros), and the rescued file's deletion chain,
// from the header's head (offset 20) on, runs through exactly those slots,
// highest first. Nothing follows the last slot of the original.
void expectSameNumbers(const Bytes& original, const Bytes& rescued, int size, const std::vector<int>& refused = {}) {
  static const uint8_t kMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
  ASSERT_GE(original.size(), size_t(kHeader));
  const int slots = int((original.size() - kHeader) / size_t(size));
  EXPECT_EQ(rescued.size(), size_t(kHeader) + size_t(slots) * size_t(size)) << "slots of the new table";
  std::vector<uint32_t> wantChain;  // highest first
  for (int n = slots; n >= 2; --n) {
    const Bytes from = slotBytes(original, n, size), to = slotBytes(rescued, n, size);
    const bool live = std::memcmp(from.data(), kMarker, 5) != 0 &&
                      !std::all_of(from.begin(), from.end(), [](uint8_t b) { return b == 0; }) &&
                      std::find(refused.begin(), refused.end(), n) == refused.end();
    if (live) {
      EXPECT_TRUE(to == from) << "slot " << n << " is not the original's record";
      continue;
    }
    wantChain.push_back(uint32_t(n));
    ASSERT_EQ(to.size(), size_t(size)) << "slot " << n;
    EXPECT_EQ(std::memcmp(to.data(), kMarker, 5), 0) << "slot " << n << " is not free";
    EXPECT_TRUE(std::all_of(to.begin() + 9, to.end(), [](uint8_t b) { return b == 0; })) << "slot " << n;
  }
  std::vector<uint32_t> chain;
  for (uint32_t n = get32(rescued, 20); n != 0 && chain.size() <= wantChain.size(); n = get32(rescued, size_t(kHeader) + size_t(n - 1) * size_t(size) + 5))
    chain.push_back(n);
  EXPECT_EQ(chain, wantChain) << "deletion chain of the new table";
}

// Records of the other tables that name a contact (notes and letters &
// calls at offset 0, reminders at 4), for the links' checks.
struct LinkedTable {
  const char* ext;
  int size;
  size_t contactRec;
};
const LinkedTable kLinked[] = {{".not", 259, 0}, {".log", 54, 0}, {".rem", 72, 4}};

// Every live record of the other tables names, in the rescued database,
// the contact record (same bytes) it names in the original. True when
// every such record names a live contact of the original, so that the
// links are sound.
bool expectSameContacts(const std::string& dir, const std::string& base, const std::string& out, int contactSize) {
  static const uint8_t kMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
  const Bytes dtFrom = readFile(dir + "/" + base + ".dt"), dtTo = readFile(dir + "/" + out + ".dt");
  bool sound = true;
  int linked = 0;
  for (const LinkedTable& t : kLinked) {
    if (!fs::exists(dir + "/" + base + t.ext)) continue;
    const Bytes from = readFile(dir + "/" + base + t.ext), to = readFile(dir + "/" + out + t.ext);
    const int slots = int((from.size() - kHeader) / size_t(t.size));
    for (int n = 2; n <= slots; ++n) {
      const Bytes a = slotBytes(from, n, t.size), b = slotBytes(to, n, t.size);
      if (std::memcmp(a.data(), kMarker, 5) == 0 || std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; }))
        continue;
      if (b.size() != size_t(t.size)) {
        ADD_FAILURE() << t.ext << " slot " << n << " missing from the new table";
        return false;
      }
      const uint32_t c = get32(a, t.contactRec);
      EXPECT_EQ(get32(b, t.contactRec), c) << t.ext << " slot " << n;
      const Bytes contact = slotBytes(dtFrom, c, contactSize);
      const bool live = c >= 2 && !contact.empty() && std::memcmp(contact.data(), kMarker, 5) != 0 &&
                        !std::all_of(contact.begin(), contact.end(), [](uint8_t x) { return x == 0; });
      if (!live) {
        sound = false;
        continue;
      }
      linked += 1;
      EXPECT_TRUE(slotBytes(dtTo, c, contactSize) == contact) << t.ext << " slot " << n << " names contact " << c;
    }
  }
  EXPECT_GT(linked, 0) << "no record names a live contact";
  return sound;
}

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// Rewrites bytes of one file in place.
void edit(const std::string& name, const std::function<void(Bytes&)>& change) {
  Bytes b = readFile(name);
  change(b);
  writeFile(name, b);
}

// Slot n of a data file with record size `size`, as an offset.
size_t slotAt(int n, int size) { return size_t(kHeader + (n - 1) * size); }

// dbcheck of a rescued database: sound, apart from records whose contact
// is not a live contact record. Records are saved byte for byte, so a note
// whose contact the damage removed, or whose link bytes it changed, is
// saved as it is, and dbcheck reports its link.
void expectSoundApartFromLinks(const std::string& dir, const std::string& out) {
  Result check = run(dir, DBCHECK_PATH, {out});
  EXPECT_TRUE(check.code == 0 || check.code == 1) << check.out;
  std::istringstream in(check.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(out + ".", 0) != 0 || line.find(": warning: ") != std::string::npos) continue;
    EXPECT_NE(line.find(" is not a live contact record"), std::string::npos) << line << "\n" << check.out;
  }
}

// The checks every rescue of a damaged database must pass: every live
// record of each table (at its true record size) in the new table at its
// record number, byte for byte, every other slot free; the records of the
// other tables name the same contacts; the new database passes dbcheck,
// wholly where the original's links were sound, else apart from links to
// contacts; the original's files are unchanged.
void expectRescued(const std::string& dir, const std::string& base, const std::string& out, int contactSize) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.ext);
    const int size = std::string(t.ext) == ".dt" ? contactSize : t.size;
    const std::string from = dir + "/" + base + t.ext;
    if (!fs::exists(from)) {
      EXPECT_FALSE(fs::exists(dir + "/" + out + t.ext));
      continue;
    }
    const Bytes rescued = readFile(dir + "/" + out + t.ext);
    ASSERT_GE(rescued.size(), size_t(kHeader));
    EXPECT_EQ(rescued[0] | rescued[1] << 8, size) << "record size of the new table";
    const Bytes original = readFile(from);
    EXPECT_FALSE(liveRecords(original, size).empty());
    expectSameNumbers(original, rescued, size);
  }
  // The header file is carried over unchanged.
  EXPECT_TRUE(readFile(dir + "/" + out + ".hdr") == readFile(dir + "/" + base + ".hdr"));
  EXPECT_FALSE(readFile(dir + "/" + base + ".hdr").empty());
  if (expectSameContacts(dir, base, out, contactSize)) {
    Result check = run(dir, DBCHECK_PATH, {out});
    EXPECT_EQ(check.code, 0) << check.out;
  } else {
    expectSoundApartFromLinks(dir, out);
  }
}

// The original unchanged: every file of `before` as it was.
void expectUnchanged(const std::string& dir, const std::map<std::string, FileState>& before) {
  auto now = snapshot(dir);
  for (const auto& [name, state] : before) {
    ASSERT_TRUE(now.count(name)) << name;
    EXPECT_TRUE(now[name] == state) << name << " changed";
  }
}

struct Damage {
  const char* what;
  std::function<void(const std::string& dt)> apply;  // given the contacts data file
  const char* sizeLine;                              // expected in the report
  const char* keysLine;
};

// A free slot and a slot of zeros among the contacts, so that both kinds of
// slot that hold no record are there to be left out.
void freeAndEmptySlots(const std::string& dt, int size) {
  edit(dt, [size](Bytes& b) {
    const size_t free = slotAt(5, size), empty = slotAt(9, size);
    std::fill(b.begin() + long(free), b.begin() + long(free) + size, 0);
    const uint8_t marker[] = {0x1B, 'd', 'e', 'l', 0x1B};
    std::copy(marker, marker + 5, b.begin() + long(free));
    std::fill(b.begin() + long(empty), b.begin() + long(empty) + size, 0);
  });
}

TEST(Rescue, DamagesDbmendRefusesCurrentGeneration) {
  const int L = 1825;
  const char* layoutKeys = "keys from the record layouts: {0,16,1} {114,16,1} {252,11,1} {440,4,9} {408,16,1} {424,16,1}";
  const char* catalogKeys = "keys from the catalog record: {0,16,1} {114,16,1} {252,11,1} {440,4,9} {408,16,1} {424,16,1}";
  const Damage cases[] = {
      {"slot length wrong in the header", [](const std::string& dt) { edit(dt, [](Bytes& b) { put16(b, 6, 1000); }); },
       "record size 1825, from the catalog record", catalogKeys},
      {"record size wrong in the header", [](const std::string& dt) { edit(dt, [](Bytes& b) { put16(b, 0, 3650); }); },
       "record size 1825, from the catalog record", catalogKeys},
      {"catalog count 0", [](const std::string& dt) { edit(dt, [](Bytes& b) { put16(b, kHeader, 0); }); },
       "record size 1825, from the data header", layoutKeys},
      {"catalog count 31", [](const std::string& dt) { edit(dt, [](Bytes& b) { put16(b, kHeader, 31); }); },
       "record size 1825, from the data header", layoutKeys},
      // The header and the catalog disagree: neither can be believed.
      {"a catalog key past the record",
       [](const std::string& dt) { edit(dt, [](Bytes& b) { put16(b, kHeader + 2 + 6 * 2, 1820); }); },
       "record size 1825, from the record layout", layoutKeys},
      // Size and slot length agree on 259, but the catalog's keys reach to
      // byte 444.
      {"the notes' header over the contacts'",
       [](const std::string& dt) {
         const Bytes notes = readFile(dt.substr(0, dt.size() - 3) + ".not");
         edit(dt, [&](Bytes& b) { std::copy(notes.begin(), notes.begin() + kHeader, b.begin()); });
       },
       "record size 1825, from the catalog record", catalogKeys},
      {"header zeroed",
       [](const std::string& dt) { edit(dt, [](Bytes& b) { std::fill(b.begin(), b.begin() + kHeader, 0); }); },
       "record size 1825, from the catalog record", catalogKeys},
      {"catalog slot zeroed",
       [](const std::string& dt) {
         edit(dt, [](Bytes& b) { std::fill(b.begin() + kHeader, b.begin() + kHeader + 1825, 0); });
       },
       "record size 1825, from the data header", layoutKeys},
      {"header and catalog zeroed",
       [](const std::string& dt) {
         edit(dt, [](Bytes& b) { std::fill(b.begin(), b.begin() + kHeader + 1825, 0); });
       },
       "record size 1825, from the record layout", layoutKeys},
      {"catalog slot overwritten",
       [](const std::string& dt) {
         edit(dt, [](Bytes& b) { std::fill(b.begin() + kHeader, b.begin() + kHeader + 1825, 0xA5); });
       },
       "record size 1825, from the data header", layoutKeys},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = copyOf(fixture(true));
    const std::string dt = dir + "/" + kCurrent + ".dt";
    freeAndEmptySlots(dt, L);
    c.apply(dt);
    const auto before = snapshot(dir);
    Result r = run(dir, DBRESCUE_PATH, {kCurrent, "--out", "SAVED"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("contacts: {x}{x}xx.dt -> SAVED.dt\n  ") + c.sizeLine + "\n  " + c.keysLine + "\n"),
              std::string::npos)
        << r.out;
    // 35 contacts in slots 2..36, two of them made free and empty above.
    EXPECT_NE(r.out.find("slots read 35, records saved 33, free slots 1, empty slots 1, records refused 0; "
                         "free slots in the new table 2\n"),
              std::string::npos)
        << r.out;
    expectRescued(dir, kCurrent, "SAVED", L);
    expectUnchanged(dir, before);
  }
}

// Contact 5 made free and contact 9 empty, as a deletion would leave
// them, and with them every record of the other tables that names one of
// them: the links stay sound, the records after the gaps keep their
// numbers, so every record still names its contact and dbcheck finds
// nothing.
TEST(Rescue, GapsKeepTheNumbersOfTheRecordsAfterThem) {
  const int L = 1825;
  const std::string dir = copyOf(fixture(true));
  freeAndEmptySlots(dir + "/" + kCurrent + ".dt", L);
  int gone = 0;
  for (const LinkedTable& t : kLinked) {
    edit(dir + "/" + kCurrent + t.ext, [&](Bytes& b) {
      const size_t slots = (b.size() - kHeader) / size_t(t.size);
      for (size_t n = 2; n <= slots; ++n) {
        const size_t at = slotAt(int(n), t.size);
        const uint32_t c = get32(b, at + t.contactRec);
        if (c != 5 && c != 9) continue;
        const uint8_t marker[] = {0x1B, 'd', 'e', 'l', 0x1B, 0, 0, 0, 0};
        std::fill(b.begin() + long(at), b.begin() + long(at) + t.size, 0);
        std::copy(marker, marker + 9, b.begin() + long(at));
        gone += 1;
      }
    });
  }
  ASSERT_GT(gone, 0) << "no record names contact 5 or 9";
  const auto before = snapshot(dir);
  Result r = run(dir, DBRESCUE_PATH, {kCurrent, "--out", "SAVED"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("slots read 35, records saved 33, free slots 1, empty slots 1, records refused 0; "
                       "free slots in the new table 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(expectSameContacts(dir, kCurrent, "SAVED", L)) << "a record names a contact that is not live";
  expectRescued(dir, kCurrent, "SAVED", L);
  Result check = run(dir, DBCHECK_PATH, {"SAVED"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("contacts (SAVED.dt): 33 records in use, 2 free slots\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("SAVED: no problems found\n"), std::string::npos) << check.out;
  expectUnchanged(dir, before);
}

// Notes, letters & calls and reminders: records shorter than a catalog of
// ten keys, one key each. All three tables are damaged alike in one run.
TEST(Rescue, DamagesOfTheOtherTables) {
  const struct {
    const char* what;
    std::function<void(Bytes&, int size)> apply;
    const char* sizeSource[3];  // notes, letters & calls, reminders
    const char* keys;
  } cases[] = {
      {"slot length wrong in the header", [](Bytes& b, int) { put16(b, 6, 7); },
       {"from the catalog record", "from the catalog record", "from the catalog record"},
       "keys from the catalog record: {0,4,4}"},
      // The first reminder's date-time at midnight starts with two zero
      // bytes, so the catalog's zeros run past its end and cannot tell the
      // size: the layout does.
      {"header zeroed", [](Bytes& b, int) { std::fill(b.begin(), b.begin() + kHeader, 0); },
       {"from the catalog record", "from the catalog record", "from the record layout"},
       "keys from the catalog record: {0,4,4}"},
      {"catalog slot zeroed",
       [](Bytes& b, int size) { std::fill(b.begin() + kHeader, b.begin() + kHeader + size, 0); },
       {"from the data header", "from the data header", "from the data header"},
       "keys from the record layouts: {0,4,4}"},
      {"catalog count 31", [](Bytes& b, int) { put16(b, kHeader, 31); },
       {"from the data header", "from the data header", "from the data header"},
       "keys from the record layouts: {0,4,4}"},
      // Left by a program that did not close the files, the indexes gone.
      {"modified mark set", [](Bytes& b, int) { put16(b, 10, 1); },
       {"from the data header", "from the data header", "from the data header"},
       "keys from the catalog record: {0,4,4}"},
  };
  const struct {
    const char* name;
    const char* ext;
    const char* indexExt;
    int size;
  } tables[] = {{"notes", ".not", ".nt", 259}, {"letters & calls", ".log", ".lo", 54}, {"reminders", ".rem", ".re", 72}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = copyOf(fixture(true));
    for (const auto& t : tables) {
      edit(dir + "/" + kCurrent + t.ext, [&](Bytes& b) { c.apply(b, t.size); });
      if (std::strcmp(c.what, "modified mark set") == 0) fs::remove(dir + "/" + kCurrent + t.indexExt + "0");
    }
    const auto before = snapshot(dir);
    Result r = run(dir, DBRESCUE_PATH, {kCurrent});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (int i = 0; i < 3; ++i) {
      const auto& t = tables[i];
      char want[200];
      std::snprintf(want, sizeof want, "%s: {x}{x}xx%s -> {x}{x}xx-rescued%s\n  record size %d, %s\n  %s\n", t.name,
                    t.ext, t.ext, t.size, c.sizeSource[i], c.keys);
      EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
    }
    expectRescued(dir, kCurrent, "{x}{x}xx-rescued", 1825);
    expectUnchanged(dir, before);
  }
}

TEST(Rescue, PreviousGenerationKeysFromIndexFilesOrTheFirstField) {
  const int L = 1228;
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> apply;
    const char* sizeLine;
    const char* keysLine;
  };
  const Case cases[] = {
      // mkolddb's five contact keys, told by the index files alone.
      {"catalog count 0",
       [](const std::string& dir) { edit(dir + "/CONTACT.dt", [](Bytes& b) { put16(b, kHeader, 0); }); },
       "record size 1228, from the data header",
       "keys from the index files: {0,16,1} {89,16,1} {206,11,1} {337,16,1} {353,16,1}"},
      {"header and catalog zeroed",
       [](const std::string& dir) {
         edit(dir + "/CONTACT.dt", [](Bytes& b) { std::fill(b.begin(), b.begin() + kHeader + 1228, 0); });
       },
       "record size 1228, from the record layout",
       "keys from the index files: {0,16,1} {89,16,1} {206,11,1} {337,16,1} {353,16,1}"},
      // The index files are looked at in order; one whose header is no
      // index header (format number 0) is named and left out.
      {"catalog count 0, index file 2 damaged",
       [](const std::string& dir) {
         edit(dir + "/CONTACT.dt", [](Bytes& b) { put16(b, kHeader, 0); });
         edit(dir + "/CONTACT.nx2", [](Bytes& b) { put16(b, 4, 0); });
       },
       "record size 1228, from the data header",
       "keys from the index files: {0,16,1} {89,16,1} {337,16,1} {353,16,1}\n"
       "  left out CONTACT.nx2: its header is not that of an index"},
      {"catalog zeroed and no index files",
       [](const std::string& dir) {
         edit(dir + "/CONTACT.dt", [](Bytes& b) { std::fill(b.begin() + kHeader, b.begin() + kHeader + 1228, 0); });
         for (int k = 0; k < 5; ++k) fs::remove(dir + "/CONTACT.nx" + std::to_string(k));
       },
       "record size 1228, from the data header", "keys on the layout's first field: {0,16,1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = copyOf(fixture(false));
    c.apply(dir);
    const auto before = snapshot(dir);
    Result r = run(dir, DBRESCUE_PATH, {kOld});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("previous generation (CONTACT.hdr has format 12859)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("contacts: CONTACT.dt -> CONTACT-rescued.dt\n  ") + c.sizeLine + "\n  " +
                         c.keysLine + "\n"),
              std::string::npos)
        << r.out;
    // 40 contacts added, 5 deleted again: their slots carry the marker.
    EXPECT_NE(r.out.find("slots read 40, records saved 35, free slots 5, empty slots 0, records refused 0; "
                         "free slots in the new table 5\n"), std::string::npos) << r.out;
    expectRescued(dir, kOld, "CONTACT-rescued", L);
    expectUnchanged(dir, before);
  }
}

// The record size of a small hand-made data file: 40-byte records, a
// catalog of one key {0,4,4}, records 2 and 3 starting with non-zero bytes.
TEST(RescueRecordSize, HeaderThenCatalogThenLayout) {
  struct Case {
    const char* what;
    int16_t size, slotLen;  // header fields
    int16_t count;          // catalog count
    int tail;               // bytes after the three slots
    int want;
    rescue::SizeSource source;
  };
  using S = rescue::SizeSource;
  const Case cases[] = {
      {"sound header", 40, 40, 1, 0, 40, S::header},
      {"sound header, cut-off last slot", 40, 40, 1, 7, 40, S::header},
      {"slot length wrong", 40, 99, 1, 0, 40, S::catalog},
      {"size wrong, smaller", 24, 40, 1, 0, 40, S::catalog},
      // Record 2's bytes at 40 lie inside the catalog record's 80 bytes.
      {"both fields say 80", 80, 80, 1, 0, 40, S::catalog},
      {"header zeroed", 0, 0, 1, 0, 40, S::catalog},
      // The catalog cannot choose when its record does not divide the file.
      {"slot length wrong, cut-off last slot", 40, 99, 1, 7, 54, S::layout},
      {"header zeroed, catalog count 0", 0, 0, 0, 0, 54, S::layout},
      // A count of 0 says nothing against the header.
      {"catalog count 0", 40, 40, 0, 0, 40, S::header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rescue::DataHead head;
    head.header.assign(kHeader, 0);
    put16(head.header, 0, uint16_t(c.size));
    put16(head.header, 6, uint16_t(c.slotLen));
    head.body.assign(size_t(3 * 40 + c.tail), 0);
    put16(head.body, 0, uint16_t(c.count));
    put16(head.body, 2, 0);  // {0,4,4}
    put16(head.body, 4, 4);
    put16(head.body, 6, 4);
    head.body[40] = 'A';
    head.body[80] = 'B';
    head.fileSize = int64_t(kHeader + head.body.size());
    const rescue::SizeChoice got = rescue::chooseRecordSize(head, 54);
    EXPECT_EQ(got.size, c.want);
    EXPECT_EQ(int(got.source), int(c.source));
  }
}

// Damage is expected input: bytes overwritten at random in the headers,
// the catalog records and the index files of both generations never make
// the program crash, never change the original, and what it writes passes
// dbcheck apart from links to contacts.
TEST(Rescue, RandomDamageNeverCrashes) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const bool current = round % 2 == 0;
    const std::string dir = copyOf(fixture(current));
    const std::string base = current ? kCurrent : kOld;
    for (const char* ext : {".dt", ".not", ".nx0", ".nx1", ".nt0", ".lo0"}) {
      const std::string name = dir + "/" + base + ext;
      edit(name, [&](Bytes& b) {
        // The header and the first slots, where the sizes and keys are read.
        const size_t span = std::min<size_t>(b.size(), 2400);
        for (int i = 0; i < 24 + round % 5 * 40; ++i) b[next() % span] = uint8_t(next());
      });
    }
    const auto before = snapshot(dir);
    Result r = run(dir, DBRESCUE_PATH, {base, "--out", "R"});
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code << r.out << r.err;
    expectUnchanged(dir, before);
    expectSoundApartFromLinks(dir, "R");
  }
}

// A notes table with a unique index: a record whose key another record
// already holds is refused by the new table, and a cut-off last slot is
// kept; both go to their side files, and the program ends with 1.
// Note `key` of the table below: the key in its first 4 bytes, letters
// from byte 8 on.
Bytes uniqueNote(int key) {
  Bytes rec(259, 0);
  rec[0] = uint8_t(key);
  for (int i = 8; i < 259; ++i) rec[size_t(i)] = uint8_t('a' + (i + key) % 26);
  return rec;
}

// A notes table U of 259-byte records whose index refuses duplicate keys,
// with the notes of the keys 1 to n, in a fresh directory.
std::string uniqueNotes(int n) {
  const std::string dir = dbconvert_test::freshDir();
  const std::string base = dir + "/U";
  isam::btDataExt = ".not";
  isam::btIndexExt = ".nt";
  const isam::KeyDef keys[] = {{0, 4, 4}, {-1, 0, 0}};
  EXPECT_EQ(isam::btCreate(base.c_str(), 259, keys, 0), 1);
  const int16_t db = isam::btOpen(base.c_str());
  EXPECT_GT(db, 0);
  for (int key = 1; key <= n; ++key) {
    Bytes rec = uniqueNote(key);
    EXPECT_EQ(isam::btAdd(db, rec.data()), 1);
  }
  EXPECT_EQ(isam::btClose(db), 1);
  return dir;
}

TEST(Rescue, PartialSlotAndDuplicateKeyGoToSideFiles) {
  const int L = 259;
  const std::string dir = uniqueNotes(4);
  const std::string base = dir + "/U";
  std::vector<Bytes> recs;
  for (int key = 1; key <= 4; ++key) recs.push_back(uniqueNote(key));
  // Record 3 (the second one) now holds record 2's key; 17 bytes follow the
  // last whole slot.
  const std::string tail = "cut-off record!!!";
  edit(base + ".not", [&](Bytes& b) {
    b[slotAt(3, L)] = 1;
    b.insert(b.end(), tail.begin(), tail.end());
  });
  recs[1][0] = 1;
  const auto before = snapshot(dir);

  Result r = run(dir, DBRESCUE_PATH, {"U"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("  keys from the catalog record: {0,4,4 unique}\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("slots read 4, records saved 3, free slots 0, empty slots 0, records refused 1; "
                       "free slots in the new table 1\n"
                       "  refused 1: btAdd: could not insert key #0 (kept in U-rescued.refused)\n"
                       "  partial last slot: 17 bytes at offset 1493, kept in U-rescued.partial\n"
                       "letters & calls: no data file U.log\n"
                       "reminders: no data file U.rem\n"
                       "U-rescued: records saved 3, records refused 1, partial slots 1; not everything was saved "
                       "(see above)\n"),
            std::string::npos)
      << r.out;

  // Slot 3 starts at 198 + 2 * 259 = 716; the five whole slots end at
  // 198 + 5 * 259 = 1493.
  const std::string refused = slurp(dir + "/U-rescued.refused");
  EXPECT_EQ(refused, "U.not slot 3 offset 716 length 259: btAdd: could not insert key #0\n" +
                         std::string(recs[1].begin(), recs[1].end()) + "\n");
  EXPECT_EQ(slurp(dir + "/U-rescued.partial"), "U.not offset 1493 length 17\n" + tail + "\n");
  // Records 2, 4 and 5 keep their numbers; record 3's slot is free.
  const Bytes saved = readFile(dir + "/U-rescued.not");
  EXPECT_TRUE(slotBytes(saved, 2, L) == recs[0]);
  EXPECT_TRUE(slotBytes(saved, 4, L) == recs[2]);
  EXPECT_TRUE(slotBytes(saved, 5, L) == recs[3]);
  expectSameNumbers(readFile(base + ".not"), saved, L, {3});
  Result check = run(dir, DBCHECK_PATH, {"U-rescued"});
  EXPECT_EQ(check.code, 0) << check.out;
  expectUnchanged(dir, before);
}

// An original index that exists but cannot be read would have told that
// its keys are unique: the run names it and does not end as complete.
TEST(Rescue, AnOriginalIndexThatCannotBeReadIsNamed) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
    const char* cause;
  } cases[] = {
      {"a directory in its place",
       [](const std::string& index) {
         fs::remove(index);
         fs::create_directory(index);
       },
       "not a regular file"},
      {"cut inside its header", [](const std::string& index) { fs::resize_file(index, 100); },
       "shorter than its header (100 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = uniqueNotes(3);
    c.damage(dir + "/U.nt0");
    const Bytes data = readFile(dir + "/U.not");
    Result r = run(dir, DBRESCUE_PATH, {"U"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, std::string("dbrescue: cannot read the original index U.nt0: ") + c.cause + "\n");
    EXPECT_NE(r.out.find(std::string("  keys from the catalog record: {0,4,4}\n  cannot read the original index U.nt0: ") +
                         c.cause + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("U-rescued: records saved 3, records refused 0, partial slots 0; not everything was saved "
                         "(see above)\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(readFile(dir + "/U.not") == data);
  }
  // A missing index tells nothing either way: no word, and the run is whole.
  const std::string dir = uniqueNotes(3);
  fs::remove(dir + "/U.nt0");
  Result r = run(dir, DBRESCUE_PATH, {"U"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

// The cut last slot of a data file is saved whatever its length, down to a
// single byte.
TEST(Rescue, ACutLastSlotOfAnyLengthIsSaved) {
  for (size_t cut : {size_t(1), size_t(2), size_t(17), size_t(258)}) {
    SCOPED_TRACE(cut);
    const std::string dir = uniqueNotes(2);
    const std::string tail(cut, '\0');
    edit(dir + "/U.not", [&](Bytes& b) { b.insert(b.end(), tail.begin(), tail.end()); });
    Result r = run(dir, DBRESCUE_PATH, {"U"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Three whole slots end at 198 + 3 * 259 = 975.
    EXPECT_NE(r.out.find("  partial last slot: " + std::to_string(cut) + " bytes at offset 975, kept in U-rescued.partial\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(slurp(dir + "/U-rescued.partial"), "U.not offset 975 length " + std::to_string(cut) + "\n" + tail + "\n");
  }
}

TEST(Rescue, UnreadableTableIsReportedAndTheOthersSaved) {
  const std::string dir = copyOf(fixture(true));
  fs::resize_file(dir + "/" + kCurrent + ".not", 100);
  Result r = run(dir, DBRESCUE_PATH, {kCurrent});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "dbrescue: {x}{x}xx.not cannot be read: shorter than its header (100 bytes)\n");
  EXPECT_FALSE(fs::exists(dir + "/{x}{x}xx-rescued.not"));
  for (const char* ext : {".dt", ".log", ".rem"}) {
    const int size = std::string(ext) == ".dt" ? 1825 : std::string(ext) == ".log" ? 54 : 72;
    SCOPED_TRACE(ext);
    expectSameNumbers(readFile(dir + "/" + kCurrent + ext), readFile(dir + "/{x}{x}xx-rescued" + ext), size);
  }
}

// An output name any of whose files exists is refused before anything is
// written: the directory is as it was.
TEST(Rescue, ExistingOutputIsRefusedBeforeAnyWrite) {
  const struct {
    std::vector<std::string> args;
    const char* existing;
  } cases[] = {
      {{kCurrent, "--out", "NEW"}, "NEW.dt"},
      {{kCurrent, "--out", "NEW"}, "NEW.nt0"},
      {{kCurrent, "--out", "NEW"}, "NEW.re9"},
      {{kCurrent, "--out", "NEW"}, "NEW.hdr"},
      {{kCurrent, "--out", "NEW"}, "NEW.refused"},
      {{kCurrent}, "{x}{x}xx-rescued.partial"},
      {{kCurrent, "--out", kCurrent}, "{x}{x}xx.hdr"},  // the original itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    const std::string dir = copyOf(fixture(true));
    if (!fs::exists(dir + "/" + c.existing)) writeFile(dir + "/" + c.existing, Bytes{'x'});
    const auto before = snapshot(dir);
    Result r = run(dir, DBRESCUE_PATH, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("dbrescue: ") + c.existing +
                         " exists: the new database needs a name none of whose files exist\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot(dir) == before) << "a file was written";
  }
}

TEST(Rescue, CommandLine) {
  const std::string dir = copyOf(fixture(true));
  const auto before = snapshot(dir);
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err;  // standard error, whole
  } cases[] = {
      {{}, 2, "dbrescue: no database name given\nTry 'dbrescue --help'.\n"},
      {{"--bogus", kCurrent}, 2, "dbrescue: unknown option '--bogus'\nTry 'dbrescue --help'.\n"},
      {{kCurrent, "--out"}, 2, "dbrescue: option '--out' needs a value\nTry 'dbrescue --help'.\n"},
      {{kCurrent, "--out", ""}, 2, "dbrescue: bad value for --out: ''\nTry 'dbrescue --help'.\n"},
      {{kCurrent, "OTHER"}, 2, "dbrescue: unexpected argument 'OTHER'\nTry 'dbrescue --help'.\n"},
      {{kCurrent, "--out", std::string(57, 'N')},
       2,
       "dbrescue: bad value for --out: 'NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN' (too long for "
       "the file names)\nTry 'dbrescue --help'.\n"},
      {{"MISSING"}, 1, "dbrescue: no data file of MISSING exists (MISSING.dt, MISSING.not, MISSING.log, MISSING.rem)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Result r = run(dir, DBRESCUE_PATH, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot(dir) == before) << "a file was written";
  }
  for (const char* help : {"-h", "--help"}) {
    Result r = run(dir, DBRESCUE_PATH, {help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: dbrescue [-q] NAME [--out NEWNAME]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  Result v = run(dir, DBRESCUE_PATH, {"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("dbrescue (contactdb) ") + CONTACTDB_EXPECTED_VERSION + "\n");

  // -q: the rescue without a report.
  Result q = run(dir, DBRESCUE_PATH, {"-q", kCurrent});
  EXPECT_EQ(q.code, 0) << q.err;
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.err, "");
  expectRescued(dir, kCurrent, "{x}{x}xx-rescued", 1825);
  expectUnchanged(dir, before);
}

}  // namespace
