// write.cpp — the output files of an export: temporary names, the
// CSV and JSON Lines encodings, and the final rename.
#include "export/write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "isam/sysio.h"
#include "export/sqlite.h"
#include "common/durable.h"
#include "common/paths.h"

namespace dbexport {

namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kRowRoom = 8 * Row::kTextRoom;  // the longest encoded row fits easily
const char kPartSuffix[] = ".part";
const char kPrevSuffix[] = ".prev";
constexpr int kPrevTries = 100;

PlaceHook placeHook = nullptr;
int placeSteps = 0;

// Before each step of putting the outputs in place: true when a test
// makes it fail.
bool stepFails() {
  ++placeSteps;
  if (placeHook != nullptr && placeHook(placeSteps)) {
    errno = EIO;
    return true;
  }
  return false;
}

bool systemFail(const std::string& path, std::string& why) {
  why = path + ": " + std::strerror(errno);
  return false;
}

bool flush(OutTable& t, std::string& why) {
  if (common::writeAll(t.fd, t.buf.data(), t.used, off_t(t.written)) != t.used) return systemFail(t.finalPath, why);
  t.written += int64_t(t.used);
  t.used = 0;
  return true;
}

inline void put(OutTable& t, const char* s, size_t n) {
  std::memcpy(t.buf.data() + t.used, s, n);
  t.used += n;
}
inline void put(OutTable& t, char c) { t.buf[t.used++] = c; }

void putInteger(OutTable& t, int64_t i) {
  char* p = t.buf.data() + t.used;
  t.used = size_t(std::to_chars(p, p + 24, i).ptr - t.buf.data());
}

void putCsvText(OutTable& t, const char* s, size_t n) {
  if (std::memchr(s, ',', n) == nullptr && std::memchr(s, '"', n) == nullptr && std::memchr(s, '\r', n) == nullptr &&
      std::memchr(s, '\n', n) == nullptr) {
    put(t, s, n);
    return;
  }
  put(t, '"');
  for (size_t k = 0; k < n; ++k) {
    if (s[k] == '"') put(t, '"');
    put(t, s[k]);
  }
  put(t, '"');
}

void putJsonText(OutTable& t, const char* s, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  put(t, '"');
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '"' || c == '\\') {
      put(t, '\\');
      put(t, char(c));
    } else if (c == '\n') {
      put(t, "\\n", 2);
    } else if (c == '\r') {
      put(t, "\\r", 2);
    } else if (c == '\t') {
      put(t, "\\t", 2);
    } else if (c < 0x20) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      put(t, esc, 6);
    } else {
      put(t, char(c));
    }
  }
  put(t, '"');
}

void csvRow(OutTable& t, const Row& r) {
  for (int k = 0; k < r.n; ++k) {
    if (k) put(t, ',');
    const Value& v = r.v[k];
    if (v.type == Value::integer)
      putInteger(t, v.i);
    else if (v.type == Value::text)
      putCsvText(t, r.str(v), v.len);
  }
  put(t, "\r\n", 2);
}

void jsonRow(OutTable& t, const Row& r) {
  put(t, '{');
  for (int k = 0; k < r.n; ++k) {
    if (k) put(t, ',');
    put(t, t.jsonKeys[size_t(k)].data(), t.jsonKeys[size_t(k)].size());
    const Value& v = r.v[k];
    if (v.type == Value::integer)
      putInteger(t, v.i);
    else if (v.type == Value::text)
      putJsonText(t, r.str(v), v.len);
    else
      put(t, "null", 4);
  }
  put(t, "}\n", 2);
}

bool beginTextFile(OutTable& t, Format format, std::string& why) {
  t.fd = makeTempFile(t.finalPath, t.tempPath, why);
  if (t.fd < 0) return false;
  t.buf.resize(kBufferSize + kRowRoom);
  t.used = 0;
  t.written = 0;
  if (format == Format::csv) {
    for (size_t k = 0; k < t.columns.size(); ++k) {
      if (k) put(t, ',');
      putCsvText(t, t.columns[k].name.data(), t.columns[k].name.size());
    }
    put(t, "\r\n", 2);
  } else {
    t.jsonKeys.clear();
    for (const OutColumn& c : t.columns) {
      OutTable key;
      key.buf.resize(c.name.size() * 6 + 3);
      putJsonText(key, c.name.data(), c.name.size());
      put(key, ':');
      t.jsonKeys.emplace_back(key.buf.data(), key.used);
    }
  }
  return true;
}

// The file is on the disk and holds every byte written to it.
bool endTextFile(OutTable& t, std::string& why) {
  if (!flush(t, why)) return false;
  const int fd = t.fd;
  t.fd = -1;
  struct stat st{};
  if (isam::sysio::syncFile(fd) != 0 || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return systemFail(t.finalPath, why);
  }
  if (::close(fd) != 0) return systemFail(t.finalPath, why);
  if (st.st_size != t.written) {
    why = t.finalPath + ": " + std::to_string(t.written) + " bytes written, the file holds " + std::to_string(st.st_size);
    return false;
  }
  return true;
}

bool syncDirectory(const std::string& path, std::string& why) {
  const std::string dir = common::folderOf(path);
  if (stepFails() || !common::commitFolder(dir)) return systemFail(dir, why);
  return true;
}

bool renameToFinal(std::string& temp, const std::string& final, std::string& why) {
  if (stepFails() || ::rename(temp.c_str(), final.c_str()) != 0) return systemFail(final, why);
  temp.clear();
  return true;
}

// SIGINT, SIGTERM and SIGHUP wait while the outputs are put in place: one
// that comes then takes effect once the set is whole (the new one, or the
// previous one put back).
struct SignalsHeld {
  sigset_t before;
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &before);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// A second name for the file now under `final` ("FINAL.prev", or
// "FINAL.prevN" when that is taken); "" with `why` on failure.
std::string keepPrevious(const std::string& final, std::string& why) {
  for (int n = 0; n < kPrevTries; ++n) {
    const std::string name = final + kPrevSuffix + (n == 0 ? "" : std::to_string(n));
    if (stepFails()) break;
    if (::link(final.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) break;
  }
  systemFail(final, why);
  return "";
}

std::string& ignoredWhy() {
  static std::string ignored;
  return ignored;
}

// After a failure: each final name renamed so far gets its previous file
// back (or none, when it had none), and the second names go.
void putBack(std::vector<OutTable>& tables, const std::vector<std::string>& prev, size_t renamed) {
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i < renamed) {
      if (!prev[i].empty())
        ::rename(prev[i].c_str(), tables[i].finalPath.c_str());
      else
        ::unlink(tables[i].finalPath.c_str());
    } else if (!prev[i].empty()) {
      ::unlink(prev[i].c_str());
    }
  }
  if (!tables.empty()) syncDirectory(tables[0].finalPath, ignoredWhy());
}

// The CSV or JSON Lines files, all in one folder, put in place as a set:
// the previous files keep a second name until every new one is renamed
// over them and the folder is synced, and are put back after a failure.
bool placeTextFiles(std::vector<OutTable>& tables, std::string& why) {
  for (const OutTable& t : tables)
    if (!checkFinalPath(t.finalPath, why)) return false;
  if (tables.empty()) return true;
  const SignalsHeld held;
  std::vector<std::string> prev(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    struct stat st{};
    if (::lstat(tables[i].finalPath.c_str(), &st) != 0) continue;
    prev[i] = keepPrevious(tables[i].finalPath, why);
    if (prev[i].empty()) {
      putBack(tables, prev, 0);
      return false;
    }
  }
  const std::string& folder = tables[0].finalPath;
  if (!syncDirectory(folder, why)) {
    putBack(tables, prev, 0);
    return false;
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!renameToFinal(tables[i].tempPath, tables[i].finalPath, why)) {
      putBack(tables, prev, i);
      return false;
    }
  }
  if (!syncDirectory(folder, why)) {
    putBack(tables, prev, tables.size());
    return false;
  }
  // The new set is whole on the disk: the previous files' second names go;
  // one that cannot is named (the export stays complete).
  bool removed = true;
  for (const std::string& p : prev) {
    if (p.empty()) continue;
    if ((stepFails() || ::unlink(p.c_str()) != 0) && removed) {
      removed = systemFail(p, why);
      why += " (the export is complete; this second name of the previous file is left)";
    }
  }
  return syncDirectory(folder, removed ? why : ignoredWhy()) && removed;
}

}  // namespace

int makeTempFile(const std::string& final, std::string& temp, std::string& why) {
  std::string name = final + ".XXXXXX" + kPartSuffix;
  // Made exclusively: a name that exists, a link included, is never opened.
  const int fd = ::mkostemps(name.data(), int(sizeof kPartSuffix - 1), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    systemFail(final, why);
    return -1;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  temp = name;
  return fd;
}

bool openOutput(Output& out, std::string& why) { return out.format != Format::sqlite || sqliteOpen(out, why); }

bool beginTable(Output& out, OutTable& t, std::string& why) {
  t.rows = 0;
  if (out.format == Format::sqlite) return sqliteBeginTable(out, t, why);
  return beginTextFile(t, out.format, why);
}

bool writeRow(Output& out, OutTable& t, const Row& r, std::string& why) {
  if (out.format == Format::sqlite) return sqliteWriteRow(out, t, r, why);
  if (out.format == Format::csv)
    csvRow(t, r);
  else
    jsonRow(t, r);
  t.rows += 1;
  return t.used < kBufferSize || flush(t, why);
}

bool endTable(Output& out, OutTable& t, std::string& why) {
  if (out.format == Format::sqlite) return sqliteEndTable(out, t, why);
  return endTextFile(t, why);
}

bool checkFinalPath(const std::string& final, std::string& why) {
  struct stat st{};
  if (::lstat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    why = final + ": is a directory";
    return false;
  }
  return true;
}

void setPlaceHook(PlaceHook hook) {
  placeHook = hook;
  placeSteps = 0;
}

bool finishOutput(Output& out, std::vector<OutTable>& tables, std::string& why) {
  if (out.format != Format::sqlite) return placeTextFiles(tables, why);
  if (!sqliteFinish(out, why) || !checkFinalPath(out.finalPath, why)) return false;
  const SignalsHeld held;
  return renameToFinal(out.tempPath, out.finalPath, why) && syncDirectory(out.finalPath, why);
}

void abandonOutput(Output& out, std::vector<OutTable>& tables) {
  if (out.format == Format::sqlite) sqliteAbandon(out, tables);
  for (OutTable& t : tables) {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    if (!t.tempPath.empty()) ::unlink(t.tempPath.c_str());
    t.tempPath.clear();
  }
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  if (!out.tempPath.empty()) ::unlink(out.tempPath.c_str());
  out.tempPath.clear();
}

}  // namespace dbexport
