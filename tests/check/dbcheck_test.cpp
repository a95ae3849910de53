// Tests of the database check: a clean database, a table of single
// corruptions each reported in its own words, the cap on the problem list,
// the verdict, the command line, and that no run changes a byte or a
// modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "check/dbcheck.h"
#include "test_support.h"

namespace {

using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

constexpr size_t kHdr = 198;
const std::vector<uint8_t> kMarker = {0x1B, 'd', 'e', 'l', 0x1B};

void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t get24(const std::vector<uint8_t>& b, size_t at) { return (uint32_t(b[at]) << 16) | (uint32_t(b[at + 1]) << 8) | b[at + 2]; }
void set24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 16);
  b[at + 1] = uint8_t(v >> 8);
  b[at + 2] = uint8_t(v);
}

// An index file's bytes, read by the page layout: count, leftmost child,
// then entries of key, child and record number.
struct IndexBytes {
  std::string name;
  std::vector<uint8_t> b;
  int k = 0;
  int pageLen = 0;

  explicit IndexBytes(const std::string& file) : name(file), b(readFile(file)) {
    k = le16(b, 0);
    pageLen = le16(b, 6);
  }
  void save() const { writeFile(name, b); }
  size_t page(uint32_t p) const { return kHdr + size_t(p - 1) * size_t(pageLen); }
  uint32_t root() const { return le32(b, 24); }
  int count(uint32_t p) const { return b[page(p)]; }
  uint32_t leftmost(uint32_t p) const { return get24(b, page(p) + 1); }
  size_t entry(uint32_t p, int i) const { return page(p) + 4 + size_t(i) * size_t(k + 6); }
  uint32_t child(uint32_t p, int i) const { return get24(b, entry(p, i) + size_t(k)); }
  uint32_t recno(uint32_t p, int i) const { return get24(b, entry(p, i) + size_t(k) + 3); }
  uint32_t leftmostLeaf() const {
    uint32_t p = root();
    while (leftmost(p) != 0) p = leftmost(p);
    return p;
  }
  uint32_t pagesInFile() const { return uint32_t((b.size() - kHdr) / size_t(pageLen)); }
  bool onFreeChain(uint32_t p) const {
    for (uint32_t n = le32(b, 20), steps = 0; n != 0 && steps < 1000; n = le32(b, page(n) + 5), ++steps)
      if (n == p) return true;
    return false;
  }
};

// The data file's bytes: slot n of a 64-byte-record file.
struct DataBytes {
  std::string name;
  std::vector<uint8_t> b;
  int len = 0;
  explicit DataBytes(const std::string& file) : name(file), b(readFile(file)) { len = le16(b, 6); }
  void save() const { writeFile(name, b); }
  size_t slot(uint32_t n) const { return kHdr + size_t(n - 1) * size_t(len); }
};

std::string line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

struct CheckRun {
  int status = -1;
  std::string out;
};

// Runs dbcheck with `args`; `stream` picks what is captured: "out" (standard
// output, standard error dropped) or "err" (standard error, output dropped).
CheckRun runCheck(const std::string& args, const std::string& stream = "out") {
  std::string cmd = std::string(DBCHECK_PATH) + " " + args + (stream == "out" ? " 2>/dev/null" : " 2>&1 >/dev/null");
  CheckRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A line against a pattern in which '#' stands for one or more digits and
// every other character for itself.
bool matches(const std::string& text, const std::string& pattern) {
  size_t t = 0;
  for (char c : pattern) {
    if (c == '#') {
      size_t from = t;
      while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
      if (t == from) return false;
    } else if (t >= text.size() || text[t++] != c) {
      return false;
    }
  }
  return t == text.size();
}

bool hasLine(const std::string& text, const std::string& want) {
  for (const std::string& l : lines(text))
    if (l == want) return true;
  return false;
}

// Every file of the directory with its bytes and modification time, after
// the times were set to a fixed day long ago (so that any write shows).
struct Snapshot {
  std::map<std::string, std::pair<std::vector<uint8_t>, std::pair<long, long>>> files;
};

Snapshot freezeAndSnapshot() {
  Snapshot s;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, name.c_str(), times, 0);
    struct stat st {};
    ::stat(name.c_str(), &st);
    s.files[name] = {S_ISREG(st.st_mode) ? readFile(name) : std::vector<uint8_t>{},
                     {long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec)}};
  }
  return s;
}

Snapshot snapshot() {
  Snapshot s;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    struct stat st {};
    ::stat(name.c_str(), &st);
    s.files[name] = {S_ISREG(st.st_mode) ? readFile(name) : std::vector<uint8_t>{},
                     {long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec)}};
  }
  return s;
}

void expectUnchanged(const Snapshot& before, const char* what) {
  Snapshot after = snapshot();
  ASSERT_EQ(before.files.size(), after.files.size()) << what << ": files added or removed";
  for (const auto& [name, content] : before.files) {
    auto it = after.files.find(name);
    ASSERT_NE(it, after.files.end()) << what << ": " << name;
    EXPECT_TRUE(it->second.first == content.first) << what << ": bytes of " << name << " changed";
    EXPECT_EQ(it->second.second, content.second) << what << ": modification time of " << name << " changed";
  }
}

class DbcheckTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  void SetUp() override {
    std::string err = dbcheck_test::makeTestDatabase("T");
    ASSERT_EQ(err, "");
  }
};

// ---- a clean database ----

TEST_F(DbcheckTest, CleanDatabaseGivesSummaryLinesAndExitZero) {
  Snapshot before = freezeAndSnapshot();
  CheckRun r = runCheck("T");
  expectUnchanged(before, "clean");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> got = lines(r.out);
  // 300 contacts added and every 10th deleted again; 40 notes; 20 reminders.
  // 20 keys in an empty index: the 15th splits the root into 3 pages, the
  // five after it fit into the two leaves.
  const char* want[] = {
      "contacts (T.dt): 270 records in use, 30 free slots",
      "  T.nx0: 270 keys, # pages, # levels, # free pages",
      "  T.nx1: 270 keys, # pages, # levels, # free pages",
      "notes (T.not): 40 records in use, 0 free slots",
      "  T.nt0: 40 keys, # pages, 2 levels, 0 free pages",
      "reminders (T.rem): 20 records in use, 0 free slots",
      "  T.re0: 20 keys, 3 pages, 2 levels, 0 free pages",
      "T: no problems found",
  };
  ASSERT_EQ(got.size(), std::size(want)) << r.out;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(matches(got[i], want[i])) << got[i];
}

TEST_F(DbcheckTest, LibraryReportOfTheCleanDatabase) {
  dbcheck::Report rep = dbcheck::checkDatabase("T");
  EXPECT_EQ(rep.tablesFound, 3);  // no letters & calls table
  EXPECT_EQ(rep.problemCount, 0);
  for (const std::string& p : rep.problems) ADD_FAILURE() << p;
  EXPECT_EQ(dbcheck::exitStatus(rep), 0);
}

// ---- single corruptions ----

struct Damage {
  const char* what;
  // Damages the files of database T and returns the problem line expected.
  std::function<std::string()> apply;
  const char* advice;  // the end of the verdict line
};

const char kMend[] = "contacts: run dbmend T";
const char kRescue[] = "contacts: restore from a backup, or save the records with dbrescue T";

const Damage kDamages[] = {
    {"key swapped inside a leaf",
     [] {
       IndexBytes x("T.nx0");
       uint32_t leaf = x.leftmostLeaf();
       std::vector<uint8_t> e0(x.b.begin() + long(x.entry(leaf, 0)), x.b.begin() + long(x.entry(leaf, 1)));
       std::copy(x.b.begin() + long(x.entry(leaf, 1)), x.b.begin() + long(x.entry(leaf, 2)), x.b.begin() + long(x.entry(leaf, 0)));
       std::copy(e0.begin(), e0.end(), x.b.begin() + long(x.entry(leaf, 1)));
       x.save();
       return line("T.nx0: page %u entry 1: key not above the key before it", leaf);
     },
     kMend},
    {"entry missing",
     [] {
       IndexBytes x("T.nx0");
       uint32_t leaf = x.leftmostLeaf();
       int c = x.count(leaf);
       uint32_t lost = x.recno(leaf, c - 1);
       x.b[x.page(leaf)] = uint8_t(c - 1);
       x.save();
       return line("T.nx0: record %u has no entry", lost);
     },
     kMend},
    {"count above 14",
     [] {
       IndexBytes x("T.nx0");
       uint32_t leaf = x.leftmostLeaf();
       x.b[x.page(leaf)] = 15;
       x.save();
       return line("T.nx0: page %u: entry count 15 out of range", leaf);
     },
     kMend},
    {"page reached twice",
     [] {
       IndexBytes x("T.nx1");
       uint32_t root = x.root();
       uint32_t first = x.leftmost(root);
       set24(x.b, x.entry(root, 0) + size_t(x.k), first);
       x.save();
       return line("T.nx1: page %u: reached twice", first);
     },
     kMend},
    {"chain cycle",
     [] {
       // Deleted records 0, 10, ..., 290 sit in slots 2, 12, ..., 292; the
       // chain runs from the last freed (292) down to slot 2.
       DataBytes d("T.dt");
       EXPECT_EQ(le32(d.b, 20), 292u);
       EXPECT_EQ(le32(d.b, d.slot(2) + 5), 0u);
       set32(d.b, d.slot(2) + 5, 292);
       d.save();
       return std::string("T.dt: deletion chain: slot 292 reached twice (a cycle)");
     },
     kMend},
    {"chain member not marked",
     [] {
       DataBytes d("T.dt");
       set32(d.b, d.slot(292) + 5, 5);  // slot 5 holds record 3, in use
       d.save();
       return std::string("T.dt: deletion chain: slot 5 is not marked free");
     },
     kMend},
    {"marked slot off the chain",
     [] {
       DataBytes d("T.dt");
       std::copy(kMarker.begin(), kMarker.end(), d.b.begin() + long(d.slot(5)));
       d.save();
       return std::string("T.dt: slot 5 is marked free but not on the deletion chain");
     },
     kMend},
    {"slots-in-use counter off",
     [] {
       DataBytes d("T.dt");
       EXPECT_EQ(le32(d.b, 12), 271u);  // 270 records and the catalog record
       set32(d.b, 12, 272);
       d.save();
       return std::string("T.dt: slots in use 272 in the header and 30 on the deletion chain, but the file has 301 slots");
     },
     kMend},
    {"slots-in-use counter one too low",
     [] {
       DataBytes d("T.dt");
       set32(d.b, 12, 270);
       d.save();
       return std::string("T.dt: slots in use 270 in the header and 30 on the deletion chain, but the file has 301 slots");
     },
     kMend},
    {"type of the data file",
     [] {
       DataBytes d("T.dt");
       set16(d.b, 2, 7);
       d.save();
       return std::string("T.dt: type 7, expected 6 (a data file)");
     },
     kRescue},
    {"format number of the data file",
     [] {
       DataBytes d("T.dt");
       set16(d.b, 4, 6);
       d.save();
       return std::string("T.dt: format number 6, expected 7");
     },
     kRescue},
    {"slot length one less than the record length",
     [] {
       DataBytes d("T.dt");
       set16(d.b, 6, 63);
       d.save();
       return std::string("T.dt: slot length 63, expected the record length 64");
     },
     kRescue},
    {"catalog key type of a data file",
     [] {
       DataBytes d("T.dt");
       set16(d.b, d.slot(1) + 2 + 6 + 4, 6);
       d.save();
       return std::string("T.dt: catalog record: index 1: key type 6 is no index type");
     },
     kRescue},
    {"index file replaced by a directory",
     [] {
       std::filesystem::remove("T.nx1");
       std::filesystem::create_directory("T.nx1");
       writeFile("T.nx1/inside", std::vector<uint8_t>{1});
       return std::string("T.nx1: a directory, not an index file");
     },
     "contacts: restore from a backup or convert again"},
    {"modified mark of the data file",
     [] {
       DataBytes d("T.dt");
       set16(d.b, 10, 1);
       d.save();
       return std::string("T.dt: not closed cleanly");
     },
     kMend},
    {"modified mark of an index file",
     [] {
       IndexBytes x("T.nx1");
       set16(x.b, 10, 1);
       x.save();
       return std::string("T.nx1: not closed cleanly");
     },
     kMend},
    {"key count off by one",
     [] {
       IndexBytes x("T.nx1");
       set32(x.b, 16, 271);
       x.save();
       return std::string("T.nx1: key count 271 in the header, 270 in the tree");
     },
     kMend},
    {"catalog count 0",
     [] {
       DataBytes d("T.dt");
       set16(d.b, d.slot(1), 0);
       d.save();
       return std::string("T.dt: catalog record: index count 0, expected 1 to 10");
     },
     kRescue},
    {"catalog count 31",
     [] {
       DataBytes d("T.dt");
       set16(d.b, d.slot(1), 31);
       d.save();
       return std::string("T.dt: catalog record: index count 31, expected 1 to 10");
     },
     kRescue},
    {"catalog key past the record end",
     [] {
       DataBytes d("T.dt");
       set16(d.b, d.slot(1) + 2 + 6, 50);  // index 1: offset 50 and length 16 end at 66, past the 64 bytes
       set16(d.b, d.slot(1) + 2 + 6 + 2, 16);
       d.save();
       return std::string(
           "T.dt: catalog record: index 1: key length 16 at offset 50 does not fit (1 to 20 bytes inside the 64-byte record)");
     },
     kRescue},
    {"index file truncated inside a page",
     [] {
       IndexBytes x("T.nx0");
       uint32_t pages = x.pagesInFile();
       x.b.resize(x.b.size() - size_t(x.pageLen / 2));
       x.save();
       return line("T.nx0: partial page at the end (%d bytes past page %u)", x.pageLen - x.pageLen / 2, pages - 1);
     },
     kMend},
    {"index file truncated by its last page",
     [] {
       IndexBytes x("T.nx0");
       uint32_t last = x.pagesInFile();
       bool free = x.onFreeChain(last);
       x.b.resize(x.b.size() - size_t(x.pageLen));
       x.save();
       return free ? line("T.nx0: free page %u: out of range", last)
                   : line("T.nx0: page %u: out of range (file has %u pages)", last, last - 1);
     },
     kMend},
    {"index file missing",
     [] {
       std::filesystem::remove("T.nx1");
       return std::string("T.nx1: missing");
     },
     kMend},
    {"index file replaced by a pipe",
     [] {
       std::filesystem::remove("T.nx1");
       EXPECT_EQ(::mkfifo("T.nx1", 0644), 0);  // opening it blocking would hang the check
       return std::string("T.nx1: not a regular file");
     },
     kMend},
    {"format number of an index file",
     [] {
       IndexBytes x("T.nx0");
       set16(x.b, 4, 8);
       x.save();
       return std::string("T.nx0: format number 8, expected 7");
     },
     kMend},
    {"entry names the catalog record",
     [] {
       IndexBytes x("T.nx0");
       set24(x.b, x.entry(x.leftmostLeaf(), 0) + size_t(x.k) + 3, 1);
       x.save();
       return std::string("T.nx0: entry names record 1, the catalog record");
     },
     kMend},
    {"entry names a free slot",
     [] {
       IndexBytes x("T.nx0");
       set24(x.b, x.entry(x.leftmostLeaf(), 0) + size_t(x.k) + 3, 2);  // slot 2: deleted record 0
       x.save();
       return std::string("T.nx0: entry names free record 2");
     },
     kMend},
    {"entry names a slot past the end",
     [] {
       IndexBytes x("T.nx0");
       uint32_t leaf = x.leftmostLeaf();
       set24(x.b, x.entry(leaf, 0) + size_t(x.k) + 3, 400);
       x.save();
       return line("T.nx0: page %u entry 0: record number 400 out of range", leaf);
     },
     kMend},
    {"two entries for one record",
     [] {
       IndexBytes x("T.nx0");
       uint32_t leaf = x.leftmostLeaf();
       uint32_t r0 = x.recno(leaf, 0);
       set24(x.b, x.entry(leaf, 1) + size_t(x.k) + 3, r0);
       x.save();
       return line("T.nx0: record %u has more than one entry", r0);
     },
     kMend},
    {"record key changed behind the index",
     [] {
       DataBytes d("T.dt");
       d.b[d.slot(5)] = 'Z';  // "K0-..." becomes "Z0-..." in record 3
       d.save();
       return std::string("T.nx0: entry for record 5 holds another key than the record");
     },
     kMend},
    {"damage in the reminders table",
     [] {
       IndexBytes x("T.re0");
       set32(x.b, 16, 19);
       x.save();
       return std::string("T.re0: key count 19 in the header, 20 in the tree");
     },
     "reminders: restore from a backup or convert again"},
    {"catalog count 0 in the reminders table",
     [] {
       DataBytes d("T.rem");
       set16(d.b, d.slot(1), 0);
       d.save();
       return std::string("T.rem: catalog record: index count 0, expected 1 to 10");
     },
     "reminders: restore from a backup, or save the records with dbrescue T"},
    {"slot length of the notes data file",
     [] {
       DataBytes d("T.not");
       set16(d.b, 6, 31);
       d.save();
       return std::string("T.not: slot length 31, expected the record length 32");
     },
     "notes: restore from a backup, or save the records with dbrescue T"},
};

TEST(DbcheckDamage, EachCorruptionReportedInItsOwnWordsWithoutChangingAFile) {
  for (const Damage& c : kDamages) {
    ScratchDir dir;
    ASSERT_EQ(dbcheck_test::makeTestDatabase("T"), "") << c.what;
    const std::string want = c.apply();
    Snapshot before = freezeAndSnapshot();
    CheckRun r = runCheck("T");
    expectUnchanged(before, c.what);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(hasLine(r.out, want)) << c.what << ": want \"" << want << "\" in\n" << r.out;
    std::vector<std::string> got = lines(r.out);
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_TRUE(matches(got.back().substr(0, got.back().find(';')), "T: # problem found") ||
                matches(got.back().substr(0, got.back().find(';')), "T: # problems found"))
        << c.what << ": " << got.back();
    const std::string advice = std::string("; ") + c.advice;
    EXPECT_TRUE(got.back().size() > advice.size() && got.back().compare(got.back().size() - advice.size(), advice.size(), advice) == 0)
        << c.what << ": " << got.back();
    // The check goes on past damage: the contacts table is always summed up.
    EXPECT_TRUE(matches(got.front(), "contacts (T.dt): # records in use, # free slots"))
        << c.what << ": " << got.front();
  }
}

// The printed report of database T.
std::string printedReport() {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return "";
  dbcheck::printReport(dbcheck::checkDatabase("T"), out);
  std::fclose(out);
  std::string r(text, size);
  std::free(text);
  return r;
}

// The check keeps the records' keys and each index file's image from large
// reads; with no memory for them it reads every record and page where it is
// needed. Both give the same report, line for line, on every damage and on
// the clean database.
TEST(DbcheckDamage, HeldKeysAndImagesReportAsReadsOneByOne) {
  struct BudgetReset {
    ~BudgetReset() { dbcheck::setHeldBudget(size_t(64) << 20); }
  } reset;
  std::vector<const Damage*> cases{nullptr};
  for (const Damage& c : kDamages) cases.push_back(&c);
  for (const Damage* c : cases) {
    const char* what = c == nullptr ? "clean" : c->what;
    ScratchDir dir;
    ASSERT_EQ(dbcheck_test::makeTestDatabase("T"), "") << what;
    if (c != nullptr) c->apply();
    dbcheck::setHeldBudget(size_t(64) << 20);
    const std::string held = printedReport();
    dbcheck::setHeldBudget(0);
    const std::string plain = printedReport();
    EXPECT_EQ(held, plain) << what;
    EXPECT_FALSE(plain.empty()) << what;
  }
}

// Runs dbmend on database T in the current directory; its exit status.
int runMend() {
  const std::string cmd = std::string(DBMEND_PATH) + " T >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DbcheckDamage, DbmendCuresWhatTheAdviceSendsItAndNothingElseNamesIt) {
  size_t mended = 0, sentToDbmend = 0;
  for (const Damage& c : kDamages) {
    ScratchDir dir;
    ASSERT_EQ(dbcheck_test::makeTestDatabase("T"), "") << c.what;
    c.apply();
    const std::string advice = lines(runCheck("T").out).back();
    sentToDbmend += std::strcmp(c.advice, kMend) == 0;
    if (advice.find("run dbmend T") == std::string::npos) {
      EXPECT_EQ(advice.find("dbmend"), std::string::npos) << c.what << ": " << advice;
      continue;
    }
    ++mended;
    EXPECT_EQ(runMend(), 0) << c.what;
    const CheckRun after = runCheck("T");
    EXPECT_EQ(after.status, 0) << c.what << ":\n" << after.out;
    EXPECT_EQ(lines(after.out).back(), "T: no problems found") << c.what;
  }
  EXPECT_EQ(mended, sentToDbmend);
  EXPECT_GT(mended, 20u);
}

// ---- the advice, run as printed ----

// The verdict's advice, split at "; ": the tables named before the colon
// and the advice after it.
struct Advice {
  std::vector<std::string> tables;
  std::string text;
};
std::vector<Advice> adviceOf(const std::string& verdictLine) {
  std::vector<Advice> v;
  size_t at = verdictLine.find("; ");
  while (at != std::string::npos) {
    const size_t from = at + 2;
    at = verdictLine.find("; ", from);
    const std::string part = verdictLine.substr(from, at == std::string::npos ? std::string::npos : at - from);
    const size_t colon = part.find(": ");
    Advice a;
    std::istringstream names(part.substr(0, colon));
    for (std::string t; std::getline(names, t, ',');) a.tables.push_back(t[0] == ' ' ? t.substr(1) : t);
    a.text = colon == std::string::npos ? part : part.substr(colon + 2);
    v.push_back(a);
  }
  return v;
}

// The command an advice gives ("run dbmend T", "... save the records with
// cd D && dbrescue T"), or "" when it gives none.
std::string commandOf(const std::string& advice) {
  for (const char* lead : {"run ", "records with "}) {
    const size_t at = advice.find(lead);
    if (at == std::string::npos) continue;
    std::string cmd = advice.substr(at + std::strlen(lead));
    const size_t paren = cmd.find(" (");
    if (paren != std::string::npos) cmd.resize(paren);
    if (cmd.rfind("dbmend ", 0) == 0 || cmd.rfind("dbrescue ", 0) == 0 || cmd.rfind("cd ", 0) == 0) return cmd;
  }
  return "";
}

std::string dirOf(const char* path) { return std::filesystem::path(path).parent_path().string(); }

// Runs a command of the advice as a user would type it, with the programs
// on the path; its exit status.
int runAsPrinted(const std::string& cmd) {
  const std::string shell = "PATH='" + dirOf(DBMEND_PATH) + ":" + dirOf(DBRESCUE_PATH) + ":" + dirOf(DBCHECK_PATH) +
                            ":/usr/bin:/bin' sh -c '" + cmd + "' >/dev/null 2>&1";
  const int st = std::system(shell.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Every command the verdict gives on the database `arg` works: dbmend ends
// with 0 and leaves no problem in the tables it was sent to; dbrescue makes
// a new database that dbcheck finds sound. Returns the commands run.
std::vector<std::string> tryTheAdvice(const std::string& what, const std::string& arg) {
  const std::string verdictLine = lines(runCheck("'" + arg + "'").out).back();
  std::vector<std::string> ran;
  for (const Advice& a : adviceOf(verdictLine)) {
    const std::string cmd = commandOf(a.text);
    if (cmd.empty()) {
      EXPECT_EQ(a.text.find("run "), std::string::npos) << what << ": " << verdictLine;
      continue;
    }
    ran.push_back(cmd);
    const int status = runAsPrinted(cmd);
    if (cmd.find("dbmend") != std::string::npos) {
      EXPECT_EQ(status, 0) << what << ": " << cmd;
      const std::string after = lines(runCheck("'" + arg + "'").out).back();
      for (const Advice& left : adviceOf(after))
        for (const std::string& t : left.tables)
          for (const std::string& mended : a.tables)
            EXPECT_NE(t, mended) << what << ": after " << cmd << ": " << after;
    } else {
      EXPECT_TRUE(status == 0 || status == 1) << what << ": " << cmd << " ended with " << status;
      // The new database lies beside the old one: NAME-rescued.
      const std::string newName = arg + "-rescued";
      const CheckRun check = runCheck("'" + newName + "'");
      EXPECT_EQ(check.status, 0) << what << ": after " << cmd << ":\n" << check.out;
    }
  }
  return ran;
}

// Adds three notes of one contact to the notes of T through the database
// API: the second and third key get the sequence suffixes 1 and 2, and the
// counter of T.nt0 ends at 2.
void addDuplicateNotes() {
  isam::btDataExt = ".not";
  isam::btIndexExt = ".nt";
  const int16_t db = isam::btOpen("T");
  ASSERT_GT(db, 0) << isam::btErrorText();
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> rec(32, uint8_t(i));
    rec[0] = 7;
    rec[1] = rec[2] = rec[3] = 0;
    ASSERT_EQ(isam::btAdd(db, rec.data()), 1) << isam::btErrorText();
  }
  ASSERT_EQ(isam::btClose(db), 1);
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
}

// Sets the modified mark of a file, as a program stopped in a write leaves it.
void markModified(const std::string& file) {
  std::vector<uint8_t> b = readFile(file);
  b[10] = 1;
  writeFile(file, b);
}

TEST(DbcheckAdvice, EveryCommandOfTheVerdictWorksAsPrinted) {
  // The damage table: every command it advises, run as printed.
  size_t commands = 0;
  for (const Damage& c : kDamages) {
    ScratchDir dir;
    ASSERT_EQ(dbcheck_test::makeTestDatabase("T"), "") << c.what;
    c.apply();
    commands += tryTheAdvice(c.what, "T").size();
  }
  EXPECT_GT(commands, size_t(20));

  // Names and states on which a plain "dbmend NAME" would not work.
  const std::string longFolder(62, 'f');
  const struct {
    const char* what;
    std::function<std::string()> make;  // makes the database, answers its name
    std::string advice;                 // the end of the verdict
    size_t commands;                    // how many it gives
  } cases[] = {
      {"a dotted base name",
       [] {
         EXPECT_EQ(dbcheck_test::makeTestDatabase("T.v2"), "");
         markModified("T.v2.dt");
         return std::string("T.v2");
       },
       "; contacts: run dbmend T.v2", 1},
      {"a path too long for the files' names",
       [&] {
         std::filesystem::create_directory("d");
         EXPECT_EQ(dbcheck_test::makeTestDatabase("d/T"), "");
         markModified("d/T.not");
         std::filesystem::rename("d", longFolder);
         return longFolder + "/T";
       },
       "; notes: run dbmend " + longFolder + "/T", 1},
      {"a path too long for dbrescue's files",
       [&] {
         std::filesystem::create_directory("d");
         EXPECT_EQ(dbcheck_test::makeTestDatabase("d/T"), "");
         DataBytes d("d/T.rem");
         set16(d.b, d.slot(1), 0);
         d.save();
         std::filesystem::rename("d", longFolder);
         return longFolder + "/T";
       },
       "; reminders: restore from a backup, or save the records with cd " + longFolder + " && dbrescue T", 1},
      {"an empty notes file beside contacts dbmend would cure",
       [] {
         EXPECT_EQ(dbcheck_test::makeTestDatabase("T"), "");
         markModified("T.dt");
         writeFile("T.not", std::vector<uint8_t>{});
         return std::string("T");
       },
       "; contacts: dbmend refuses the database while the notes table is damaged: restore that table first; "
       "notes: restore from a backup, or save the records with dbrescue T",
       1},
      {"a data file missing beside its index files",
       [] {
         EXPECT_EQ(dbcheck_test::makeTestDatabase("T"), "");
         std::filesystem::remove("T.dt");
         markModified("T.not");
         return std::string("T");
       },
       "; notes: dbmend mends the notes only with the contacts table, and T.dt is missing: restore it from a "
       "backup first; contacts: restore from a backup or convert again",
       0},
      {"a dotted base name whose contacts data file is missing",
       [] {
         EXPECT_EQ(dbcheck_test::makeTestDatabase("T.v2"), "");
         for (const char* f : {"T.v2.dt", "T.v2.nx0", "T.v2.nx1"}) std::filesystem::remove(f);
         markModified("T.v2.not");
         return std::string("T.v2");
       },
       "; notes: dbmend cannot mend it: without T.v2.dt it takes the '.' in T.v2 for an extension; restore "
       "T.v2.dt from a backup",
       0},
      {"notes of 8-byte records, which hold no free slot's link",
       [] {
         EXPECT_EQ(dbcheck_test::makeTestDatabase("T"), "");
         for (const char* f : {"T.not", "T.nt0"}) std::filesystem::remove(f);
         EXPECT_EQ(dbcheck_test::makeTable("T", dbcheck_test::TableSpec{".not", ".nt", 8, {{0, 4, 4}}, 5, 0}), "");
         markModified("T.not");
         return std::string("T");
       },
       "; notes: restore from a backup (its slots cannot hold a free slot's marker and link, which dbmend and "
       "dbrescue need)",
       0},
      {"a sequence counter below a suffix held",
       [] {
         EXPECT_EQ(dbcheck_test::makeTestDatabase("T"), "");
         addDuplicateNotes();
         std::vector<uint8_t> b = readFile("T.nt0");
         for (int i = 0; i < 4; ++i) b[93 + size_t(i)] = 0;
         writeFile("T.nt0", b);
         return std::string("T");
       },
       "; notes: run dbmend T", 1},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string arg = c.make();
    const std::string verdictLine = lines(runCheck("'" + arg + "'").out).back();
    EXPECT_TRUE(verdictLine.size() > c.advice.size() &&
                verdictLine.compare(verdictLine.size() - c.advice.size(), c.advice.size(), c.advice) == 0)
        << c.what << ": " << verdictLine;
    EXPECT_EQ(tryTheAdvice(c.what, arg).size(), c.commands) << c.what;
  }
}

// An index's sequence counter below a suffix it holds: later keys equal to
// held ones would be given a suffix already taken.
TEST(DbcheckDamage, SequenceCounterBelowAHeldSuffix) {
  ScratchDir dir;
  ASSERT_EQ(dbcheck_test::makeTestDatabase("T"), "");
  addDuplicateNotes();
  std::vector<uint8_t> b = readFile("T.nt0");
  ASSERT_EQ(le32(b, 93), 2u);
  b[93] = 1;
  writeFile("T.nt0", b);
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.out, "T.nt0: sequence counter 1 below the suffix 2 that an entry holds (later keys would repeat it)"))
      << r.out;
  EXPECT_EQ(lines(r.out).back(), "T: 1 problem found; notes: run dbmend T");
  // A counter at the highest suffix, or past it, is sound.
  for (uint8_t counter : {2, 9}) {
    b[93] = counter;
    writeFile("T.nt0", b);
    EXPECT_EQ(runCheck("T").status, 0) << int(counter);
  }
}

// Index files without their data file: what a stopped install or copy shows.
TEST(DbcheckDamage, IndexFilesWithoutTheirDataFile) {
  ScratchDir dir;
  ASSERT_EQ(dbcheck_test::makeTestDatabase("T"), "");
  std::filesystem::remove("T.rem");
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.out, "reminders (T.rem): missing")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "T.rem is missing; its index files T.re0 are here")) << r.out;
  EXPECT_EQ(lines(r.out).back(), "T: 1 problem found; reminders: restore from a backup or convert again");
  // Only the index files: still a database with a problem, not none.
  for (const char* f : {"T.dt", "T.not", "T.nt0"}) std::filesystem::remove(f);
  r = runCheck("T");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(hasLine(r.out, "T.dt is missing; its index files T.nx0, T.nx1 are here")) << r.out;
}

TEST_F(DbcheckTest, PartialRecordAtTheEndIsAWarning) {
  // The storage layer writes the next record added past the end over it.
  DataBytes d("T.dt");
  d.b.resize(d.b.size() + 10, 0);
  d.save();
  const std::string warning =
      "T.dt: warning: partial record at the end (10 bytes past slot 301), left by an interrupted "
      "write; nothing to do: the next record added past the end takes its place";
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasLine(r.out, warning)) << r.out;
  EXPECT_EQ(lines(r.out).back(), "T: no problems found (1 warning)");
  // With a problem that dbmend cures, the advice is dbmend's, and the cut
  // record stays as it is.
  d.b = readFile("T.dt");
  set16(d.b, 10, 1);
  d.save();
  r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out).back(), "T: 1 problem found; contacts: run dbmend T");
  EXPECT_EQ(runMend(), 0);
  r = runCheck("T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasLine(r.out, warning)) << r.out;
  EXPECT_EQ(lines(r.out).back(), "T: no problems found (1 warning)");
}

TEST_F(DbcheckTest, EachFileListsItsOwnHundredProblems) {
  // Index 0 loses its root (273 problems); one problem of index 1 and one
  // of the notes are still listed.
  IndexBytes x("T.nx0");
  set32(x.b, 24, 0);
  x.save();
  IndexBytes y("T.nx1");
  set32(y.b, 16, 271);
  y.save();
  std::vector<uint8_t> notes = readFile("T.not");
  set16(notes, 10, 1);
  writeFile("T.not", notes);
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 7u + 100u + 1u + 2u + 1u) << r.out;
  EXPECT_EQ(got[7 + 100], "... and 173 more of T.nx0");
  EXPECT_EQ(got[7 + 101], "T.nx1: key count 271 in the header, 270 in the tree");
  EXPECT_EQ(got[7 + 102], "T.not: not closed cleanly");
  EXPECT_EQ(got.back(), "T: 275 problems found; contacts, notes: run dbmend T");
}

TEST(DbcheckAdvice, KeyLongerThanDbmendCanRebuild) {
  // An index of 18-byte keys without duplicates: sound, and the API opens
  // it, but dbmend makes every index with duplicates and cannot rebuild it.
  ScratchDir dir;
  isam::KeyDef keys[] = {{0, 18, 1}, {-1, 0, 0}};
  ASSERT_EQ(isam::btCreate("T", 32, keys, 0), 1) << isam::btErrorText();
  const int16_t db = isam::btOpen("T");
  ASSERT_GE(db, 1) << isam::btErrorText();
  std::vector<uint8_t> rec(32, 'a');
  ASSERT_EQ(isam::btAdd(db, rec.data()), 1) << isam::btErrorText();
  ASSERT_EQ(isam::btClose(db), 1);
  const std::string warning =
      "T.dt: warning: catalog record: index 0: key length 18, more than the 17 bytes dbmend can rebuild";
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasLine(r.out, warning)) << r.out;
  EXPECT_EQ(lines(r.out).back(), "T: no problems found (1 warning)");
  // Not closed cleanly: dbmend is not the advice.
  std::vector<uint8_t> b = readFile("T.dt");
  set16(b, 10, 1);
  writeFile("T.dt", b);
  r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out).back(),
            "T: 1 problem found; contacts: restore from a backup, or save the records with dbrescue T");
  EXPECT_EQ(runMend(), 255);
  EXPECT_TRUE(readFile("T.dt") == b);
}

// ---- links from the other tables to the contacts ----

// Creates a table of `records` (each recordSize bytes) with btCreate and
// btAdd, then deletes the records whose numbers `deleted` lists.
void addTable(const std::string& name, const char* dataExt, const char* indexExt, int16_t recordSize,
              std::vector<isam::KeyDef> keys, const std::vector<std::vector<uint8_t>>& records,
              const std::vector<int32_t>& deleted = {}) {
  isam::btDataExt = dataExt;
  isam::btIndexExt = indexExt;
  keys.push_back({-1, 0, 0});
  ASSERT_EQ(isam::btCreate(name.c_str(), recordSize, keys.data(), 1), 1) << isam::btErrorText();
  const int16_t db = isam::btOpen(name.c_str());
  ASSERT_GE(db, 1) << isam::btErrorText();
  for (std::vector<uint8_t> r : records) ASSERT_EQ(isam::btAdd(db, r.data()), 1) << isam::btErrorText();
  for (int32_t n : deleted) {
    std::vector<uint8_t> r = records[size_t(n - 2)];
    ASSERT_EQ(isam::btRead(db, r.data()), 1) << isam::btErrorText();
    std::vector<uint8_t> current(static_cast<size_t>(recordSize));
    ASSERT_EQ(isam::btCurrent(db, current.data()), n);
    ASSERT_EQ(isam::btDelete(db), 1) << isam::btErrorText();
  }
  ASSERT_EQ(isam::btClose(db), 1);
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
}

// Records of `size` bytes, record i holding i + 1 as its first byte and the
// given contact number at `at`.
std::vector<std::vector<uint8_t>> linked(int size, int at, const std::vector<uint32_t>& contacts) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < contacts.size(); ++i) {
    std::vector<uint8_t> r(size_t(size), 0);
    r[0] = uint8_t(i + 1);
    set32(r, size_t(at), contacts[i]);
    out.push_back(r);
  }
  return out;
}

// Contacts of `size` bytes with a text key at 0: "C1", "C2", ...
std::vector<std::vector<uint8_t>> contactRecords(int size, int n) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 1; i <= n; ++i) {
    const std::string key = testsupport::concat("C", std::to_string(i));
    std::vector<uint8_t> r(size_t(size), 0);
    std::copy(key.begin(), key.end(), r.begin());
    out.push_back(r);
  }
  return out;
}

// Notes, letters & calls and reminders of a database whose contacts are
// records 2 to 5, record 3 deleted. Contact numbers by hand: 2, 4 and 5 are
// live; 1 is the catalog record, 3 is free, 0 and 99 name no record.
void addLinkedTables(const std::string& name) {
  addTable(name, ".not", ".nt", 259, {{0, 4, 4}}, linked(259, 0, {2, 3, 4, 99}));
  addTable(name, ".log", ".lo", 54, {{0, 4, 4}}, linked(54, 0, {1, 5}));
  addTable(name, ".rem", ".re", 72, {{0, 4, 4}}, linked(72, 4, {5, 0}));
}

TEST(DbcheckLinks, ConvertedDatabaseReportsRecordsWithoutTheirContact) {
  const struct {
    const char* what;
    std::string name;
    int16_t contactSize;
  } cases[] = {
      {"contact records of the new size", "T", 1825},
      {"the temporary name", "{x}{x}xx", 64},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    addTable(c.name, ".dt", ".nx", c.contactSize, {{0, 16, 1}}, contactRecords(c.contactSize, 4), {3});
    addLinkedTables(c.name);
    const CheckRun r = runCheck("'" + c.name + "'");
    EXPECT_EQ(r.status, 1) << c.what;
    const std::string& n = c.name;
    for (const std::string& want :
         {n + ".not: record 3: contact 3 is not a live contact record",
          n + ".not: record 5: contact 99 is not a live contact record",
          n + ".log: record 2: contact 1 is not a live contact record",
          n + ".rem: record 3: contact 0 is not a live contact record",
          "notes (" + n + ".not): 4 records in use, 0 free slots, 2 without a live contact",
          "letters & calls (" + n + ".log): 2 records in use, 0 free slots, 1 without a live contact",
          n + ": 4 problems found; notes, letters & calls, reminders: restore from a backup or convert again"})
      EXPECT_TRUE(hasLine(r.out, want)) << c.what << ": want \"" << want << "\" in\n" << r.out;
  }
}

TEST(DbcheckLinks, PreviousGenerationOnlyCountsThem) {
  ScratchDir dir;
  addTable("T", ".dt", ".nx", 1228, {{0, 16, 1}}, contactRecords(1228, 4), {3});
  addTable("T", ".not", ".nt", 259, {{0, 4, 4}}, linked(259, 0, {2, 3, 4, 99}));
  const CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasLine(r.out, "notes (T.not): 4 records in use, 0 free slots, 2 without a live contact")) << r.out;
  EXPECT_EQ(lines(r.out).back(), "T: no problems found");
}

TEST(DbcheckLinks, OtherRecordSizesAreNotLinked) {
  // Contacts of neither generation's size: nothing is known of the links.
  ScratchDir dir;
  addTable("T", ".dt", ".nx", 64, {{0, 16, 1}}, contactRecords(64, 4), {3});
  addLinkedTables("T");
  const CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasLine(r.out, "notes (T.not): 4 records in use, 0 free slots")) << r.out;
}

TEST_F(DbcheckTest, ModifiedMarkedFilesAreCheckedInFull) {
  // The database API refuses these files; the check reads them all the same.
  for (const char* f : {"T.dt", "T.nx0", "T.nx1"}) {
    std::vector<uint8_t> b = readFile(f);
    set16(b, 10, 1);
    writeFile(f, b);
  }
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.out, "contacts (T.dt): 270 records in use, 30 free slots")) << r.out;
  EXPECT_NE(r.out.find("\n  T.nx0: 270 keys, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  T.nx1: 270 keys, "), std::string::npos) << r.out;
  EXPECT_TRUE(hasLine(r.out, "T: 3 problems found; contacts: run dbmend T")) << r.out;
}

TEST_F(DbcheckTest, ProblemListStopsAtOneHundredAndCountsTheRest) {
  // Index 0 loses its root: the tree is empty, so 270 records have no entry,
  // and the key count, the pages in use and the page total disagree.
  IndexBytes x("T.nx0");
  set32(x.b, 24, 0);
  x.save();
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> got = lines(r.out);
  // 7 summary lines (3 tables, 4 indexes), 100 problems, the rest, the verdict.
  ASSERT_EQ(got.size(), 7u + 100u + 2u) << r.out;
  EXPECT_EQ(got[7], "T.nx0: key count 270 in the header, 0 in the tree");
  EXPECT_EQ(got[7 + 99], "T.nx0: record 109 has no entry");  // records 3.., every 10th slot (2, 12, ...) free
  EXPECT_EQ(got[7 + 100], "... and 173 more of T.nx0");
  EXPECT_EQ(got.back(), "T: 273 problems found; contacts: run dbmend T");
}

TEST_F(DbcheckTest, TreeProblemsComeBeforeTheEntryProblemsTheyExplain) {
  // Only the keys of the first two entries of a leaf change places; the
  // record numbers stay, so both entries now hold the other record's key.
  IndexBytes x("T.nx0");
  const uint32_t leaf = x.leftmostLeaf();
  const uint32_t r0 = x.recno(leaf, 0), r1 = x.recno(leaf, 1);
  std::vector<uint8_t> k0(x.b.begin() + long(x.entry(leaf, 0)), x.b.begin() + long(x.entry(leaf, 0)) + x.k);
  std::copy_n(x.b.begin() + long(x.entry(leaf, 1)), x.k, x.b.begin() + long(x.entry(leaf, 0)));
  std::copy(k0.begin(), k0.end(), x.b.begin() + long(x.entry(leaf, 1)));
  x.save();
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 7u + 3u + 1u) << r.out;
  EXPECT_EQ(got[7], line("T.nx0: page %u entry 1: key not above the key before it", leaf));
  EXPECT_EQ(got[8], line("T.nx0: entry for record %u holds another key than the record", r0));
  EXPECT_EQ(got[9], line("T.nx0: entry for record %u holds another key than the record", r1));
  EXPECT_EQ(got[10], "T: 3 problems found; contacts: run dbmend T");
}

TEST_F(DbcheckTest, DamagedNotesAndRemindersGetTheirOwnAdvice) {
  std::vector<uint8_t> notes = readFile("T.not");
  set16(notes, 10, 1);
  writeFile("T.not", notes);
  std::vector<uint8_t> rem = readFile("T.re0");
  set16(rem, 10, 1);
  writeFile("T.re0", rem);
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out).back(), "T: 2 problems found; notes: run dbmend T; reminders: restore from a backup or convert again");
}

// ---- verdict and exit status ----

TEST(DbcheckVerdict, CountAndAdvicePerTable) {
  struct Case {
    int64_t perTable[4];  // contacts, notes, letters & calls, reminders
    int64_t beyondMend[4];
    const char* want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {}, "DB: no problems found"},
      {{1, 0, 0, 0}, {}, "DB: 1 problem found; contacts: run dbmend DB"},
      {{2, 1, 0, 2}, {}, "DB: 5 problems found; contacts, notes: run dbmend DB; reminders: restore from a backup or convert again"},
      {{0, 0, 2, 0}, {}, "DB: 2 problems found; letters & calls: restore from a backup or convert again"},
      {{0, 0, 1, 1}, {}, "DB: 2 problems found; letters & calls, reminders: restore from a backup or convert again"},
      // A cut record or a broken catalog in the notes: dbmend cannot help there.
      {{3, 2, 0, 0}, {0, 1, 0, 0}, "DB: 5 problems found; contacts: run dbmend DB; notes: restore from a backup or convert again"},
      {{0, 1, 0, 1}, {0, 1, 0, 0}, "DB: 2 problems found; notes, reminders: restore from a backup or convert again"},
  };
  for (const Case& c : cases) {
    dbcheck::Report rep;
    rep.database = "DB";
    rep.tablesFound = 4;
    for (int t = 0; t < 4; ++t) {
      rep.tableProblems[t] = c.perTable[t];
      rep.tableBeyondMend[t] = c.beyondMend[t];
      rep.problemCount += c.perTable[t];
    }
    EXPECT_EQ(dbcheck::verdict(rep), c.want);
    EXPECT_EQ(dbcheck::exitStatus(rep), rep.problemCount == 0 ? 0 : 1) << c.want;
  }
  dbcheck::Report none;
  none.database = "DB";
  EXPECT_EQ(dbcheck::exitStatus(none), 2);
}

// ---- command line ----

TEST_F(DbcheckTest, QuietPrintsNothingAndSetsTheStatus) {
  CheckRun clean = runCheck("-q T");
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "");
  std::vector<uint8_t> b = readFile("T.dt");
  set16(b, 10, 1);
  writeFile("T.dt", b);
  for (const char* stream : {"out", "err"}) {
    CheckRun damaged = runCheck("-q T", stream);
    EXPECT_EQ(damaged.status, 1) << stream;
    EXPECT_EQ(damaged.out, "") << stream;
    CheckRun missing = runCheck("-q NOPE", stream);
    EXPECT_EQ(missing.status, 2) << stream;
    EXPECT_EQ(missing.out, "") << stream;
  }
}

TEST(DbcheckCommandLine, UsageHelpAndMissingDatabase) {
  ScratchDir dir;
  struct Case {
    const char* args;
    const char* stream;  // where the text goes
    int status;
    const char* starts;  // the text's beginning
  };
  const Case cases[] = {
      {"", "err", 2, "dbcheck: no database name given\nTry 'dbcheck --help'.\n"},
      {"-x T", "err", 2, "dbcheck: unknown option '-x'\nTry 'dbcheck --help'.\n"},
      {"T --quiet", "err", 2, "dbcheck: unknown option '--quiet'\n"},
      {"T U", "err", 2, "dbcheck: unexpected argument 'U'\nTry 'dbcheck --help'.\n"},
      {"-q", "err", 2, "dbcheck: no database name given\n"},
      {"-- -q", "err", 2, "dbcheck: no data file of -q exists"},
      {"-h", "out", 0, "Usage: dbcheck [-q] <database>\n"},
      {"--help", "out", 0, "Usage: dbcheck [-q] <database>\n"},
      {"NOPE", "err", 2, "dbcheck: no data file of NOPE exists"},
  };
  for (const Case& c : cases) {
    CheckRun r = runCheck(c.args, c.stream);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out.compare(0, std::strlen(c.starts), c.starts), 0) << c.args << ": " << r.out;
    CheckRun other = runCheck(c.args, std::strcmp(c.stream, "out") == 0 ? "err" : "out");
    EXPECT_EQ(other.out, "") << c.args;
  }
}

TEST_F(DbcheckTest, OnlyExistingTablesAreChecked) {
  // Only the reminders table left: the others are skipped, not reported.
  for (const char* f : {"T.dt", "T.nx0", "T.nx1", "T.not", "T.nt0"}) std::filesystem::remove(f);
  CheckRun r = runCheck("T");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "reminders (T.rem): 20 records in use, 0 free slots\n"
            "  T.re0: 20 keys, 3 pages, 2 levels, 0 free pages\n"
            "T: no problems found\n");
}

}  // namespace
