// header_keep.cpp — the files that were only read: digests compared and
// headers put back.
#include "dbconvert/header_keep.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "isam/lock.h"
#include "isam/rofile.h"
#include "isam/sysio.h"

namespace dbconvert {

namespace {

constexpr char kHeaderFileExt[] = ".hdr";

// Header bytes an open and its close rewrite, [from, to).
struct Range {
  int from, to;
};
constexpr Range kBookkeeping[] = {
    {isam::hdr::kDescriptor, isam::hdr::kModified},
    {isam::hdr::kDepth, isam::hdr::kDups},
    {isam::hdr::kName, isam::hdr::kReserved1},
    {isam::hdr::kOpenCount, isam::hdr::kReserved2},
};

bool isBookkeeping(int at) {
  for (const Range& r : kBookkeeping) {
    if (at >= r.from && at < r.to) return true;
  }
  return false;
}

bool isHeaderFile(const std::string& f) {
  const size_t n = sizeof kHeaderFileExt - 1;
  return f.size() >= n && f.compare(f.size() - n, n, kHeaderFileExt) == 0;
}

// A 64-bit digest taken eight bytes at a time (multiply and fold, as
// FNV-1a does byte by byte): enough to tell a changed byte from the same
// bytes, at the speed of reading them.
constexpr uint64_t kDigestStart = 14695981039346656037ull;
constexpr uint64_t kDigestPrime = 0x9E3779B97F4A7C15ull;
constexpr size_t kChunk = 1 << 16;

uint64_t digestOf(uint64_t h, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kDigestPrime;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * kDigestPrime;
  return h;
}

// The message of a file that cannot be read.
bool cannotRead(const std::string& name, const char* cause) {
  std::fprintf(stderr, "dbconvert: cannot read %s: %s\n", name.c_str(), cause);
  return false;
}

bool readFailed(const std::string& name) { return cannotRead(name, errno != 0 ? std::strerror(errno) : "cut short"); }

// The header (for a store file) and the digest of the rest; false (with
// its message) when the file cannot be read: a file that another program
// holds is named as in use.
bool readFile(const std::string& name, KeptFile& k) {
  isam::RoFile f;
  int err = 0;
  switch (isam::openReadOnly(name, f, err)) {
    case isam::Opened::ok: break;
    case isam::Opened::inUse:
      std::fprintf(stderr, "dbconvert: %s\n", isam::inUseText(name).c_str());
      return false;
    case isam::Opened::notAFile: return cannotRead(name, "not a regular file");
    default: return cannotRead(name, std::strerror(err));
  }
  k.size = f.size;
  int64_t at = 0;
  errno = 0;
  if (k.storeHeader && f.size >= isam::kHeaderSize) {
    if (!isam::readAt(f, 0, k.header, sizeof k.header)) return readFailed(name);
    at = isam::kHeaderSize;
  }
  if (k.compare == Compare::headerOnly) return true;
  static uint8_t chunk[kChunk];
  uint64_t h = kDigestStart;
  while (at < f.size) {
    const size_t n = size_t(f.size - at < int64_t(kChunk) ? f.size - at : int64_t(kChunk));
    if (!isam::readAt(f, at, chunk, n)) return readFailed(name);
    h = digestOf(h, chunk, n);
    at += int64_t(n);
  }
  k.digest = h;
  return true;
}

bool readHeader(int fd, uint8_t* out) {
  return isam::sysio::readAt(fd, out, isam::kHeaderSize, 0) == ssize_t(isam::kHeaderSize);
}

void changed(const std::string& file) {
  std::fprintf(stderr, "dbconvert: %s was changed while it was only to be read\n", file.c_str());
}

bool putBack(const KeptFile& k) {
  const auto cannot = [&] {
    std::fprintf(stderr, "dbconvert: cannot put back the header of %s: %s\n", k.file.c_str(), std::strerror(errno));
    return false;
  };
  // Written under the file's lock, as any change: a file that another
  // program holds meanwhile is left to it.
  const int fd = isam::openLocked(k.file.c_str());
  if (fd < 0 && errno == EWOULDBLOCK) {
    std::fprintf(stderr, "dbconvert: %s\n", isam::inUseText(k.file).c_str());
    return false;
  }
  if (fd < 0) return cannot();
  uint8_t now[isam::kHeaderSize];
  bool ok = true;
  if (!readHeader(fd, now)) {
    if (errno == 0) errno = EIO;
    ok = cannot();
  } else if (std::memcmp(now, k.header, sizeof now) != 0) {
    if (!onlyOpenBookkeeping(k.header, now)) {
      changed(k.file);
      ok = false;
    } else if (isam::sysio::writeAt(fd, k.header, sizeof k.header, 0) != ssize_t(sizeof k.header) ||
               isam::sysio::syncFile(fd) != 0) {
      if (errno == 0) errno = EIO;
      ok = cannot();
    }
  }
  if (isam::sysio::closeFile(fd) != 0 && ok) ok = cannot();
  return ok;
}

}  // namespace

bool keepFiles(const std::vector<std::string>& files, Compare compare, std::vector<KeptFile>& kept) {
  for (const std::string& f : files) {
    KeptFile k;
    k.file = f;
    k.compare = compare;
    k.storeHeader = !isHeaderFile(f);
    if (!readFile(f, k)) return false;
    kept.push_back(k);
  }
  return true;
}

bool onlyOpenBookkeeping(const uint8_t* before, const uint8_t* now) {
  for (int i = 0; i < isam::kHeaderSize; ++i) {
    if (before[i] != now[i] && !isBookkeeping(i)) return false;
  }
  return true;
}

bool restoreFiles(const std::vector<KeptFile>& kept) {
  bool ok = true;
  for (const KeptFile& k : kept) {
    KeptFile now;
    now.storeHeader = k.storeHeader;
    now.compare = k.compare;
    if (!readFile(k.file, now)) {
      ok = false;
    } else if (now.size != k.size || now.digest != k.digest) {
      changed(k.file);
      ok = false;
    } else if (k.storeHeader && k.size >= isam::kHeaderSize && !putBack(k)) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace dbconvert
