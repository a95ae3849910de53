// Tests of mig1: the checks of the old database, the disk-space rule, the
// temporary database and the header file, through the program and, for the
// free-space figure, through the stage function with a test probe.
#include <sys/stat.h>
#include <cerrno>

#include "conv1_support.h"
#include "convert/mig1.h"

namespace {

using namespace conv1;

const char kOk[] = "Creating new temporary database\nTransferring header information\n";
const char kMissing[] =
    "ERROR: OLD does not exist\nAre you sure you entered the name of\nthe database correctly?\n";

// Old contacts with distinct names.
std::vector<Bytes> someContacts(int n) {
  std::vector<Bytes> v;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "NAME%04d", i);
    v.push_back(oldContact(name, name, ""));
  }
  return v;
}

Output mig1(const std::vector<std::string>& args) { return run(MIG1_PATH, args); }

const char* const kTempFiles[] = {"{x}{x}xx.hdr", "{x}{x}xx.dt",  "{x}{x}xx.nx0", "{x}{x}xx.nx1",
                                  "{x}{x}xx.nx2", "{x}{x}xx.nx3", "{x}{x}xx.nx4", "{x}{x}xx.nx5",
                                  "{x}{x}xx.not", "{x}{x}xx.nt0", "{x}{x}xx.log", "{x}{x}xx.lo0",
                                  "{x}{x}xx.rem", "{x}{x}xx.re0"};

bool noTempFiles() {
  for (const char* f : kTempFiles)
    if (fs::exists(f)) return false;
  return true;
}

TEST(Mig1, Usage) {
  ScratchDir dir;
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"A", "B"}}) {
    Output o = mig1(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Usage: mig1 <database>\n\n");
  }
}

TEST(Mig1, EachMissingOldFileStopsIt) {
  // Any one of the nine files missing: the message names the database.
  for (const char* ext : {".hdr", ".dt", ".nx0", ".nx1", ".nx2", ".nx3", ".nx4", ".not", ".nt0"}) {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(2));
    fs::remove(std::string("OLD") + ext);
    Output o = mig1({"OLD"});
    EXPECT_EQ(o.code, 1) << ext;
    EXPECT_EQ(o.out, "") << ext;
    EXPECT_EQ(o.err, kMissing) << ext;
    EXPECT_TRUE(noTempFiles()) << ext;
  }
}

TEST(Mig1, MissingLettersAndCallsPass) {
  ScratchDir dir;
  makeOldDatabase("OLD", someContacts(2));
  fs::remove("OLD.log");
  fs::remove("OLD.lo0");
  Output o = mig1({"OLD"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, kOk);
}

TEST(Mig1, OldDatabaseThatCannotBeOpenedOrIsCorrupt) {
  {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(2));
    // The modified mark of an interrupted program: the store refuses it.
    Bytes dt = readFile("OLD.dt");
    put16(&dt[10], 1);
    writeFile("OLD.dt", dt);
    Output o = mig1({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "ERROR: couldn't open database OLD\n");
    EXPECT_TRUE(noTempFiles());
  }
  {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(2));
    // Index 0 put back to before the last add: one key fewer than records.
    fs::copy_file("OLD.nx0", "saved.nx0");
    addRecords("OLD", ".dt", ".nx", {oldContact("EXTRA", "EXTRA", "")});
    fs::copy_file("saved.nx0", "OLD.nx0", fs::copy_options::overwrite_existing);
    Output o = mig1({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "ERROR: database OLD corrupt. Run old dbmend\n");
    EXPECT_TRUE(noTempFiles());
  }
}

// ---- free space ----

TEST(Mig1, RecordRoomArithmetic) {
  // Expected values worked out with exact integer arithmetic.
  const struct { uint64_t clusters, sectors, bytes; int64_t records; } cases[] = {
      {0, 64, 512, 0},
      {1, 1, 1824, 0},
      {1, 1, 1825, 1},
      {100, 1, 1825, 100},
      {184324, 1, 1, 100},                    // 101 x 1825 - 1 bytes
      {1ull << 32, 1ull << 10, 1ull << 16, 157934452685869},         // 2^58 bytes
      {1ull << 50, 1, 1ull << 20, 646899518201321262},               // 2^70 bytes
      {1824, 1, 1ull << 60, 1152289766796103498},                    // 1824 x 2^60
      {(1ull << 40) + 1824, 1, 1ull << 24, 10107804988663667},
      {~0ull, 1, 1, 10107804971895644},                              // 2^64 - 1 bytes
      {~0ull, 1, 4096, 9223372036854775807},                         // beyond: saturated
      {~0ull, ~0ull, ~0ull, 9223372036854775807},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert::recordRoom({c.clusters, c.sectors, c.bytes}), c.records)
        << c.clusters << " " << c.sectors << " " << c.bytes;
}

// Free bytes that the test probe reports (one byte per "cluster").
uint64_t probeBytes = 0;

TEST(Mig1, DiskSpaceBoundary) {
  const struct { uint64_t bytes; int code; const char* err; } cases[] = {
      // 100 contacts: room for exactly 100 records is refused, and the
      // message asks for (100 + 20) x 1825 bytes.
      {100 * 1825, 1,
       "ERROR: not enough disk space available to convert\n"
       "Free up at least 219000 bytes and try again\n"},
      {101 * 1825 - 1, 1,
       "ERROR: not enough disk space available to convert\n"
       "Free up at least 219000 bytes and try again\n"},
      {101 * 1825, 0, kOk},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(100));
    probeBytes = c.bytes;  // the child inherits it
    Output o = inChild([] {
      convert::setDiskFreeProbe([](convert::DiskFree& d) {
        d = {probeBytes, 1, 1};
        return true;
      });
      char prog[] = "mig1", name[] = "OLD";
      char* argv[] = {prog, name, nullptr};
      return convert::mig1Main(2, argv);
    });
    EXPECT_EQ(o.code, c.code) << c.bytes;
    EXPECT_EQ(o.out, "") << c.bytes;
    EXPECT_EQ(o.err, c.err) << c.bytes;
    EXPECT_EQ(fs::exists("{x}{x}xx.dt"), c.code == 0) << c.bytes;
  }
}

TEST(Mig1, EmptyOldDatabaseAndRealFreeSpace) {
  ScratchDir dir;
  makeOldDatabase("OLD", {});
  Output o = mig1({"OLD"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kOk);
  EXPECT_GT(convert::freeRecordSpace(), 0);
}

// ---- the temporary database ----

TEST(Mig1, NewTablesAndTheirCatalogs) {
  ScratchDir dir;
  makeOldDatabase("OLD", someContacts(3));
  Output o = mig1({"OLD"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kOk);
  for (const char* f : kTempFiles) EXPECT_TRUE(fs::exists(f)) << f;

  // Catalog record (record 1, after the 198-byte file header): the number of
  // indexes, then offset, length and type of each, little-endian.
  const struct { const char* file; int recSize; Bytes catalog; } tables[] = {
      {"{x}{x}xx.dt", 1825,
       {6, 0, 0, 0, 16, 0, 1, 0, 114, 0, 16, 0, 1, 0, 252, 0, 11, 0, 1, 0,
        0xB8, 1, 4, 0, 9, 0, 0x98, 1, 16, 0, 1, 0, 0xA8, 1, 16, 0, 1, 0}},
      {"{x}{x}xx.not", 259, {1, 0, 0, 0, 4, 0, 4, 0}},
      {"{x}{x}xx.log", 54, {1, 0, 0, 0, 4, 0, 4, 0}},
      {"{x}{x}xx.rem", 72, {1, 0, 0, 0, 4, 0, 4, 0}},
  };
  for (const auto& t : tables) {
    Bytes b = readFile(t.file);
    ASSERT_EQ(b.size(), size_t(198 + t.recSize)) << t.file;  // the catalog record only
    EXPECT_EQ(get16(&b[0]), t.recSize) << t.file;
    Bytes cat(b.begin() + 198, b.end());
    Bytes expect(size_t(t.recSize), 0);
    std::copy(t.catalog.begin(), t.catalog.end(), expect.begin());
    EXPECT_EQ(cat, expect) << t.file;
  }
  // Every index takes duplicates: stored key = key length + 3, flag at 91.
  const struct { const char* file; int type; int keyLen; } indexes[] = {
      {"{x}{x}xx.nx0", 1, 16}, {"{x}{x}xx.nx1", 1, 16}, {"{x}{x}xx.nx2", 1, 11},
      {"{x}{x}xx.nx3", 9, 4},  {"{x}{x}xx.nx4", 1, 16}, {"{x}{x}xx.nx5", 1, 16},
      {"{x}{x}xx.nt0", 4, 4},  {"{x}{x}xx.lo0", 4, 4},  {"{x}{x}xx.re0", 4, 4},
  };
  for (const auto& ix : indexes) {
    Bytes b = readFile(ix.file);
    ASSERT_GE(b.size(), 198u) << ix.file;
    EXPECT_EQ(get16(&b[0]), ix.keyLen + 3) << ix.file;
    EXPECT_EQ(get16(&b[2]) & 0x7F, ix.type) << ix.file;
    EXPECT_EQ(get16(&b[91]), 1) << ix.file;
  }
  // The old database is only read.
  EXPECT_EQ(get16(&readFile("OLD.dt")[10]), 0);
}

TEST(Mig1, SecondRunStopsAtTheContactTable) {
  ScratchDir dir;
  Bytes hdr = oldHeader();
  hdr[100] = 'A';
  makeOldDatabase("OLD", someContacts(2), hdr);
  ASSERT_EQ(mig1({"OLD"}).code, 0);
  Bytes before = readFile("{x}{x}xx.hdr");
  // A changed old header would show in the new one if it were converted again.
  hdr[100] = 'B';
  writeFile("OLD.hdr", hdr);
  Output o = mig1({"OLD"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Creating new temporary database\nERROR: {x}{x}xx already exists\n");
  EXPECT_EQ(readFile("{x}{x}xx.hdr"), before);
}

TEST(Mig1, CreationFailures) {
  // A file in the way makes btCreate fail: its data file (0, "exists") or an
  // index file (-1). The contact table stops the stage at once; a failure of
  // the other three is reported, the header is still converted, and the
  // stage ends with exit code 1 and what to do.
  const std::string again =
      "Transferring header information\n"
      "ERROR: not every table of {x}{x}xx could be created: remove {x}{x}xx.* and start again\n";
  const struct { const char* inTheWay; int code; std::string err; } cases[] = {
      {"{x}{x}xx.dt", 1, "Creating new temporary database\nERROR: {x}{x}xx already exists\n"},
      {"{x}{x}xx.nx3", 1, "Creating new temporary database\nERROR: couldn't btcreate {x}{x}xx\n"},
      {"{x}{x}xx.not", 1, "Creating new temporary database\nERROR: notes exists\n" + again},
      {"{x}{x}xx.nt0", 1, "Creating new temporary database\nERROR: couldn't create notes {x}{x}xx\n" + again},
      {"{x}{x}xx.log", 1, "Creating new temporary database\nERROR: log already exists\n" + again},
      {"{x}{x}xx.lo0", 1, "Creating new temporary database\nERROR: couldn't create log{x}{x}xx\n" + again},
      {"{x}{x}xx.rem", 1, "Creating new temporary database\nERROR: reminder  already exists\n" + again},
      {"{x}{x}xx.re0", 1,
       "Creating new temporary database\nERROR: couldn't create reminder {x}{x}xx\n" + again},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(1));
    writeFile(c.inTheWay, {1, 2, 3});
    Output o = mig1({"OLD"});
    EXPECT_EQ(o.code, c.code) << c.inTheWay;
    EXPECT_EQ(o.out, "") << c.inTheWay;
    EXPECT_EQ(o.err, c.err) << c.inTheWay;
    EXPECT_EQ(readFile(c.inTheWay), (Bytes{1, 2, 3})) << c.inTheWay;
    // The rest of the run: the header is converted after a lesser table failed.
    if (c.err.find("Transferring") != std::string::npos) {
      EXPECT_EQ(readFile("{x}{x}xx.hdr").size(), size_t(kNewHeaderSize)) << c.inTheWay;
    }
  }
}

// A second mig1 over a finished conversion whose contact table was removed:
// the three other tables are stale (mig3 and mig4 would add their records a
// second time), so the stage reports them as it always did and fails.
TEST(Mig1, SecondRunOverStaleTablesFails) {
  ScratchDir dir;
  makeOldDatabase("OLD", someContacts(2));
  ASSERT_EQ(mig1({"OLD"}).code, 0);
  for (const char* f : {"{x}{x}xx.dt", "{x}{x}xx.nx0", "{x}{x}xx.nx1", "{x}{x}xx.nx2", "{x}{x}xx.nx3",
                        "{x}{x}xx.nx4", "{x}{x}xx.nx5"})
    ASSERT_TRUE(fs::remove(f)) << f;
  Output o = mig1({"OLD"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Creating new temporary database\n"
            "ERROR: notes exists\n"
            "ERROR: log already exists\n"
            "ERROR: reminder  already exists\n"
            "Transferring header information\n"
            "ERROR: not every table of {x}{x}xx could be created: remove {x}{x}xx.* and start again\n");
  EXPECT_TRUE(fs::exists("{x}{x}xx.dt"));  // the contact table is made again
}

// When the free space cannot be asked for, the stage says so with the
// system's reason, not that there is too little of it.
TEST(Mig1, FreeSpaceThatCannotBeAskedFor) {
  ScratchDir dir;
  makeOldDatabase("OLD", someContacts(3));
  Output o = inChild([] {
    convert::setDiskFreeProbe([](convert::DiskFree&) {
      errno = EIO;
      return false;
    });
    char prog[] = "mig1", name[] = "OLD";
    char* argv[] = {prog, name, nullptr};
    return convert::mig1Main(2, argv);
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "ERROR: cannot find the free space on the current drive: Input/output error\n");
  EXPECT_TRUE(noTempFiles());
}

TEST(Mig1, HeaderFileFailures) {
  {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(1));
    fs::create_directory("{x}{x}xx.hdr");
    Output o = mig1({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Creating new temporary database\ncouldn't create {x}{x}xx.hdr\n");
  }
  const struct { const char* what; size_t size; uint16_t format; int code; const char* out; } cases[] = {
      {"one byte short", 6019, 12859, 1, "ERROR: can't read OLD.hdr\n"},
      {"empty", 0, 12859, 1, "ERROR: can't read OLD.hdr\n"},
      {"wrong format", 6020, 13067, 1, "ERROR: Wrong data file version\n"},
      {"exact", 6020, 12859, 0, ""},
      {"7000 bytes", 7000, 12859, 0, ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Bytes hdr(c.size, 'x');
    if (c.size >= 2) put16(hdr.data(), c.format);
    makeOldDatabase("OLD", someContacts(1), hdr);
    Output o = mig1({"OLD"});
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, kOk) << c.what;
    EXPECT_EQ(fs::exists("{x}{x}xx.hdr") ? readFile("{x}{x}xx.hdr").size() : 1u,
              c.code == 0 ? size_t(kNewHeaderSize) : 0u)
        << c.what;
  }
  {
    // A write that stops short: files may grow to 12 blocks of 512 bytes,
    // enough for the empty tables but not for the 6418-byte header.
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(1));
    Output o = run("/bin/sh", {"-c", "trap \"\" XFSZ; ulimit -f 12; exec \"$0\" OLD", MIG1_PATH});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "ERROR: can't write {x}{x}xx.hdr\n");
    EXPECT_EQ(o.err, kOk);
  }
}

TEST(Mig1, HeaderFileIsNeverWrittenThroughALinkOrAPipe) {
  // Whatever stands under the header file's name that is not a regular
  // file of the folder: refused before the tables are made, nothing
  // written where it points, no wait on a pipe.
  const char* const kinds[] = {"link to a file", "dangling link", "link to a folder", "pipe"};
  for (const char* kind : kinds) {
    ScratchDir dir;
    makeOldDatabase("OLD", someContacts(1));
    fs::create_directory("away");
    writeFile("away/target", Bytes(10, 0x55));
    const std::string k = kind;
    if (k == "link to a file") fs::create_symlink("away/target", "{x}{x}xx.hdr");
    if (k == "dangling link") fs::create_symlink("away/none", "{x}{x}xx.hdr");
    if (k == "link to a folder") fs::create_directory_symlink("away", "{x}{x}xx.hdr");
    if (k == "pipe") {
      ASSERT_EQ(::mkfifo("{x}{x}xx.hdr", 0644), 0);
    }
    Output o = run("/usr/bin/timeout", {"20", MIG1_PATH, "OLD"});
    EXPECT_EQ(o.code, 1) << kind;
    EXPECT_EQ(o.out, "") << kind;
    EXPECT_EQ(o.err, "Creating new temporary database\ncouldn't create {x}{x}xx.hdr\n") << kind;
    EXPECT_EQ(readFile("away/target"), Bytes(10, 0x55)) << kind;
    EXPECT_FALSE(fs::exists("away/none")) << kind;
    EXPECT_FALSE(fs::exists("{x}{x}xx.dt")) << kind;
  }
}

TEST(Mig1, LongerNewHeaderFileIsNotTruncated) {
  ScratchDir dir;
  makeOldDatabase("OLD", someContacts(1));
  writeFile("{x}{x}xx.hdr", Bytes(7000, 0xEE));
  Output o = mig1({"OLD"});
  ASSERT_EQ(o.code, 0) << o.err;
  Bytes b = readFile("{x}{x}xx.hdr");
  ASSERT_EQ(b.size(), 7000u);
  EXPECT_EQ(get16(&b[0]), 13067);
  EXPECT_EQ(b[6417], 0);
  EXPECT_EQ(b[6418], 0xEE);
}

// ---- the header offset table ----

// One field (or array of fields) of the new header taken from the old one:
// new offset, old offset, elements, new and old width of an element, and
// kind: 'v' number, 'b' byte or block, 't' text, 'c' at most n characters.
struct Copy {
  int newOff, oldOff, count, newWidth, oldWidth;
  char kind;
};

// Written down from the header tables.
const Copy kCopies[] = {
    {4, 4, 10, 4, 4, 'v'},         {44, 44, 1, 1, 1, 'b'},       {45, 45, 1, 1, 1, 'b'},
    {46, 46, 1, 3, 3, 't'},        {49, 49, 1, 1, 1, 'b'},       {50, 50, 1, 2, 2, 'v'},
    {52, 52, 1, 2, 2, 'v'},        {54, 54, 1, 2, 2, 'v'},       {56, 56, 1, 1, 1, 'b'},
    {57, 57, 1, 1, 1, 'b'},        {58, 58, 1, 1, 1, 'b'},       {59, 59, 1, 1, 1, 'b'},
    {60, 60, 1, 1, 1, 'b'},        {61, 61, 1, 8, 8, 't'},       {69, 69, 1, 1, 1, 'b'},
    {75, 70, 1, 31, 31, 't'},      {106, 101, 1, 31, 31, 't'},   {137, 132, 1, 11, 11, 't'},
    {148, 143, 1, 4, 4, 't'},      {152, 147, 1, 400, 400, 'b'}, {552, 547, 1, 1, 1, 'b'},
    {553, 548, 1, 189, 189, 'b'},  {742, 737, 1, 16, 16, 't'},   {758, 753, 1, 4, 4, 'c'},
    {762, 757, 1, 11, 11, 't'},    {773, 768, 1, 16, 16, 't'},   {789, 784, 8, 11, 11, 't'},
    {965, 872, 1, 9, 9, 't'},      {974, 881, 1, 9, 9, 't'},     {983, 890, 1, 9, 9, 't'},
    {992, 899, 1, 20, 20, 'b'},    {1012, 919, 1, 25, 25, 't'},  {1037, 944, 6, 26, 26, 't'},
    {1193, 1100, 1, 31, 31, 't'},  {1224, 1131, 1, 51, 51, 't'}, {1275, 1182, 1, 51, 51, 't'},
    {1326, 1233, 8, 13, 13, 't'},  {1430, 1337, 8, 46, 21, 't'}, {1798, 1505, 10, 26, 16, 't'},
    {2058, 1665, 1, 48, 48, 'b'},  {2106, 1713, 1, 110, 110, 'b'}, {2216, 1823, 1, 96, 96, 'b'},
    {2312, 1919, 1, 240, 240, 'b'}, {2552, 2159, 1, 240, 240, 'b'}, {2792, 2399, 6, 375, 375, 'b'},
    {5042, 4649, 1, 328, 328, 'b'}, {5370, 4977, 1, 88, 88, 'b'}, {5458, 5065, 1, 248, 248, 'b'},
    {5706, 5313, 1, 208, 208, 'b'}, {5914, 5521, 1, 208, 208, 'b'}, {6122, 5729, 1, 225, 225, 'b'},
    {6347, 5954, 4, 4, 4, 'v'},
};

// An old header without a zero byte after its format number, so that every
// text runs to its field's end.
Bytes fullOldHeader() {
  Bytes h(kOldHeaderSize);
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(1 + (i * 37 + i / 255) % 255);
  put16(h.data(), 12859);
  return h;
}

Bytes expectedHeader(const Bytes& old) {
  Bytes e(kNewHeaderSize, 0);
  // Numbers and blocks are copied whole; texts up to a zero byte within the
  // old width.
  for (const Copy& c : kCopies)
    for (int i = 0; i < c.count; ++i)
      for (int k = 0; k < c.oldWidth; ++k) {
        uint8_t b = old[size_t(c.oldOff + i * c.oldWidth + k)];
        if (b == 0 && (c.kind == 't' || c.kind == 'c')) break;
        e[size_t(c.newOff + i * c.newWidth + k)] = b;
      }
  const struct { int at; Bytes bytes; } constants[] = {
      {0, {0x0B, 0x33}}, {2, {0, 0}},     {71, {0xB0, 0x04}}, {73, {1}},
      {6373, {25, 0}},   {6375, {25, 0}}, {6377, {0x0B, 0x33}},
  };
  for (const auto& k : constants) std::copy(k.bytes.begin(), k.bytes.end(), e.begin() + k.at);
  return e;
}

Bytes convertHeader(const Bytes& old) {
  makeOldDatabase("OLD", someContacts(1), old);
  Output o = mig1({"OLD"});
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  return readFile("{x}{x}xx.hdr");
}

TEST(Mig1Header, FieldByField) {
  ScratchDir dir;
  Bytes old = fullOldHeader();
  Bytes got = convertHeader(old);
  Bytes expect = expectedHeader(old);
  ASSERT_EQ(got.size(), expect.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expect[i]) ADD_FAILURE() << "new header byte " << i << ": " << int(got[i]) << " != " << int(expect[i]);
  // The reserved ranges and the tail stay zero.
  for (auto [from, to] : {std::pair{70, 71}, {74, 75}, {877, 965}, {6363, 6373}, {6379, 6418}})
    for (int i = from; i < to; ++i) EXPECT_EQ(got[size_t(i)], 0) << i;
}

TEST(Mig1Header, TextsStopAtTheirTerminator) {
  ScratchDir dir;
  Bytes old = fullOldHeader();
  // Terminators inside fields: texts stop there (the rest of the new field
  // stays zero), blocks and numbers are copied through.
  const struct { int oldAt; int newField; int newWidth; int kept; } texts[] = {
      {70 + 2, 75, 31, 2},                 // single text
      {784 + 3 * 11 + 4, 789 + 3 * 11, 11, 4},  // text array element 3
      {1337 + 2 * 21 + 20, 1430 + 2 * 46, 46, 20},  // 20 characters arrive whole
      {1505 + 9 * 16 + 0, 1798 + 9 * 26, 26, 0},    // empty widened text
      {753 + 2, 758, 4, 2},                // four characters, stopping at a NUL
      {46 + 1, 46, 3, 1},
  };
  for (const auto& t : texts) old[size_t(t.oldAt)] = 0;
  old[150] = 0;   // inside the block at old 147
  old[50] = 0;    // low byte of a 16-bit value
  Bytes got = convertHeader(old);
  Bytes expect = expectedHeader(old);
  for (const auto& t : texts)
    for (int i = t.kept; i < t.newWidth; ++i) expect[size_t(t.newField + i)] = 0;
  EXPECT_EQ(got, expect);
  EXPECT_EQ(got[155], 0);
  EXPECT_EQ(got[156], old[151]);
  EXPECT_EQ(got[50], 0);
  EXPECT_EQ(got[51], old[51]);
}

TEST(Mig1Header, ZeroInEveryFieldTellsTextsFromBlocks) {
  ScratchDir dir;
  Bytes old = fullOldHeader();
  for (const Copy& c : kCopies)
    for (int i = 0; i < c.count; ++i)
      if (c.oldWidth > 1) old[size_t(c.oldOff + i * c.oldWidth + 1)] = 0;
  Bytes got = convertHeader(old);
  ASSERT_EQ(got.size(), size_t(kNewHeaderSize));
  for (const Copy& c : kCopies)
    for (int i = 0; i < c.count; ++i) {
      const int at = c.newOff + i * c.newWidth;
      const bool text = c.kind == 't' || c.kind == 'c';
      EXPECT_EQ(got[size_t(at)], old[size_t(c.oldOff + i * c.oldWidth)]) << at;
      for (int k = 1; k < c.newWidth; ++k) {
        const uint8_t want = text || k >= c.oldWidth ? 0 : old[size_t(c.oldOff + i * c.oldWidth + k)];
        if (got[size_t(at + k)] != want) {
          ADD_FAILURE() << "new header byte " << at + k << " (field at " << c.newOff << ")";
          break;
        }
      }
    }
}

TEST(Mig1Header, SevenThousandBytesUseTheFirst6020) {
  ScratchDir dir;
  Bytes old = fullOldHeader();
  Bytes longer = old;
  longer.resize(7000, 0x55);
  EXPECT_EQ(convertHeader(longer), expectedHeader(old));
}

// ---- names ----

TEST(Mig1, LongNamesAndDirectoryParts) {
  {
    ScratchDir dir;
    fs::create_directory("old");
    makeOldDatabase("old/CONTACTDATABASE", someContacts(2));
    Output o = mig1({"old/CONTACTDATABASE"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, kOk);
    EXPECT_EQ(readFile("{x}{x}xx.hdr").size(), size_t(kNewHeaderSize));
  }
  {
    ScratchDir dir;
    const std::string name(60, 'N');
    makeOldDatabase(name, someContacts(1));
    Output o = mig1({name});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string tooLong(61, 'N');
    o = mig1({tooLong});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "ERROR: database name " + tooLong + " is too long (at most 60 characters)\n");
  }
}

}  // namespace
