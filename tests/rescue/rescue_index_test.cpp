// rescue_index_test.cpp — a table whose every index accepts duplicates is
// saved in blocks of slots and its indexes are built alone afterwards; the
// record-by-record rescue through btAdd, which a table with a unique index
// gets, is the reference: on the same damaged databases both leave the same
// files. And the index builder on its own: the entries it makes, and what
// it refuses.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "isam/lio.h"
#include "isam/page_cache.h"
#include "isam/sysio.h"
#include "test_support.h"
#include "tests/dbconvert/dbconvert_support.h"
#include "rescue/rescue.h"
#include "rescue/rescue_index.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::readFile;
using testsupport::writeFile;

constexpr int kHeader = 198;
constexpr size_t kDescriptorAt = 8;  // header field: the writer's file descriptor, 2 bytes
constexpr size_t kMarkAt = 10;
constexpr size_t kKeyCountAt = 16;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void edit(const std::string& name, const std::function<void(Bytes&)>& change) {
  Bytes b = readFile(name);
  change(b);
  writeFile(name, b);
}

size_t slotAt(int n, int size) { return size_t(kHeader) + size_t(n - 1) * size_t(size); }

// Slot n as a free slot (marker, a link, zeros) or as zeros only.
void freeSlot(Bytes& b, int n, int size, uint32_t link) {
  std::fill(b.begin() + long(slotAt(n, size)), b.begin() + long(slotAt(n, size) + size_t(size)), 0);
  const uint8_t marker[] = {0x1B, 'd', 'e', 'l', 0x1B};
  std::copy(marker, marker + 5, b.begin() + long(slotAt(n, size)));
  put32(b, slotAt(n, size) + 5, link);
}
void zeroSlot(Bytes& b, int n, int size) {
  std::fill(b.begin() + long(slotAt(n, size)), b.begin() + long(slotAt(n, size) + size_t(size)), 0);
}

struct Rescued {
  int code = -1;
  std::string out, err;
  int64_t writes = 0;  // writes of the storage layer
};

int64_t writesSeen = 0;
ssize_t countingWrite(int fd, const void* buf, size_t n, off_t off) {
  ++writesSeen;
  return ::pwrite(fd, buf, n, off);
}

std::string slurp(const std::string& name) {
  const Bytes b = readFile(name);
  return std::string(b.begin(), b.end());
}

// Fails every write of a record (slot 2 on, past the catalog) to SAVED.dt,
// a contacts table of 1825-byte records, with EIO.
ssize_t failingDataWrite(int fd, const void* buf, size_t n, off_t off) {
  ++writesSeen;
  if (off >= kHeader + 1825 && testsupport::fileNameOf(fd) == "SAVED.dt") {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

// dbrescue in a child process in `dir`, saving NAME as SAVED the given way.
// `cachePages`, when not 0, is the page cache's capacity in the child.
Rescued rescueIn(const std::string& dir, const std::string& name, rescue::SavePath path,
                 isam::sysio::WriteHook hook = countingWrite, int cachePages = 0) {
  const std::string out = dir + "/../" + fs::path(dir).filename().string() + ".out";
  const std::string err = out + ".err", count = out + ".writes";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    const int o = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const int e = ::open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
    isam::sysio::writeHook = hook;
    if (cachePages != 0 && isam::cacheSetCapacity(cachePages) != 0) ::_exit(97);
    const char* argv[] = {"dbrescue", name.c_str(), "--out", "SAVED", nullptr};
    const int rc = rescue::dbrescueMain(4, argv, path);
    std::fflush(nullptr);
    std::ofstream(count) << writesSeen;
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Rescued r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::ifstream(count) >> r.writes;
  return r;
}

// The files of the new database SAVED in a directory.
std::map<std::string, Bytes> savedFiles(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("SAVED.", 0) == 0) files[name] = readFile(e.path().string());
  }
  return files;
}

// An index file: extension .nx, .nt, .lo or .re and the index number.
bool isIndexFile(const std::string& name) {
  const std::string ext = fs::path(name).extension().string();
  if (ext.size() < 4) return false;
  const std::string kind = ext.substr(1, 2);
  if (kind != "nx" && kind != "nt" && kind != "lo" && kind != "re") return false;
  return std::all_of(ext.begin() + 3, ext.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bytes of two files are the same; in an index file's header the field
// that records the descriptor the writing process had open (which the
// store never reads back) is left out, since the index files of the two
// ways are open at other numbers.
void expectSameFile(const std::string& name, Bytes a, Bytes b) {
  SCOPED_TRACE(name);
  ASSERT_EQ(a.size(), b.size());
  if (isIndexFile(name) && a.size() >= size_t(kHeader)) {
    for (Bytes* f : {&a, &b}) put16(*f, kDescriptorAt, 0);
  }
  size_t differ = 0;
  while (differ < a.size() && a[differ] == b[differ]) ++differ;
  EXPECT_EQ(differ, a.size()) << "first difference at byte " << differ;
}

// A contacts table of `count` records of 1825 bytes with the six contact
// keys, made through the database API: keys from a few words, so that
// every index holds many equal keys, and enough records for trees of three
// levels and several blocks of slots. Then every tenth slot made free and
// every 37th zeros only, and 100 bytes cut off from a last record.
void makeContacts(const std::string& dir, int count) {
  const int L = 1825;
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  const isam::KeyDef keys[] = {{0, 16, 1},   {114, 16, 1}, {252, 11, 1}, {440, 4, 9},
                               {408, 16, 1}, {424, 16, 1}, {-1, 0, 0}};
  const std::string base = dir + "/BIG";
  ASSERT_EQ(isam::btCreate(base.c_str(), L, keys, 1), 1);
  const int16_t db = isam::btOpen(base.c_str());
  ASSERT_GT(db, 0);
  const char* const words[] = {"Smith", "SMITH", "jones", "Brown", "Miller", "Davis", "zhang", "Lee"};
  uint32_t state = 20261224;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  Bytes rec(L);
  for (int i = 0; i < count; ++i) {
    std::fill(rec.begin(), rec.end(), uint8_t(' '));
    for (const auto& [at, room] : {std::pair{0, 16}, {114, 16}, {252, 11}, {408, 16}, {424, 16}}) {
      const std::string w = std::string(words[next() % 8]) + char('a' + next() % 4);
      std::memcpy(rec.data() + at, w.data(), std::min<size_t>(w.size(), size_t(room)));
    }
    put32(rec, 440, next() % 50);
    std::snprintf(reinterpret_cast<char*>(rec.data()) + 500, 16, "%d", i);
    ASSERT_EQ(isam::btAdd(db, rec.data()), 1);
  }
  ASSERT_EQ(isam::btClose(db), 1);
  edit(base + ".dt", [&](Bytes& b) {
    for (int n = 10; n <= count + 1; n += 10) freeSlot(b, n, L, uint32_t(n - 10));
    for (int n = 37; n <= count + 1; n += 37) zeroSlot(b, n, L);
    b.resize(b.size() - 100);
  });
}

struct Input {
  const char* what;
  int code;  // dbrescue's exit status
  std::function<void(std::string& dir, std::string& name)> make;
};

TEST(RescueInBlocks, SameFilesAsRecordByRecord) {
  const Input inputs[] = {
      {"current generation, header zeroed, a free and an empty slot", 0,
       [](std::string& dir, std::string& name) {
         dbconvert_test::copyFiles(dbconvert_test::byHandFixture(), dir);
         name = "{x}{x}xx";
         edit(dir + "/" + name + ".dt", [](Bytes& b) {
           freeSlot(b, 5, 1825, 0);
           zeroSlot(b, 9, 1825);
           std::fill(b.begin(), b.begin() + kHeader, 0);
         });
       }},
      {"current generation, catalog count 0, notes' slot length wrong", 0,
       [](std::string& dir, std::string& name) {
         dbconvert_test::copyFiles(dbconvert_test::byHandFixture(), dir);
         name = "{x}{x}xx";
         edit(dir + "/" + name + ".dt", [](Bytes& b) { put16(b, kHeader, 0); });
         edit(dir + "/" + name + ".not", [](Bytes& b) { put16(b, 6, 7); });
       }},
      // Reminders of the catalog record alone, and letters & calls whose
      // last slots are free.
      {"current generation, a table without records, free slots at the end", 0,
       [](std::string& dir, std::string& name) {
         dbconvert_test::copyFiles(dbconvert_test::byHandFixture(), dir);
         name = "{x}{x}xx";
         fs::resize_file(dir + "/" + name + ".rem", kHeader + 72);
         edit(dir + "/" + name + ".log", [](Bytes& b) {
           const int slots = int((b.size() - kHeader) / 54);
           freeSlot(b, slots - 1, 54, 0);
           zeroSlot(b, slots, 54);
         });
       }},
      {"previous generation, keys from the index files", 0,
       [](std::string& dir, std::string& name) {
         dbconvert_test::copyFiles(dbconvert_test::oldFixture(), dir);
         name = dbconvert_test::kName;
         edit(dir + "/" + name + ".dt", [](Bytes& b) { put16(b, kHeader, 0); });
       }},
      // The cut-off last slot goes to the side file: exit 1.
      {"2000 contacts, slot length wrong, cut-off last slot", 1,
       [](std::string& dir, std::string& name) {
         makeContacts(dir, 2000);
         name = "BIG";
         edit(dir + "/BIG.dt", [](Bytes& b) { put16(b, 6, 1000); });
       }},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.what);
    std::string source = dbconvert_test::freshDir(), name;
    in.make(source, name);
    const std::string blocksDir = dbconvert_test::freshDir(), recordsDir = dbconvert_test::freshDir();
    dbconvert_test::copyFiles(source, blocksDir);
    dbconvert_test::copyFiles(source, recordsDir);

    const Rescued blocks = rescueIn(blocksDir, name, rescue::SavePath::blocks);
    const Rescued records = rescueIn(recordsDir, name, rescue::SavePath::byRecord);
    EXPECT_EQ(blocks.code, in.code) << blocks.out << blocks.err;
    EXPECT_EQ(records.code, in.code) << records.out << records.err;
    EXPECT_EQ(blocks.out, records.out);
    EXPECT_EQ(blocks.err, records.err);
    // The ways differ: one write per block of slots against one per record
    // and its index entries.
    EXPECT_LT(blocks.writes * 2, records.writes) << blocks.writes << " writes against " << records.writes;

    const auto a = savedFiles(blocksDir), b = savedFiles(recordsDir);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [file, bytes] : a) {
      ASSERT_TRUE(b.count(file)) << file;
      expectSameFile(file, bytes, b.at(file));
    }
  }
}

// A write of the records that fails is named with its slots, the rescue of
// the table stops, and its data file is left marked, so that the new table
// is refused, never taken for a complete one; the other tables are saved.
TEST(RescueInBlocks, FailedWriteNamesItsSlotsAndLeavesTheTableRefused) {
  const std::string dir = dbconvert_test::freshDir();
  dbconvert_test::copyFiles(dbconvert_test::byHandFixture(), dir);
  const Rescued r = rescueIn(dir, "{x}{x}xx", rescue::SavePath::blocks, failingDataWrite);
  EXPECT_EQ(r.code, 1);
  // 35 contacts in slots 2..36, one block.
  EXPECT_EQ(r.err, "dbrescue: {x}{x}xx.dt: slots 2 to 36 cannot be written; the rescue of the table stopped there\n");
  EXPECT_NE(r.out.find("SAVED: records saved "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; not everything was saved (see above)\n"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::le16(readFile(dir + "/SAVED.dt"), kMarkAt), 1);
  const struct {
    const char* data;
    const char* index;
    bool opens;
  } tables[] = {{".dt", ".nx", false}, {".not", ".nt", true}, {".log", ".lo", true}, {".rem", ".re", true}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.data);
    isam::btDataExt = t.data;
    isam::btIndexExt = t.index;
    const int16_t db = isam::btOpen((dir + "/SAVED").c_str());
    EXPECT_EQ(db > 0, t.opens) << isam::btErrorText();
    if (db > 0) {
      EXPECT_GT(isam::btSize(db), 0);
      isam::btClose(db);
    }
  }
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
}

// Fails one write of a page of SAVED.nx1 (the first), with EIO; every other
// write goes through.
ssize_t failingIndexPageOnce(int fd, const void* buf, size_t n, off_t off) {
  static bool failed = false;
  if (!failed && off >= kHeader && testsupport::fileNameOf(fd) == "SAVED.nx1") {
    failed = true;
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

// Record by record, with a cache of one page so that index pages are
// written back between additions: an index page whose write fails once
// fails the addition (not a refused record) and stops the table's rescue,
// which is left refused, although every later write would go through.
TEST(RescueByRecord, FailedIndexWriteStopsTheTable) {
  const std::string dir = dbconvert_test::freshDir();
  dbconvert_test::copyFiles(dbconvert_test::byHandFixture(), dir);
  const Rescued r = rescueIn(dir, "{x}{x}xx", rescue::SavePath::byRecord, failingIndexPageOnce, 1);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot be written: btAdd: lioInsert failed; the rescue of the table stopped there\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir + "/SAVED.refused")) << "a failed write taken for a refused record";
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  const int16_t db = isam::btOpen((dir + "/SAVED").c_str());
  EXPECT_LE(db, 0);
  if (db > 0) isam::btClose(db);
}

// The builder over a data file of seven-byte-keyed records: slot 1 the
// catalog, then "pear", "apple", a free slot, "pear", "fig", "apple".
class IndexBuilder : public ::testing::Test {
 public:
  static constexpr int kLen = 16;
  std::string dir;
  int16_t data = -1;

  void SetUp() override {
    dir = dbconvert_test::freshDir();
    Bytes b(size_t(kHeader + 7 * kLen), 0);
    put16(b, 0, kLen);         // size
    put16(b, 2, 6);            // a data file
    put16(b, 4, 7);            // format
    put16(b, 6, kLen);         // slot length
    put32(b, 12, 6);           // slots in use: catalog and five records
    put32(b, 20, 4);           // chain head: slot 4
    put16(b, slotAt(1, kLen), 1);
    put16(b, slotAt(1, kLen) + 2, 2);  // {2,7,1}
    put16(b, slotAt(1, kLen) + 4, 7);
    put16(b, slotAt(1, kLen) + 6, 1);
    const char* keys[] = {"pear", "apple", nullptr, "pear", "fig", "apple"};
    for (int n = 2; n <= 7; ++n) {
      if (keys[n - 2] == nullptr) {
        freeSlot(b, n, kLen, 0);
        continue;
      }
      std::memcpy(b.data() + slotAt(n, kLen) + 2, keys[n - 2], std::strlen(keys[n - 2]));
      b[slotAt(n, kLen)] = uint8_t('0' + n);
    }
    writeFile(dir + "/T.dt", b);
    data = isam::lioOpen((dir + "/T.dt").c_str());
    ASSERT_GE(data, 0);
  }
  void TearDown() override {
    if (data >= 0) isam::lioClose(data);
  }
  std::string index(int k) const { return dir + "/T.ix" + std::to_string(k); }
};

TEST_F(IndexBuilder, EntriesInKeyOrderEqualKeysInRecordOrder) {
  std::string why;
  ASSERT_TRUE(rescue::buildRescuedIndexes(data, {{index(0), 2, 7, 1}, {index(1), 0, 1, 1}}, why)) << why;
  // The data file keeps the mark on disk until its caller's clean header.
  EXPECT_EQ(testsupport::le16(readFile(dir + "/T.dt"), kMarkAt), 1);
  const struct {
    int k;
    std::vector<std::pair<std::string, int32_t>> entries;
  } want[] = {
      {0, {{"apple", 3}, {"apple", 7}, {"fig", 6}, {"pear", 2}, {"pear", 5}}},
      {1, {{"2", 2}, {"3", 3}, {"5", 5}, {"6", 6}, {"7", 7}}},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.k);
    const Bytes file = readFile(index(w.k));
    ASSERT_GE(file.size(), size_t(kHeader));
    EXPECT_EQ(testsupport::le16(file, kMarkAt), 0) << "a clean header";
    EXPECT_EQ(testsupport::le32(file, kKeyCountAt), 5u);
    const int16_t ix = isam::lioOpen(index(w.k).c_str());
    ASSERT_GE(ix, 0);
    std::vector<std::pair<std::string, int32_t>> got;
    uint8_t key[32] = {};
    // At the end the cursor stays on the last entry: as many steps as the
    // index counts keys.
    for (int32_t i = 0, n = isam::lioCount(ix); i < n; ++i) {
      const int32_t r = i == 0 ? isam::lioFirst(ix, key) : isam::lioNext(ix, key);
      ASSERT_GT(r, 0);
      got.emplace_back(std::string(reinterpret_cast<const char*>(key), strnlen(reinterpret_cast<const char*>(key), size_t(w.k == 0 ? 7 : 1))), r);
      std::memset(key, 0, sizeof key);
    }
    isam::lioClose(ix);
    EXPECT_EQ(got, w.entries);
  }
}

TEST_F(IndexBuilder, RefusesWhatItCannotBuild) {
  const struct {
    const char* what;
    std::function<void(IndexBuilder&)> damage;
    std::vector<rescue::IndexFile> (*indexes)(const IndexBuilder&);
    const char* why;  // the end of the text, after the file's name
    int mark;         // the data file's mark on disk afterwards
  } cases[] = {
      // Refused before anything is written.
      {"a key past the record", nullptr,
       [](const IndexBuilder& t) { return std::vector<rescue::IndexFile>{{t.index(0), 10, 7, 1}}; },
       ": its key does not fit the records", 0},
      {"a key too long for duplicates", nullptr,
       [](const IndexBuilder& t) { return std::vector<rescue::IndexFile>{{t.index(0), 0, 18, 1}}; },
       ": its key does not fit the records", 0},
      // Found while the keys are taken: the data file is left marked, so
      // that its table is refused until it is mended.
      {"the header counts a record more",
       [](IndexBuilder& t) { isam::lioHeaderOf(t.data)->inUse += 1; },
       [](const IndexBuilder& t) { return std::vector<rescue::IndexFile>{{t.index(0), 2, 7, 1}}; },
       "T.dt: it holds fewer records than its header counts", 1},
      {"the header counts a record less",
       [](IndexBuilder& t) { isam::lioHeaderOf(t.data)->inUse -= 1; },
       [](const IndexBuilder& t) { return std::vector<rescue::IndexFile>{{t.index(0), 2, 7, 1}}; },
       "T.dt: it holds more records than its header counts", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damage) c.damage(*this);
    std::string why;
    EXPECT_FALSE(rescue::buildRescuedIndexes(data, c.indexes(*this), why));
    EXPECT_GE(why.size(), std::strlen(c.why));
    EXPECT_EQ(why.substr(why.size() - std::min(why.size(), std::strlen(c.why))), c.why);
    EXPECT_EQ(testsupport::le16(readFile(dir + "/T.dt"), kMarkAt), c.mark);
    EXPECT_FALSE(fs::exists(index(0))) << "an index file was made";
    isam::lioClose(data);
    data = -1;
    SetUp();
  }
  std::string why;
  EXPECT_FALSE(rescue::buildRescuedIndexes(int16_t(isam::kMaxFiles - 1), {{index(0), 2, 7, 1}}, why));
  EXPECT_EQ(why, "the data file is not open");
}

}  // namespace
