// install.cpp — the install of a converted database, its journal, and the
// finishing or undoing of a stopped install.
#include "dbconvert/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "convert/stage.h"
#include "isam/sysio.h"
#include "common/durable.h"
#include "common/paths.h"

namespace dbconvert {

namespace {

InstallPointHook pointHook = nullptr;
int points = 0;

void reached() {
  ++points;
  if (pointHook != nullptr) pointHook(points);
}

constexpr char kJournalHead[] = "dbconvert install 1";

enum class Kind { makeDir, move, remove };

struct Step {
  Kind kind;
  std::string from;  // move, remove
  std::string to;    // makeDir, move
};

struct Plan {
  std::string name;
  std::string backup;  // "" when the folder existed
  std::vector<Step> steps;
};

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

using common::commitFolder;
using common::folderOf;

// A file's bytes to the disk, before a rename gives it a name that counts.
bool syncNamed(const std::string& file) { return common::commitPath(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK); }

}  // namespace

bool renameFree(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: the check and the rename apart.
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// ---- the journal ----

void journalFailed() { std::fprintf(stderr, "dbconvert: cannot write %s: %s\n", kJournal, std::strerror(errno)); }

void journalFolderFailed(const char* after) {
  std::fprintf(stderr, "dbconvert: cannot sync the folder of %s to the disk after its %s: %s\n", kJournal, after,
               std::strerror(errno));
}

// Appends text at the journal's end (one write, unless it is cut short)
// and syncs it. Its writes go through writeAt, where the tests of the
// install stop and fail them.
bool appendText(Journal& j, const std::string& text) {
  const int64_t before = j.size;
  // A part of the text that reached the file goes again, so that the next
  // record starts a line of its own.
  const auto fail = [&](int err) {
    if (j.size != before && ::ftruncate(j.fd, off_t(before)) == 0) j.size = before;
    errno = err;
    return false;
  };
  const size_t put = common::writeAll(j.fd, text.data(), text.size(), off_t(j.size), isam::sysio::writeAt);
  j.size += int64_t(put);
  if (put != text.size()) return fail(errno);
  if (isam::sysio::syncFile(j.fd) != 0) return false;
  return true;
}

// One record appended and synced; a failure writes its message.
bool appendRecord(Journal& j, const std::string& line) {
  if (!appendText(j, line + "\n")) {
    journalFailed();
    return false;
  }
  reached();
  return true;
}

std::string headText(const std::string& name) { return std::string(kJournalHead) + "\ndatabase\t" + name + "\n"; }

std::string planText(const Plan& p) {
  std::string t;
  for (const Step& s : p.steps) {
    switch (s.kind) {
      case Kind::makeDir: t += "mkdir\t" + s.to + "\n"; break;
      case Kind::move: t += "move\t" + s.from + "\t" + s.to + "\n"; break;
      case Kind::remove: t += "remove\t" + s.from + "\n"; break;
    }
  }
  return t + "planned\n";
}

// Locks the open journal for this process (an open file description
// lock, exclusive) and checks that its name still names it: a run that
// found it cut at its creation may have removed it meanwhile. False with
// the busy message when another run holds it.
bool lockJournal(Journal& j) {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(j.fd, F_OFD_SETLK, &l) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      std::fprintf(stderr, "dbconvert: %s is in use by another program\n", kJournal);
    } else {
      std::fprintf(stderr, "dbconvert: cannot lock %s: %s\n", kJournal, std::strerror(errno));
    }
    return false;
  }
  struct stat mine{}, named{};
  if (::fstat(j.fd, &mine) != 0 || ::lstat(kJournal, &named) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino) {
    std::fprintf(stderr, "dbconvert: %s is in use by another program\n", kJournal);
    return false;
  }
  j.size = mine.st_size;
  return true;
}

// Writes the plan after the journal's first records; `planned` at its end
// says that the move may start.
bool writePlan(Journal& j, const Plan& p) {
  if (!appendText(j, planText(p))) {
    journalFailed();
    return false;
  }
  reached();
  return true;
}

// What a journal file says.
struct Read {
  bool valid = false;
  bool cut = false;  // cut at its creation: no database named yet
  bool planned = false;
  bool undoing = false;
  int done = 0;
  int undone = 0;
  Plan plan;
};

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  while (true) {
    const size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return f;
}

// A journal whose first two records were not whole when its run stopped:
// empty, or a beginning of them. That run had made no file yet.
bool cutAtCreation(const std::string& text) {
  const std::string head = std::string(kJournalHead) + "\ndatabase\t";
  if (text.size() < head.size()) return head.compare(0, text.size(), text) == 0;
  return text.compare(0, head.size(), head) == 0 && text.find('\n', head.size()) == std::string::npos;
}

Read readJournal(const Journal& j) {
  Read r;
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t got = isam::sysio::readAt(j.fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, size_t(got));
    at += got;
  }
  if (cutAtCreation(text)) {
    r.valid = true;
    r.cut = true;
    return r;
  }
  // Only whole lines count: a record cut by a stop is not on disk.
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  if (lines.size() < 2 || lines[0] != kJournalHead) return r;
  std::vector<std::string> db = fieldsOf(lines[1]);
  if (db.size() != 2 || db[0] != "database") return r;
  r.plan.name = db[1];
  r.valid = true;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> f = fieldsOf(lines[i]);
    const std::string& tag = f[0];
    const bool steps = !r.planned;
    if (steps && tag == "mkdir" && f.size() == 2) {
      r.plan.steps.push_back({Kind::makeDir, "", f[1]});
      r.plan.backup = f[1];
    } else if (steps && tag == "move" && f.size() == 3) {
      r.plan.steps.push_back({Kind::move, f[1], f[2]});
    } else if (steps && tag == "remove" && f.size() == 2) {
      r.plan.steps.push_back({Kind::remove, f[1], ""});
    } else if (steps && tag == "planned" && f.size() == 1) {
      r.planned = true;
    } else if (r.planned && !r.undoing && tag == "done" && f.size() == 2 &&
               f[1] == std::to_string(r.done + 1) && r.done < int(r.plan.steps.size())) {
      ++r.done;
    } else if (r.planned && !r.undoing && tag == "undo" && f.size() == 1) {
      r.undoing = true;
    } else if (r.undoing && tag == "undone" && f.size() == 2 && f[1] == std::to_string(r.done - r.undone) &&
               r.undone < r.done) {
      ++r.undone;
    } else {
      r.valid = false;
      return r;
    }
  }
  return r;
}

// ---- the steps ----

const char* what(const Step& s) {
  switch (s.kind) {
    case Kind::makeDir: return "make the folder";
    case Kind::move: return "move";
    case Kind::remove: return "remove";
  }
  return "";
}

void reportStep(const char* verb, const Step& s) {
  const char* reason = std::strerror(errno);
  if (s.kind == Kind::move)
    std::fprintf(stderr, "dbconvert: cannot %s %s to %s: %s\n", verb, s.from.c_str(), s.to.c_str(), reason);
  else
    std::fprintf(stderr, "dbconvert: cannot %s %s: %s\n", verb, (s.kind == Kind::makeDir ? s.to : s.from).c_str(),
                 reason);
}

void syncFailed(const Step& s) {
  std::fprintf(stderr, "dbconvert: cannot sync the folder of %s to the disk: %s\n",
               (s.kind == Kind::makeDir ? s.to : s.from).c_str(), std::strerror(errno));
}

// Syncs the directories a step changed.
bool syncStep(const Step& s) {
  switch (s.kind) {
    case Kind::makeDir: return commitFolder(folderOf(s.to));
    case Kind::move: return commitFolder(folderOf(s.from)) && (folderOf(s.to) == folderOf(s.from) || commitFolder(folderOf(s.to)));
    case Kind::remove: return commitFolder(folderOf(s.from));
  }
  return false;
}

// After a step or its reversal: a failure reported (as `shown`), else the
// folders it changed synced and the point reached.
bool settleStep(const Step& s, bool ok, const char* verb, const Step& shown) {
  if (!ok) {
    reportStep(verb, shown);
    return false;
  }
  if (!syncStep(s)) {
    syncFailed(s);
    return false;
  }
  reached();
  return true;
}

bool doStep(const Step& s) {
  bool ok = false;
  switch (s.kind) {
    case Kind::makeDir: ok = ::mkdir(s.to.c_str(), 0777) == 0; break;
    case Kind::move: ok = renameFree(s.from, s.to); break;
    case Kind::remove: ok = ::unlink(s.from.c_str()) == 0 || errno == ENOENT; break;
  }
  return settleStep(s, ok, what(s), s);
}

bool undoStep(const Step& s) {
  bool ok = false;
  switch (s.kind) {
    case Kind::makeDir: ok = ::rmdir(s.to.c_str()) == 0; break;
    case Kind::move: ok = renameFree(s.to, s.from); break;
    // The lookup file is not brought back: the new database it belongs to
    // is removed after the undo.
    case Kind::remove: ok = true; break;
  }
  const Step back{s.kind, s.to, s.from};
  return settleStep(s, ok, s.kind == Kind::makeDir ? "remove the folder" : what(s), s.kind == Kind::move ? back : s);
}

// Whether a step whose record is missing was done before the stop.
bool stepDone(const Step& s) {
  switch (s.kind) {
    case Kind::makeDir: return exists(s.to);
    case Kind::move: return !exists(s.from) && exists(s.to);
    case Kind::remove: return !exists(s.from);
  }
  return false;
}

bool stepUndone(const Step& s) {
  switch (s.kind) {
    case Kind::makeDir: return !exists(s.to);
    case Kind::move: return exists(s.from) && !exists(s.to);
    case Kind::remove: return true;
  }
  return false;
}

// Whether steps from `first` on can all be done, each seeing the names the
// ones before it freed and took.
bool canFinish(const Plan& p, size_t first) {
  std::set<std::string> freed, taken;
  auto there = [&](const std::string& n) { return taken.count(n) > 0 || (exists(n) && freed.count(n) == 0); };
  for (size_t i = first; i < p.steps.size(); ++i) {
    const Step& s = p.steps[i];
    if (s.kind == Kind::makeDir) {
      if (there(s.to)) return false;
      taken.insert(s.to);
    } else if (s.kind == Kind::move) {
      if (!there(s.from) || there(s.to)) return false;
      taken.erase(s.from);
      freed.insert(s.from);
      freed.erase(s.to);
      taken.insert(s.to);
    }
  }
  return true;
}

// Removes the files of the new database, wherever the plan left them after
// its moves were reversed, and the lookup file.
bool removeNewFiles(const Plan& p) {
  const std::string prefix = std::string(convert::kTempName) + ".";
  bool ok = true;
  for (const Step& s : p.steps) {
    if (s.kind == Kind::makeDir || s.from.compare(0, prefix.size(), prefix) != 0) continue;
    if (!removeFile(s.from)) ok = false;
  }
  if (!commitFolder(".")) {
    std::fprintf(stderr, "dbconvert: cannot sync the folder of the converted files to the disk after their removal: %s\n",
                 std::strerror(errno));
    return false;
  }
  return ok;
}

// Every "{x}{x}xx.*" file but the journal, to be removed.
Plan temporaryFiles() {
  Plan all;
  for (const std::string& f : filesStartingWith(std::string(convert::kTempName) + ".")) {
    if (f != kJournal) all.steps.push_back({Kind::remove, f, ""});
  }
  return all;
}

// Does steps from `done` on, each followed by its record; `done` ends as
// the number of steps done and recorded. `stop` (when given) is asked
// before each step; true from it ends the steps with `stopped` set.
bool runSteps(Journal& j, const Plan& p, size_t& done, bool (*stop)() = nullptr, bool* stopped = nullptr) {
  for (; done < p.steps.size(); ++done) {
    if (stop != nullptr && stop()) {
      *stopped = true;
      return false;
    }
    if (!doStep(p.steps[done])) return false;
    if (!appendRecord(j, "done\t" + std::to_string(done + 1))) return false;
  }
  return true;
}

// Step done + 1, when a stop (or a failed record) left it done without its
// record, gets the record now; false when the record cannot be written.
bool recordUnrecorded(Journal& j, const Plan& p, size_t& done) {
  if (done >= p.steps.size() || !stepDone(p.steps[done])) return true;
  if (!appendRecord(j, "done\t" + std::to_string(done + 1))) return false;
  ++done;
  return true;
}

// Reverses steps `done` down to 1 (those of them not yet reversed), then
// removes the new database's files and the journal.
bool undoSteps(Journal& j, const Plan& p, int done, int undone, bool recordUndo) {
  if (recordUndo && !appendRecord(j, "undo")) return false;
  for (int k = done - undone; k >= 1; --k) {
    const Step& s = p.steps[size_t(k - 1)];
    if (k == done - undone && stepUndone(s)) {
      // Reversed before the stop, without its record.
    } else if (!undoStep(s)) {
      return false;
    }
    if (!appendRecord(j, "undone\t" + std::to_string(k))) return false;
  }
  return removeNewFiles(p) && removeJournal(j);
}

bool syncMoved(const Plan& p) {
  for (const Step& s : p.steps) {
    if (s.kind == Kind::move && !syncNamed(s.from)) {
      std::fprintf(stderr, "dbconvert: cannot sync %s to the disk: %s\n", s.from.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

void reportUndoFailed(const std::string& name) {
  std::fprintf(stderr,
               "dbconvert: the install of %s could not be undone; %s records how far it got: run dbconvert %s again\n",
               name.c_str(), kJournal, name.c_str());
}

std::string backupOf(const Plan& p) {
  for (const Step& s : p.steps) {
    if (s.kind == Kind::move && s.from.compare(0, p.name.size(), p.name) == 0) return folderOf(s.to);
  }
  return p.backup;
}

bool hasBadCharacter(const std::string& s) { return s.find_first_of("\t\n") != std::string::npos; }

}  // namespace

bool removeFile(const std::string& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return true;
  std::fprintf(stderr, "dbconvert: cannot remove %s: %s\n", file.c_str(), std::strerror(errno));
  return false;
}

void setInstallPointHook(InstallPointHook hook) {
  pointHook = hook;
  points = 0;
}

bool isDatabaseExtension(const std::string& ext) {
  if (ext == ".hdr") return true;
  for (const common::TableFiles& t : common::kTableFiles) {
    if (ext == t.dataExt) return true;
    const size_t n = std::strlen(t.indexExt);
    if (ext.size() > n && ext.compare(0, n, t.indexExt) == 0 &&
        std::all_of(ext.begin() + long(n), ext.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

std::vector<std::string> filesStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(".");
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> databaseFiles(const std::string& name) {
  std::vector<std::string> files;
  for (const std::string& f : filesStartingWith(name + ".")) {
    if (isDatabaseExtension(f.substr(name.size()))) files.push_back(f);
  }
  return files;
}

std::string checkBackupFolder(const std::string& backup) {
  if (hasBadCharacter(backup)) return "the name holds a tab or a line end";
  struct stat here{};
  if (::stat(".", &here) != 0) return std::string("cannot look at the database's folder: ") + std::strerror(errno);
  struct stat st{};
  std::string onDevice = backup;
  if (::stat(backup.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "it exists and is not a folder";
    DIR* d = ::opendir(backup.c_str());
    if (d == nullptr) return std::string("cannot read it: ") + std::strerror(errno);
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    ::closedir(d);
    if (!empty) return "it exists and is not empty";
  } else {
    onDevice = folderOf(backup);
    if (::stat(onDevice.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "its parent folder does not exist";
  }
  if (st.st_dev != here.st_dev) return "it is on another file system than the database (renames cannot move files there)";
  return "";
}

namespace {

enum class Made { made, exists, busy, failed };

void cannotCreateJournal() {
  std::fprintf(stderr, "dbconvert: cannot create %s: %s\n", kJournal, std::strerror(errno));
}

// The journal of this run, locked and holding its first records before its
// name appears, so that another run never finds it without them: written
// as an unnamed file of the folder and then linked under its name; where
// the file system has no unnamed files, created under its name and locked
// at once. exists: the name stands already; busy and failed with their
// message.
Made makeJournal(const std::string& name, Journal& j) {
  j.fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  const bool unnamed = j.fd >= 0;
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      cannotCreateJournal();
      return Made::failed;
    }
    j.fd = ::open(kJournal, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (j.fd < 0 && errno == EEXIST) return Made::exists;
    if (j.fd < 0) {
      cannotCreateJournal();
      return Made::failed;
    }
    if (!lockJournal(j)) {
      closeJournal(j);
      return Made::busy;
    }
  } else {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (::fcntl(j.fd, F_OFD_SETLK, &l) != 0) {
      std::fprintf(stderr, "dbconvert: cannot lock %s: %s\n", kJournal, std::strerror(errno));
      closeJournal(j);
      return Made::failed;
    }
  }
  if (!appendText(j, headText(name))) {
    journalFailed();
    if (unnamed)
      closeJournal(j);
    else
      removeJournal(j);
    return Made::failed;
  }
  if (unnamed) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", j.fd);
    if (::linkat(AT_FDCWD, path, AT_FDCWD, kJournal, AT_SYMLINK_FOLLOW) != 0) {
      const bool exists = errno == EEXIST;
      if (!exists) cannotCreateJournal();
      closeJournal(j);
      return exists ? Made::exists : Made::failed;
    }
  }
  return Made::made;
}

}  // namespace

JournalFound openJournal(const std::string& name, Journal& j) {
  const Made made = makeJournal(name, j);
  if (made == Made::exists) {
    // Left by a run that stopped, or held by one that runs.
    j.fd = ::open(kJournal, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (j.fd < 0 || ::fstat(j.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (j.fd >= 0) errno = EINVAL;
      std::fprintf(stderr, "dbconvert: cannot open %s: %s\n", kJournal,
                   errno == EINVAL || errno == ELOOP ? "not a regular file" : std::strerror(errno));
      closeJournal(j);
      return JournalFound::failed;
    }
    if (!lockJournal(j)) {
      closeJournal(j);
      return JournalFound::busy;
    }
    return JournalFound::left;
  }
  if (made == Made::busy) return JournalFound::busy;
  if (made == Made::failed) return JournalFound::failed;
  if (!commitFolder(".")) {
    journalFolderFailed("creation");
    removeJournal(j);
    return JournalFound::failed;
  }
  return JournalFound::created;
}

void closeJournal(Journal& j) {
  if (j.fd >= 0) ::close(j.fd);
  j.fd = -1;
  j.size = 0;
}

bool removeJournal(Journal& j) {
  // Removed while still locked, so that no run takes it meanwhile.
  if (!removeFile(kJournal)) {
    closeJournal(j);
    return false;
  }
  closeJournal(j);
  if (!commitFolder(".")) {
    journalFolderFailed("removal");
    return false;
  }
  reached();
  return true;
}

InstallResult install(Journal& j, const std::string& name, const std::string& backup, bool (*stop)()) {
  Plan p;
  p.name = name;
  if (hasBadCharacter(name)) {
    std::fprintf(stderr, "dbconvert: cannot install %s: the name holds a tab or a line end\n", name.c_str());
    return InstallResult::failed;
  }
  if (!exists(backup)) p.steps.push_back({Kind::makeDir, "", backup});
  for (const std::string& f : databaseFiles(name)) p.steps.push_back({Kind::move, f, backup + "/" + f});
  const std::string prefix = std::string(convert::kTempName);
  for (const std::string& f : databaseFiles(prefix)) p.steps.push_back({Kind::move, f, name + f.substr(prefix.size())});
  if (exists(convert::kLookupFile)) p.steps.push_back({Kind::remove, convert::kLookupFile, ""});

  // Every file is on the disk before the plan says the move may start.
  if (!syncMoved(p) || !writePlan(j, p)) return InstallResult::failed;
  size_t done = 0;
  bool stopped = false;
  if (runSteps(j, p, done, stop, &stopped)) {
    if (!removeJournal(j)) return InstallResult::failed;
    return InstallResult::installed;
  }
  // A step failed, or the run was interrupted: the steps done are reversed.
  if (!recordUnrecorded(j, p, done) || !undoSteps(j, p, int(done), 0, true)) {
    reportUndoFailed(name);
    closeJournal(j);
    return InstallResult::failed;
  }
  if (stopped) return InstallResult::interrupted;
  std::fprintf(stderr, "dbconvert: the install is undone: %s is the old database, the converted files are removed\n",
               name.c_str());
  return InstallResult::failed;
}

bool removeTemporaryFiles() { return removeNewFiles(temporaryFiles()); }

InstallResult recover(Journal& j, const std::string& name) {
  const Read r = readJournal(j);
  if (!r.valid) {
    std::fprintf(stderr, "dbconvert: %s is no install journal of dbconvert (or is damaged); nothing was changed\n",
                 kJournal);
    closeJournal(j);
    return InstallResult::failed;
  }
  if (!r.cut && r.plan.name != name) {
    std::fprintf(stderr, "dbconvert: %s belongs to a stopped install of %s: run dbconvert %s to finish it first\n",
                 kJournal, r.plan.name.c_str(), r.plan.name.c_str());
    closeJournal(j);
    return InstallResult::failed;
  }
  if (!r.planned) {
    // Stopped before its plan was whole: no step began.
    if (!removeNewFiles(temporaryFiles()) || !removeJournal(j)) {
      reportUndoFailed(name);
      closeJournal(j);
      return InstallResult::failed;
    }
    std::printf("dbconvert: the install of %s that was stopped had not begun: undone; %s is the old database, "
                "the converted files are removed\n",
                name.c_str(), name.c_str());
    return InstallResult::undone;
  }
  const Plan& p = r.plan;
  size_t done = size_t(r.done);
  if (!r.undoing && !recordUnrecorded(j, p, done)) {
    reportUndoFailed(name);
    closeJournal(j);
    return InstallResult::failed;
  }
  if (!r.undoing && canFinish(p, done)) {
    if (runSteps(j, p, done) && removeJournal(j)) {
      std::printf("dbconvert: the install of %s that was stopped is finished: %s is the converted database, "
                  "the old files are in %s/\n",
                  name.c_str(), name.c_str(), backupOf(p).c_str());
      return InstallResult::finished;
    }
    closeJournal(j);
    std::fprintf(stderr, "dbconvert: the install of %s could not be finished; %s records how far it got\n",
                 name.c_str(), kJournal);
    return InstallResult::failed;
  }
  if (!undoSteps(j, p, int(done), r.undone, !r.undoing)) {
    reportUndoFailed(name);
    closeJournal(j);
    return InstallResult::failed;
  }
  std::printf("dbconvert: the install of %s that was stopped is undone: %s is the old database again, the "
              "converted files are removed; run dbconvert --install %s to convert again\n",
              name.c_str(), name.c_str(), name.c_str());
  return InstallResult::undone;
}

}  // namespace dbconvert
