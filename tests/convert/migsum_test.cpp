// Tests of migsum: its verdict over a finished conversion whose lookup file
// or reminder table was tampered with, and its command line.
#include <sys/stat.h>

#include <functional>
#include <map>

#include "contactdb/version.h"
#include "conv1_support.h"
#include "convert/migsum.h"

#if defined(MKOLDDB_PATH) && defined(MIG1_PATH) && defined(MIG2_PATH) && defined(MIG3_PATH) && \
    defined(MIG4_PATH)

namespace {

using namespace conv1;

// Builds an argv as main would get it: the program name first, a null pointer last, and a count
// that leaves the null out. The pointers borrow the strings in args, so args must outlive the
// call.
Output migsum(std::vector<std::string> args) {
  return inChild([&args] {
    std::vector<const char*> argv = {"migsum"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return convert::migsumMain(int(argv.size() - 1), argv.data());
  });
}

// A finished conversion of a generated database in the current directory.
void convertSample() {
  ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--seed", "3", "--contacts", "12", "--notes", "30", "--logs",
                               "30"})
                .code,
            0);
  // The order matters, as each stage works on what the earlier ones left: mig3 stops without the
  // lookup file, mig4 without the new contacts.
  for (const char* stage : {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH})
    ASSERT_EQ(run(stage, {"OLD"}).code, 0) << stage;
}

// The lookup file's entries, to be changed and written back.
struct LookupFile {
  Bytes bytes = readFile("{x}{x}xx.xxx");
  uint16_t count() const { return get16(bytes.data()); }
  // Entries follow the 2-byte count, 8 bytes each: the old record number, then the new one. Entry
  // 3 thus starts at byte 26. The pointer leads into bytes, so a change reaches the disk only
  // through save().
  uint8_t* oldRec(int i) { return &bytes[size_t(2 + 8 * i)]; }
  void save() const { writeFile("{x}{x}xx.xxx", bytes); }
};

std::string lastLine(const std::string& out) {
  // Leaves out one final newline, then takes what follows the newline before it: "a\nb\n" gives
  // "b". Text with no earlier newline is returned from its start.
  const size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
  const size_t start = out.rfind('\n', end - 1);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(Migsum, VerdictOverTamperedConversions) {
  const struct {
    const char* what;
    std::function<void()> tamper;
    bool lookupLine;  // the lookup file line still says yes
    std::string err;  // what standard error says of it
  } cases[] = {
      {"untouched", [] {}, true, ""},
      // A lookup file with an old number in two entries cannot be loaded.
      {"an old record number repeated",
       [] {
         LookupFile f;
         std::memcpy(f.oldRec(3), f.oldRec(2), 4);
         f.save();
       },
       false, "migsum: {x}{x}xx.xxx: old record #"},
      {"a contact missing from the lookup file",
       [] {
         // The last entry dropped: the count says one fewer.
         LookupFile f;
         put16(f.bytes.data(), uint16_t(f.count() - 1));
         f.save();
       },
       false, ""},
      {"an old record number that is no old contact",
       [] {
         LookupFile f;
         put32(f.oldRec(0), 5000);
         f.save();
       },
       false, ""},
      {"a reminder lost",
       [] {
         // The reminder table emptied: fewer reminders than used tickler
         // slots.
         for (const char* f : {"{x}{x}xx.rem", "{x}{x}xx.re0"}) fs::remove(f);
         setExt(".rem", ".re");
         ASSERT_EQ(isam::btCreate("{x}{x}xx", 72, kOldByContact, 1), 1);
         setExt(".dt", ".nx");
       },
       true, ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    convertSample();
    c.tamper();
    const Output o = migsum({"OLD"});
    const bool sound = std::string(c.what) == "untouched";
    EXPECT_EQ(o.code, sound ? 0 : 1) << c.what << "\n" << o.out;
    if (c.err.empty())
      EXPECT_EQ(o.err, "") << c.what;
    else
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << c.what << ": " << o.err;
    EXPECT_EQ(lastLine(o.out), std::string("every table: after = before - dropped: ") + (sound ? "yes" : "NO"))
        << c.what << "\n" << o.out;
    EXPECT_NE(o.out.find(std::string("lookup file: each old contact once: ") +
                         (c.lookupLine ? "yes\n" : "NO\n")),
              std::string::npos)
        << c.what << "\n" << o.out;
  }
}

// Every file of both databases, its bytes and its modification time.
std::map<std::string, std::pair<Bytes, int64_t>> filesHere() {
  std::map<std::string, std::pair<Bytes, int64_t>> m;
  for (const auto& e : fs::directory_iterator(".")) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // A pipe is not read: it would hold the test up.
    m[e.path().filename().string()] = {S_ISREG(st.st_mode) ? readFile(e.path().string()) : Bytes{},
                                       int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return m;
}

// migsum only reads: not a byte, not a header field (open count, cursor,
// descriptor), not a time stamp changes.
TEST(Migsum, ChangesNoByteOfEitherDatabase) {
  ScratchDir dir;
  convertSample();
  const auto before = filesHere();
  const Output o = migsum({"OLD"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(filesHere() == before);
}

// A table that cannot be read whole is a "-" and a line naming the file and
// the cause; the other counts are still taken.
TEST(Migsum, ATableItCannotReadIsNamedWithTheCause) {
  const struct {
    const char* what;
    std::function<void()> damage;
    const char* err;
  } cases[] = {
      {"old letters & calls missing", [] { fs::remove("OLD.log"); }, "migsum: OLD.log: does not exist\n"},
      {"new notes not closed cleanly",
       [] {
         Bytes b = readFile("{x}{x}xx.not");
         b[10] = 1;
         writeFile("{x}{x}xx.not", b);
       },
       "migsum: {x}{x}xx.not: not closed cleanly\n"},
      {"an old notes index missing", [] { fs::remove("OLD.nt0"); }, "migsum: OLD.nt0: does not exist\n"},
      {"lookup file missing", [] { fs::remove("{x}{x}xx.xxx"); },
       "migsum: {x}{x}xx.xxx: cannot be opened: No such file or directory\n"},
      {"lookup file a pipe",
       [] {
         fs::remove("{x}{x}xx.xxx");
         ASSERT_EQ(::mkfifo("{x}{x}xx.xxx", 0600), 0);
       },
       "migsum: {x}{x}xx.xxx: not a regular file\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    convertSample();
    c.damage();
    const auto before = filesHere();
    const Output o = migsum({"OLD"});
    EXPECT_EQ(o.code, 1) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_NE(o.out.find("         -"), std::string::npos) << c.what << "\n" << o.out;
    EXPECT_EQ(lastLine(o.out), "every table: after = before - dropped: NO") << c.what;
    EXPECT_TRUE(filesHere() == before) << c.what;
  }
}

// `migsum DIR/NAME` finds {x}{x}xx beside the database, where dbconvert
// makes it.
TEST(Migsum, LooksBesideTheDatabase) {
  ScratchDir dir;
  fs::create_directory("d");
  fs::current_path("d");
  convertSample();
  fs::current_path("..");
  const Output o = migsum({"d/OLD"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("conversion of d/OLD into {x}{x}xx\n", 0), 0u) << o.out;
}

TEST(Migsum, CommandLine) {
  ScratchDir dir;
  const std::string version = std::string("migsum (contactdb) ") + CONTACTDB_VERSION + "\n";
  const struct {
    std::vector<std::string> args;
    int code;
    bool usageOut;  // the usage text on standard output
    std::string err;
  } cases[] = {
      {{"-h"}, 0, true, ""},
      {{"--help"}, 0, true, ""},
      {{"--bogus"}, 2, false, "migsum: unknown option '--bogus'\nTry 'migsum --help'.\n"},
      {{"OLD", "-x"}, 2, false, "migsum: unknown option '-x'\nTry 'migsum --help'.\n"},
      {{}, 2, false, "Usage: migsum <database>\nTry 'migsum --help'.\n"},
      {{"A", "B"}, 2, false, "Usage: migsum <database>\nTry 'migsum --help'.\n"},
  };
  for (const auto& c : cases) {
    const Output o = migsum(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.code, c.code) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
    if (c.usageOut) {
      // Searching backwards from position 0 can match only at the start, so the rest of the help
      // text may change freely.
      EXPECT_EQ(o.out.rfind("Usage: migsum <database>\n", 0), 0u) << shown;
    } else {
      EXPECT_EQ(o.out, "") << shown;
    }
  }
  const Output v = migsum({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, version);
  EXPECT_EQ(v.err, "");
}

}  // namespace

#endif
