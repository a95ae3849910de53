// export_write.cpp — the output files of an export: temporary names, the
// CSV and JSON Lines encodings, and the final rename.
#include "tools/export_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "tools/export_sqlite.h"

namespace dbexport {

namespace {

constexpr size_t kBufferSize = 1 << 20;
// A row holds at most 16384 bytes of text, and JSON escaping makes at most six bytes of one, so
// 98304 in all. Of the 131072 bytes here, 32768 remain for keys, quotes, numbers and separators.
constexpr size_t kRowRoom = 8 * Row::kTextRoom;  // the longest encoded row fits easily
const char kPartSuffix[] = ".part";

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so it must run before another call can change it. It returns false so that callers
// can return its result directly.
bool systemFail(const std::string& path, std::string& why) {
  why = path + ": " + std::strerror(errno);
  return false;
}

// One write may take only part of the buffer, so the loop goes on from `done` until all is
// written. `used` returns to 0 only then.
bool flush(OutTable& t, std::string& why) {
  size_t done = 0;
  while (done < t.used) {
    const ssize_t n = ::write(t.fd, t.buf.data() + done, t.used - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes also counts as a failure; otherwise the loop could go round without
    // progress.
    if (n <= 0) return systemFail(t.finalPath, why);
    done += size_t(n);
  }
  t.used = 0;
  return true;
}

// Neither form of `put` checks for room: the caller must have made the buffer large enough
// beforehand.
inline void put(OutTable& t, const char* s, size_t n) {
  std::memcpy(t.buf.data() + t.used, s, n);
  t.used += n;
}
inline void put(OutTable& t, char c) { t.buf[t.used++] = c; }

// The longest 64-bit integer takes 20 characters with its sign, so 24 bytes are enough and the
// error code of to_chars needs no look.
void putInteger(OutTable& t, int64_t i) {
  char* p = t.buf.data() + t.used;
  t.used = size_t(std::to_chars(p, p + 24, i).ptr - t.buf.data());
}

// Text without a special character is copied in one piece. Otherwise it is quoted byte by byte:
// a"b becomes "a""b".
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
      // Bytes from 0x80 up pass unchanged, since the text is UTF-8 already.
      put(t, char(c));
    }
  }
  put(t, '"');
}

// A null writes nothing between its commas, so in CSV it looks the same as an empty text.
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

// Takes the key by the position of the value, so a row must not hold more values than the table
// has columns.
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
      // Six bytes is the longest escape of one byte, and the 3 covers two quotes and the colon.
      // The local OutTable serves only as a buffer for putJsonText.
      key.buf.resize(c.name.size() * 6 + 3);
      putJsonText(key, c.name.data(), c.name.size());
      put(key, ':');
      t.jsonKeys.emplace_back(key.buf.data(), key.used);
    }
  }
  return true;
}

bool endTextFile(OutTable& t, std::string& why) {
  if (!flush(t, why)) return false;
  const int fd = t.fd;
  // Cleared before the sync and the close, so that abandonOutput does not close the same
  // descriptor again if either fails.
  t.fd = -1;
  if (::fsync(fd) != 0) {
    ::close(fd);
    return systemFail(t.finalPath, why);
  }
  if (::close(fd) != 0) return systemFail(t.finalPath, why);
  return true;
}

bool syncDirectory(const std::string& path, std::string& why) {
  const std::string dir = directoryOf(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemFail(dir, why);
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok || systemFail(dir, why);
}

bool renameToFinal(std::string& temp, const std::string& final, std::string& why) {
  if (::rename(temp.c_str(), final.c_str()) != 0) return systemFail(final, why);
  // The temporary name is gone once the rename succeeds. Clearing it tells abandonOutput that
  // there is nothing left to remove, even if the directory sync then fails.
  temp.clear();
  return syncDirectory(final, why);
}

}  // namespace

int makeTempFile(const std::string& final, std::string& temp, std::string& why) {
  std::string name = final + ".XXXXXX" + kPartSuffix;
  // The second argument is the length of the suffix without its terminator, 5, which tells
  // mkostemps where the six X end.
  const int fd = ::mkostemps(name.data(), int(sizeof kPartSuffix - 1), O_CLOEXEC);
  if (fd < 0) {
    systemFail(final, why);
    return -1;
  }
  // The umask can be read only by setting it, so it is set to 0 and put back at once. The file
  // starts as private to its owner; with a mask of 022 it ends as 0644.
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
  // Flushing once `used` reaches kBufferSize means that each row starts with at least kRowRoom
  // bytes free.
  return t.used < kBufferSize || flush(t, why);
}

bool endTable(Output& out, OutTable& t, std::string& why) {
  if (out.format == Format::sqlite) return sqliteEndTable(out, t, why);
  return endTextFile(t, why);
}

// Needs endTable to have succeeded for each table. The text files are renamed one after another,
// and a failure stops there: those before it already have their final names.
bool finishOutput(Output& out, std::vector<OutTable>& tables, std::string& why) {
  if (out.format == Format::sqlite) return sqliteFinish(out, why) && renameToFinal(out.tempPath, out.finalPath, why);
  for (OutTable& t : tables)
    if (!renameToFinal(t.tempPath, t.finalPath, why)) return false;
  return true;
}

// Works from any stage: a descriptor of -1 or an empty name marks what needs no cleaning. Both are
// reset here, so a second call finds no files left to close or remove.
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
