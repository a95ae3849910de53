// place.cpp — the new database built beside its final name and put in place.
#include "import/place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "isam/sysio.h"
#include "common/durable.h"
#include "common/paths.h"
#include "dbconvert/install.h"

namespace dbimport {

namespace {

constexpr char kPlanHead[] = "dbimport plan 1";
constexpr char kPlanName[] = "plan";
constexpr char kPlanPart[] = "plan.part";
PlacePointHook pointHook = nullptr;
int points = 0;

void reached() {
  ++points;
  if (pointHook != nullptr) pointHook(points);
}

bool fail(std::string& why, const std::string& path) {
  why = path + ": " + std::strerror(errno);
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using dbconvert::renameFree;

std::string in(const std::string& dir, const std::string& file) { return dir + "/" + file; }

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// 0 an index file, 1 a data file, 2 the header file.
int rankOf(const Place& p, const std::string& file) {
  const std::string ext = file.substr(std::min(file.size(), p.base.size()));
  if (ext == ".hdr") return 2;
  for (const common::TableFiles& t : common::kTableFiles)
    if (ext == t.dataExt) return 1;
  return 0;
}

std::string planText(const Place& p, bool replace) {
  std::string s = std::string(kPlanHead) + "\nreplace\t" + (replace ? "1" : "0") + "\n";
  for (const std::string& f : p.oldFiles) s += "old\t" + f + "\n";
  for (const std::string& f : p.newFiles) s += "new\t" + f + "\n";
  return s;
}

bool readPlan(Place& p, bool& replace, std::string& why) {
  const std::string path = in(p.work, kPlanName);
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return fail(why, path);
  char line[512];
  int n = 0;
  bool ok = true;
  p.oldFiles.clear();
  p.newFiles.clear();
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string s(line);
    if (s.empty() || s.back() != '\n') {
      ok = false;
      break;
    }
    s.pop_back();
    if (n++ == 0) {
      ok = s == kPlanHead;
    } else if (s.rfind("replace\t", 0) == 0) {
      replace = s == "replace\t1";
    } else if (s.rfind("old\t", 0) == 0) {
      p.oldFiles.push_back(s.substr(4));
    } else if (s.rfind("new\t", 0) == 0) {
      p.newFiles.push_back(s.substr(4));
    } else {
      ok = false;
    }
    if (!ok) break;
  }
  std::fclose(f);
  for (const std::string& x : p.oldFiles) ok = ok && !common::hasFolder(x);
  for (const std::string& x : p.newFiles) ok = ok && !common::hasFolder(x);
  if (!ok) why = path + ": not a plan of dbimport";
  return ok;
}

// The steps from wherever they stand: old files aside (while no new file
// has moved), then the new ones in, then the work folder away.
// Moves each of `files` still in `from` into `to`, then commits both
// folders, the one they came to first. A failed move names the file as it
// stands (or would stand) in the database's folder.
bool moveFiles(const Place& p, const std::vector<std::string>& files, const std::string& from, const std::string& to,
               std::string& why) {
  for (const std::string& f : files) {
    if (!exists(in(from, f))) continue;
    if (!renameFree(in(from, f), in(to, f))) return fail(why, in(p.dir, f));
    reached();
  }
  if (!syncFolder(to, why) || !syncFolder(from, why)) return false;
  reached();
  return true;
}

bool runSteps(Place& p, bool replace, std::string& why) {
  const bool newMoved = std::any_of(p.newFiles.begin(), p.newFiles.end(),
                                    [&](const std::string& f) { return !exists(in(p.work, f)); });
  if (replace && !newMoved) {
    if (!exists(p.backup) && ::mkdir(p.backup.c_str(), 0777) != 0) return fail(why, p.backup);
    if (!syncFolder(p.dir, why)) return false;
    reached();
    if (!moveFiles(p, p.oldFiles, p.dir, p.backup, why)) return false;
  }
  if (!moveFiles(p, p.newFiles, p.work, p.dir, why)) return false;
  if (::unlink(in(p.work, kPlanName).c_str()) != 0) return fail(why, in(p.work, kPlanName));
  if (::rmdir(p.work.c_str()) != 0) return fail(why, p.work);
  if (!syncFolder(p.dir, why)) return false;
  reached();
  return true;
}

// After a failed step: the new files back into the work folder, the old
// ones back from the backup, as far as they go.
void undoSteps(Place& p) {
  std::string ignored;
  for (const std::string& f : p.newFiles)
    if (!exists(in(p.work, f)) && exists(in(p.dir, f))) renameFree(in(p.dir, f), in(p.work, f));
  for (const std::string& f : p.oldFiles)
    if (!exists(in(p.dir, f)) && exists(in(p.backup, f))) renameFree(in(p.backup, f), in(p.dir, f));
  ::rmdir(p.backup.c_str());  // only when it is empty
  syncFolder(p.dir, ignored);
  ::unlink(in(p.work, kPlanName).c_str());
  abandonWork(p);
}

// Locks the work folder for this run; refused while another run holds it,
// or when the folder under the name is no longer the one locked.
bool lockWork(Place& p, std::string& why) {
  const int fd = ::open(p.work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(why, p.work);
  struct stat held {}, named {};
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const int err = errno;
  if (!locked || ::fstat(fd, &held) != 0 || ::lstat(p.work.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    ::close(fd);
    if (locked || err == EWOULDBLOCK) {
      why = p.work + ": in use by another dbimport";
      return false;
    }
    errno = err;
    return fail(why, p.work);
  }
  p.workLock = fd;
  return true;
}

}  // namespace

Place placeOf(const std::string& name) {
  Place p;
  p.dir = common::folderOf(name);
  p.base = common::baseName(name);
  p.work = in(p.dir, p.base + ".importing");
  p.backup = in(p.dir, p.base + ".before-import");
  return p;
}

std::vector<std::string> filesOf(const Place& p) {
  std::vector<std::string> files;
  for (const std::string& f : listFolder(p.dir))
    if (f.size() > p.base.size() && f.compare(0, p.base.size(), p.base) == 0 &&
        dbconvert::isDatabaseExtension(f.substr(p.base.size())))
      files.push_back(f);
  return files;
}

bool syncFolder(const std::string& dir, std::string& why) { return common::commitFolder(dir) || fail(why, dir); }

bool writeNewFile(const std::string& path, const void* bytes, size_t n, std::string& why) {
  return common::createFile(path, bytes, n) || fail(why, path);
}

bool lockFile(Place& p, const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(why, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = path + ": not a regular file";
    return false;
  }
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    const bool busy = errno == EAGAIN || errno == EACCES;
    ::close(fd);
    if (busy) {
      why = path + ": in use by another program";
      return false;
    }
    return fail(why, path);
  }
  p.locks.push_back(fd);
  return true;
}

bool makeWork(Place& p, std::string& why) {
  if (::mkdir(p.work.c_str(), 0777) != 0) return fail(why, p.work);
  return lockWork(p, why) && syncFolder(p.dir, why);
}

void abandonWork(Place& p) {
  for (const std::string& f : listFolder(p.work)) ::unlink(in(p.work, f).c_str());
  ::rmdir(p.work.c_str());
  std::string ignored;
  syncFolder(p.dir, ignored);
}

bool recoverEarlier(Place& p, std::string& done, std::string& why) {
  done.clear();
  struct stat st {};
  if (::lstat(p.work.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) {
    why = p.work + ": in the way of the import (not a folder of dbimport)";
    return false;
  }
  if (!lockWork(p, why)) return false;
  if (!exists(in(p.work, kPlanName))) {
    // An import stopped while it built: only its own files are in there.
    for (const std::string& f : listFolder(p.work)) {
      if (f != kPlanPart &&
          (f.compare(0, p.base.size(), p.base) != 0 || !dbconvert::isDatabaseExtension(f.substr(p.base.size())))) {
        why = p.work + ": holds " + f + ", which dbimport did not make; move it away";
        return false;
      }
    }
    abandonWork(p);
    done = "removed " + p.work + ", left by an import that was stopped before it was complete";
    return true;
  }
  bool replace = false;
  if (!readPlan(p, replace, why)) return false;
  for (const std::string& f : p.oldFiles)
    if (exists(in(p.dir, f)) && !lockFile(p, in(p.dir, f), why)) return false;
  if (!runSteps(p, replace, why)) return false;
  done = "finished the import into " + in(p.dir, p.base) + " that was stopped while it was put in place";
  if (replace) done += " (the old files are in " + p.backup + ")";
  return true;
}

bool putInPlace(Place& p, bool replace, std::string& why) {
  p.newFiles = listFolder(p.work);
  // New files come in indexes first, data files and the header file last;
  // old ones leave in the other order: a table whose data file is under
  // the name has all its files there.
  std::stable_sort(p.newFiles.begin(), p.newFiles.end(),
                   [&](const std::string& a, const std::string& b) { return rankOf(p, a) < rankOf(p, b); });
  std::stable_sort(p.oldFiles.begin(), p.oldFiles.end(),
                   [&](const std::string& a, const std::string& b) { return rankOf(p, a) > rankOf(p, b); });
  for (const std::string& f : p.newFiles) {
    const std::string path = in(p.work, f);
    if (!lockFile(p, path, why)) return false;
    if (isam::sysio::syncFile(p.locks.back()) != 0) return fail(why, path);
  }
  if (!syncFolder(p.work, why)) return false;
  // The plan counts once it is whole under its name: written beside it, then renamed.
  const std::string plan = planText(p, replace);
  const std::string part = in(p.work, kPlanPart);
  if (!writeNewFile(part, plan.data(), plan.size(), why)) return false;
  if (::rename(part.c_str(), in(p.work, kPlanName).c_str()) != 0) return fail(why, in(p.work, kPlanName));
  if (!syncFolder(p.work, why)) return false;
  reached();
  if (!runSteps(p, replace, why)) {
    undoSteps(p);
    return false;
  }
  return true;
}

void setPlacePointHook(PlacePointHook hook) {
  pointHook = hook;
  points = 0;
}

}  // namespace dbimport
