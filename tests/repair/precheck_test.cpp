// dbmend refuses a table it cannot repair all the way before it writes a
// byte: a table of databases it must refuse (every file unchanged, exit
// 255, the message naming the file), the limits it must still accept, and
// database names with dots in their folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using namespace repair_test;

const std::string kMainBanner = "working on main data file ... ";
const std::string kNothingChanged = "No file was changed.\n";
const std::string kIndexFailed = "index build failed on index ";
const std::string kRebuildFailed = "index rebuild failed\n";

// A sound main data file that a repair would write to: the modified mark
// set, a free slot with a stale link, 32-byte records with a text key at 4
// (8 bytes) and a 32-bit key at 12 unless `defs` says otherwise.
DataFile mainTable(const std::vector<KeyTriple>& defs = {{4, 8, 1}, {12, 4, 9}}) {
  DataFile f;
  f.records.push_back(catalog(32, int16_t(defs.size()), defs));
  for (const char* name : {"al", "bo", "cy"}) {
    std::string r = record(32, name, 4);
    set32(r, 12, uint32_t(name[0]));
    f.records.push_back(r);
  }
  f.records.push_back(freeSlot(32, 77));
  f.modified = true;
  return f;
}

// A notes data file of 32-byte records keyed as `defs` says.
DataFile notesTable(const std::vector<KeyTriple>& defs = {{0, 4, 4}}) {
  DataFile f;
  f.records.push_back(catalog(32, int16_t(defs.size()), defs));
  f.records.push_back(record(32, "\x02", 0));
  f.records.push_back(freeSlot(32, 5));
  f.modified = true;
  return f;
}

// Writes the two data files and old index files that a repair would delete.
void writeDatabase(const std::string& main, const std::string& notes) {
  writeFile("CONTACT.dt", main);
  writeFile("CONTACT.not", notes);
  for (const char* index : {"CONTACT.nx0", "CONTACT.nx1", "CONTACT.nt0"})
    writeFile(index, std::string("old ") + index);
}

std::string withHeader16(const DataFile& f, int at, uint16_t v) {
  std::string b = f.bytes();
  set16(b, size_t(at), v);
  return b;
}

TEST(DbmendRefuses, TablesItCannotRepairWithEveryFileUnchanged) {
  const struct {
    const char* what;
    std::function<void()> make;
    std::string out;
  } cases[] = {
      {"catalog key of 18 bytes in the main table",
       [] { writeDatabase(mainTable({{4, 8, 1}, {12, 18, 1}}).bytes(), notesTable().bytes()); },
       "index create failed\n" + kIndexFailed + "1\n" + kRebuildFailed +
           "CONTACT.nx1: key length 18: an index with duplicate keys holds keys of at most 17 "
           "bytes\n"},
      {"catalog key of 19 bytes in the notes table",
       [] { writeDatabase(mainTable().bytes(), notesTable({{0, 19, 1}}).bytes()); },
       "index create failed\n" + kIndexFailed + "0\n" + kRebuildFailed +
           "CONTACT.nt0: key length 19: an index with duplicate keys holds keys of at most 17 "
           "bytes\n"},
      {"slot length one less than the record length",
       [] { writeDatabase(withHeader16(mainTable(), kOffSlotLen, 31), notesTable().bytes()); },
       "CONTACT.dt: slot length 31 in the header differs from the record length 32\n"},
      {"type 7",
       [] { writeDatabase(withHeader16(mainTable(), kOffType, 7), notesTable().bytes()); },
       "CONTACT.dt: type 7 in the header, a data file has type 6\n"},
      {"format 6",
       [] { writeDatabase(withHeader16(mainTable(), kOffFormat, 6), notesTable().bytes()); },
       "CONTACT.dt: format number 6 in the header, expected 7\n"},
      {"slot length one less in the notes table",
       [] { writeDatabase(mainTable().bytes(), withHeader16(notesTable(), kOffSlotLen, 31)); },
       "CONTACT.not: slot length 31 in the header differs from the record length 32\n"},
      {"catalog index count 0",
       [] {
         DataFile m = mainTable();
         set16(m.records[0], 0, 0);
         writeDatabase(m.bytes(), notesTable().bytes());
       },
       "unreasonable index count (0). Sure this is an ISAM file?\n"
       "CONTACT.dt: catalog record: index count 0, expected 1 to 10\n"},
      {"catalog index count 31 in the notes table",
       [] {
         DataFile n = notesTable();
         set16(n.records[0], 0, 31);
         writeDatabase(mainTable().bytes(), n.bytes());
       },
       "unreasonable index count (31). Sure this is an ISAM file?\n"
       "CONTACT.not: catalog record: index count 31, expected 1 to 10\n"},
      {"a key past the end of the record",
       [] { writeDatabase(mainTable({{4, 8, 1}, {28, 8, 1}}).bytes(), notesTable().bytes()); },
       "key length bad (8)\n" + kIndexFailed + "1\n" + kRebuildFailed +
           "CONTACT.dt: catalog record: index 1 (start 28, key length 8, type 1) cannot be built "
           "over 32-byte records\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.make();
    const auto before = treeBytes();
    const RunResult r = runDbmend({"CONTACT"});
    EXPECT_EQ(r.code, 255) << c.what;
    EXPECT_EQ(r.out, c.out + kNothingChanged) << c.what;
    EXPECT_EQ(r.err, kMainBanner) << c.what;
    EXPECT_EQ(treeBytes(), before) << c.what;
  }
}

TEST(DbmendRefuses, FilesOrFolderWithoutWritePermission) {
  // Run by a user who cannot override permissions. A folder that takes no
  // new file: the index files could be deleted (as root) or not be made
  // again. A data file that cannot be written.
  const struct {
    const char* what;
    mode_t folder, dataFile;
    std::string out;
  } cases[] = {
      {"folder", 0555, 0666,
       "index create failed\n" + kIndexFailed + "0\n" + kRebuildFailed +
           "db/CONTACT.nx0: no file can be made and removed in the directory db "
           "(Permission denied)\n"},
      {"data file", 0777, 0444,
       "lioBadOpen() failed badly...can't continue.\n"
       "db/CONTACT.dt: cannot be opened for reading and writing (Permission denied)\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directory("db");
    writeFile("db/CONTACT.dt", mainTable().bytes());
    writeFile("db/CONTACT.not", notesTable().bytes());
    writeFile("db/CONTACT.nx0", "old index 0");
    for (const char* f : {"db/CONTACT.not", "db/CONTACT.nx0"}) ASSERT_EQ(chmod(f, 0666), 0);
    ASSERT_EQ(chmod("db/CONTACT.dt", c.dataFile), 0);
    ASSERT_EQ(chmod("db", c.folder), 0);
    const auto before = treeBytes();
    std::string impossible;
    const RunResult r = runDbmendUnprivileged({"db/CONTACT"}, &impossible);
    chmod("db", 0755);  // so that the scratch directory can be removed
    if (!impossible.empty()) GTEST_SKIP() << "no user without the right to override file permissions: " << impossible;
    EXPECT_EQ(r.code, 255) << c.what;
    EXPECT_EQ(r.out, c.out + kNothingChanged) << c.what;
    EXPECT_EQ(r.err, kMainBanner) << c.what;
    EXPECT_EQ(treeBytes(), before) << c.what;
  }
}

TEST(DbmendAccepts, TheLimitsOfTheCatalog) {
  // Ten indexes of 64-byte records, and a key of 17 bytes: the most a
  // database and an index with duplicate keys can have.
  std::vector<KeyTriple> ten;
  for (int16_t k = 0; k < 10; ++k) ten.push_back({int16_t(4 * k), 4, 1});
  DataFile m;
  m.recLen = 64;
  m.records = {catalog(64, 10, ten), record(64, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEF")};
  const struct {
    const char* what;
    std::string main;
    std::string summary;
  } cases[] = {
      {"ten indexes", m.bytes(),
       "CONTACT.dt: 1 record in use, 0 free slots relinked; keys written: CONTACT.nx0 1, "
       "CONTACT.nx1 1, CONTACT.nx2 1, CONTACT.nx3 1, CONTACT.nx4 1, CONTACT.nx5 1, CONTACT.nx6 "
       "1, CONTACT.nx7 1, CONTACT.nx8 1, CONTACT.nx9 1\n"},
      {"a key of 17 bytes", mainTable({{12, 17, 1}}).bytes(),
       "CONTACT.dt: 3 records in use, 1 free slot relinked; keys written: CONTACT.nx0 3\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writeDatabase(c.main, notesTable().bytes());
    const RunResult r = runDbmend({"CONTACT"});
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find("CONTACT.not: 1 record in use, 1 free slot relinked; keys written: "
                         "CONTACT.nt0 1\n"),
              std::string::npos)
        << c.what << ": " << r.out;
    EXPECT_EQ(r.err.substr(r.err.size() - 31), "\nCONTACT successfully repaired\n") << c.what;
    // The folder's scratch file is gone again: only the database's files.
    for (const std::string& f : listDir())
      EXPECT_EQ(f.rfind("CONTACT.", 0), 0u) << c.what << ": " << f;
  }
}

TEST(DbmendNames, ADotInAFolderIsNoExtension) {
  for (const char* folder : {"dir.with.dot", "."}) {
    ScratchDir dir;
    std::filesystem::create_directories(folder);
    const std::string base = std::string(folder) + "/CONTACT";
    writeFile(base + ".dt", mainTable().bytes());
    writeFile(base + ".not", notesTable().bytes());
    const RunResult r = runDbmend({base});
    EXPECT_EQ(r.code, 0) << base << ": " << r.out;
    EXPECT_NE(r.out.find(base + ".dt: 3 records in use, 1 free slot relinked; keys written: " +
                         base + ".nx0 3, " + base + ".nx1 3\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, kMainBanner + "\nworking on notes data file ... \n" + base +
                         " successfully repaired\n");
    EXPECT_TRUE(exists(base + ".nt0"));
  }
  // The extension of the last part is still refused, the folder's dots not
  // shown.
  const struct {
    const char* arg;
    const char* shown;
  } refused[] = {{"CONTACT.DT", ".DT"}, {"dir.with.dot/CONTACT.DT", ".DT"}, {"a.b/c.d.e", ".d.e"}};
  for (const auto& c : refused) {
    ScratchDir dir;
    const RunResult r = runDbmend({c.arg});
    EXPECT_EQ(r.code, 0) << c.arg;
    EXPECT_EQ(r.err, std::string("Enter the name of the database only.\n"
                                 "Do not use extensions i.e. - \"") +
                         c.shown + "\"\n")
        << c.arg;
  }
}

// A dot in the last part is the database's own when its main data file
// exists under exactly that name; otherwise it is still an extension.
TEST(DbmendNames, ADottedNameWithItsDataFileIsMended) {
  ScratchDir dir;
  writeFile("CONTACT.v2.dt", mainTable().bytes());
  writeFile("CONTACT.v2.not", notesTable().bytes());
  writeFile("CONTACT.dt", mainTable().bytes());
  const RunResult r = runDbmend({"CONTACT.v2"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("CONTACT.v2.dt: 3 records in use, 1 free slot relinked; keys written: "
                       "CONTACT.v2.nx0 3, CONTACT.v2.nx1 3\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, kMainBanner + "\nworking on notes data file ... \nCONTACT.v2 successfully repaired\n");
  EXPECT_TRUE(exists("CONTACT.v2.nt0"));
  // CONTACT.DT.dt does not exist: the extension is refused, although
  // CONTACT.dt does, and nothing is touched.
  const auto before = treeBytes();
  const RunResult refused = runDbmend({"CONTACT.DT"});
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Enter the name of the database only.\nDo not use extensions i.e. - \".DT\"\n");
  EXPECT_EQ(treeBytes(), before);
}

// A path whose file names would not fit the 64 characters a header holds
// is mended in its folder, under the last part of the name.
TEST(DbmendNames, ALongPathIsMendedInItsFolder) {
  ScratchDir dir;
  const std::string folder = "a-folder-whose-name-alone-takes-up-most-of-the-room-of-a-name";
  std::filesystem::create_directories(folder);
  const std::string base = folder + "/CONTACT";
  ASSERT_GT(base.size() + 4, 64u);
  writeFile(base + ".dt", mainTable().bytes());
  writeFile(base + ".not", notesTable().bytes());
  const RunResult r = runDbmend({base});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("CONTACT.dt: 3 records in use, 1 free slot relinked; keys written: "
                       "CONTACT.nx0 3, CONTACT.nx1 3\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, kMainBanner + "\nworking on notes data file ... \n" + base + " successfully repaired\n");
  for (const char* f : {"CONTACT.nx0", "CONTACT.nx1", "CONTACT.nt0"})
    EXPECT_TRUE(exists(folder + "/" + f)) << f;
  EXPECT_EQ(get16(readFile(base + ".dt"), kOffModified), 0);
}

}  // namespace
