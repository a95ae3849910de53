/*
 * Builds data files as byte strings, moves them to and from disk, and runs dbmend or a test's own
 * function in a child process. The byte helpers feed DataFile::bytes, whose result writeFile puts
 * into the current directory, which ScratchDir has switched to a fresh folder. Runs of dbmend pass
 * through run into runForked, which captures the streams and turns the wait status into a code.
 * The current directory is state of the whole process, so relative file names and forked children
 * depend on a live ScratchDir.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "isam/check.h"
#include "isam/lio.h"

namespace repair_test {

// The literal is split because a hex escape takes every hex digit after it: unsplit, the "de" of
// "del" would join \x1b.
const std::string kMarker("\x1b" "del" "\x1b", 5);

void set16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8);
}

void set32(std::string& s, size_t at, uint32_t v) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

uint16_t get16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8));
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one. The cast to
  // uint8_t keeps a char of 0x80 or more from being sign-extended over the bytes already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

// `len` must be at least 9, because the link fills bytes 5 to 8. A shorter free slot is made by
// cutting a 9-byte one.
std::string freeSlot(int len, uint32_t link) {
  std::string s(size_t(len), '\0');
  s.replace(0, 5, kMarker);
  set32(s, 5, link);
  return s;
}

// Triple i starts at byte 2 + 6 * i, so `len` must be at least 2 + 6 * defs.size(): five triples
// need 32 bytes. `count` is not compared with defs.
std::string catalog(int len, int16_t count, const std::vector<KeyTriple>& defs) {
  std::string s(size_t(len), '\0');
  set16(s, 0, uint16_t(count));
  size_t at = 2;
  for (const KeyTriple& d : defs) {
    set16(s, at, uint16_t(d.start));
    set16(s, at + 2, uint16_t(d.length));
    set16(s, at + 4, uint16_t(d.type));
    at += 6;
  }
  return s;
}

std::string record(int len, const std::string& text, int at) {
  std::string s(size_t(len), '\0');
  s.replace(size_t(at), text.size(), text);
  // replace() lengthens the string when `text` runs past the end; this cuts it back to exactly
  // `len` bytes.
  s.resize(size_t(len));
  return s;
}

std::string DataFile::bytes() const {
  std::string h(kHdrSize, '\0');
  set16(h, kOffSize, uint16_t(recLen));
  set16(h, kOffType, 6);
  set16(h, kOffFormat, 7);
  set16(h, kOffSlotLen, uint16_t(recLen));
  set16(h, kOffModified, modified ? 1 : 0);
  // The default count takes in the catalog and free slots too, since it is simply the number of
  // records.
  set32(h, kOffInUse, uint32_t(inUse >= 0 ? inUse : int32_t(records.size())));
  set32(h, kOffChainHead, uint32_t(chainHead));
  std::string out = h;
  for (const std::string& r : records) {
    // One record of another length would shift all slots after it, so it stops the test here. Only
    // `tail` may have a length of its own.
    if (r.size() != size_t(recLen)) throw std::logic_error("record of the wrong length");
    out += r;
  }
  return out + tail;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool exists(const std::string& name) { return std::filesystem::exists(name); }

std::vector<std::string> listDir() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("."))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/repair_test_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overloads keep the destructor from throwing. The old directory is restored
  // first, so the process is not left standing in a removed one.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A user to run as, or none for the tests' own.
struct RunAs {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Exit code of a child that could not change its user.
constexpr int kNoUserChange = 126;

RunResult run(const std::vector<std::string>& args, bool combined, const RunAs& as,
              const std::string& program = DBMEND_PATH) {
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore's strings, so argStore must be complete before this loop: a
  // later insertion could move them.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  return runForked(
      [&] {
        // The order matters: after setuid the process no longer has the right to change its
        // groups, so these go first.
        if (as.change && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0))
          return kNoUserChange;
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // execv returns only when it fails, so 127 means that the program was not started.
        execv(program.c_str(), argv.data());
        return 127;
      },
      combined);
}

}  // namespace

RunResult runForked(const std::function<int()>& child, bool combined) {
  // Output goes to files outside the current directory, so that the run
  // sees only the database's own files.
  char outName[] = "/tmp/dbmend_out_XXXXXX";
  char errName[] = "/tmp/dbmend_err_XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  RunResult r;
  // Text still buffered here would be copied into the child by fork and could be written a second
  // time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    // With `combined` both descriptors share one file offset, so the texts stand in the order they
    // were written.
    dup2(combined ? outFd : errFd, 2);
    // _exit skips the flush of stdio, so a child function that prints through stdio must flush
    // before it returns.
    _exit(child());
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit codes end at 255, so a signal cannot be mistaken for one: signal 9 gives 1009. If fork
    // fails, the code stays -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  close(outFd);
  close(errFd);
  r.out = readFile(outName);
  r.err = readFile(errName);
  unlink(outName);
  unlink(errName);
  return r;
}

RunResult runDbmend(const std::vector<std::string>& args, bool combined) {
  return run(args, combined, RunAs{});
}

namespace {

// dbmend copied into a fresh folder under /tmp that every user can enter
// and run from; removed with the object.
class ReachableCopy {
 public:
  // path_ is set only after every step has succeeded, so an empty path() means that there is no
  // usable copy. mkdtemp makes the folder for its owner alone, hence the chmod.
  ReachableCopy() {
    char tmpl[] = "/tmp/dbmend_bin_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::error_code ec;
    const std::string copy = dir_ + "/dbmend";
    if (chmod(tmpl, 0755) == 0 && std::filesystem::copy_file(DBMEND_PATH, copy, ec) &&
        chmod(copy.c_str(), 0755) == 0)
      path_ = copy;
  }
  ~ReachableCopy() {
    std::error_code ec;
    // Tests dir_, not path_, so that the folder also goes when the copying failed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

RunResult runDbmendUnprivileged(const std::vector<std::string>& args, std::string* impossible) {
  impossible->clear();
  if (geteuid() != 0) return run(args, false, RunAs{});
  const passwd* nobody = getpwnam("nobody");
  // A "nobody" with uid 0 would still be root and override file permissions, so it is refused as
  // well.
  if (nobody == nullptr || nobody->pw_uid == 0) {
    *impossible = "no user \"nobody\" to run dbmend as";
    return RunResult{};
  }
  const RunAs as{true, nobody->pw_uid, nobody->pw_gid};
  const ReachableCopy copy;
  if (copy.path().empty()) {
    *impossible = "dbmend cannot be copied to a folder under /tmp that \"nobody\" can reach";
    return RunResult{};
  }
  // A trial run tells a failed setup from a failure of the run under test. The user change is
  // checked first, because its code is nonzero too and would otherwise be reported as a copy that
  // cannot run.
  const RunResult probe = run({"--version"}, false, as, copy.path());
  if (probe.code == kNoUserChange) {
    *impossible = "the tests cannot change their user to \"nobody\"";
    return RunResult{};
  }
  if (probe.code != 0) {
    *impossible = "\"nobody\" cannot run the copy of dbmend in /tmp (exit " + std::to_string(probe.code) +
                  "): " + probe.err;
    return RunResult{};
  }
  return run(args, false, as, copy.path());
}

std::vector<std::pair<std::string, std::string>> treeBytes(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().string();
    files.emplace_back(name, e.is_regular_file() ? readFile(name) : "");
  }
  // Directory iteration has no fixed order; sorting lets two snapshots be compared directly.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Entry> readIndex(const std::string& name, std::vector<std::string>& problems,
                             bool* opened) {
  std::vector<Entry> entries;
  const int16_t slot = isam::lioOpen(name.c_str());
  if (opened != nullptr) *opened = slot >= 0;
  if (slot < 0) {
    // A refused file also gives an empty list, so the added problem and `opened` tell it from an
    // index without entries.
    problems.push_back("lioOpen refused " + name);
    return entries;
  }
  const size_t keyLen = size_t(isam::lioKeyLen(slot));
  isam::checkIndexFile(slot, problems, nullptr, [&](const uint8_t* key, int32_t recno) {
    // The explicit length keeps zero bytes inside a key, as in binary numbers.
    entries.push_back({std::string(reinterpret_cast<const char*>(key), keyLen), recno});
  });
  isam::lioClose(slot);
  return entries;
}

std::string bar(int done) {
  // `done` must lie between 0 and 50: bar(10) is 10 dark and 40 light bytes. Outside that range a
  // count turns into a huge size_t and the string constructor throws.
  return std::string(size_t(done), '\xb2') + std::string(size_t(50 - done), '\xb0');
}

}  // namespace repair_test
