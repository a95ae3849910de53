// header_keep.cpp — the headers of files that were only read, put back.
#include "tools/header_keep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "isam/rofile.h"
#include "isam/sysio.h"

namespace dbconvert {

namespace {

// Header bytes an open and its close rewrite, [from, to).
struct Range {
  int from, to;
};
// The second offset of each pair is the first byte that no longer belongs to the range. A change
// at kModified itself, for example, is not bookkeeping.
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

// A short read counts as a failure, so that a partly filled buffer is not compared.
bool readHeader(int fd, uint8_t* out) {
  return isam::sysio::readAt(fd, out, isam::kHeaderSize, 0) == ssize_t(isam::kHeaderSize);
}

}  // namespace

std::vector<KeptHeader> keepHeaders(const std::vector<std::string>& files) {
  std::vector<KeptHeader> kept;
  for (const std::string& f : files) {
    isam::RoFile file;
    int err = 0;
    // A file that cannot be opened is left out without a message, and restoreHeaders then does not
    // touch it.
    if (isam::openReadOnly(f, file, err) != isam::Opened::ok) continue;
    KeptHeader k;
    k.file = f;
    if (isam::readAt(file, 0, k.bytes, sizeof k.bytes)) kept.push_back(k);
  }
  return kept;
}

// Looks at the whole header and gives up at the first differing byte outside the ranges. Equal
// headers also pass.
bool onlyOpenBookkeeping(const uint8_t* before, const uint8_t* now) {
  for (int i = 0; i < isam::kHeaderSize; ++i) {
    if (before[i] != now[i] && !isBookkeeping(i)) return false;
  }
  return true;
}

bool restoreHeaders(const std::vector<KeptHeader>& kept) {
  bool ok = true;
  for (const KeptHeader& k : kept) {
    // Records the failure without leaving the loop, so the remaining files still get their headers
    // back.
    const auto cannotPutBack = [&] {
      std::fprintf(stderr, "dbconvert: cannot put back the header of %s: %s\n", k.file.c_str(), std::strerror(errno));
      ok = false;
    };
    const int fd = ::open(k.file.c_str(), O_RDWR);
    uint8_t now[isam::kHeaderSize];
    if (fd < 0 || !readHeader(fd, now)) {
      std::fprintf(stderr, "dbconvert: cannot read the header of %s: %s\n", k.file.c_str(), std::strerror(errno));
      if (fd >= 0) ::close(fd);
      ok = false;
      continue;
    }
    // An unchanged header is not written again.
    if (std::memcmp(now, k.bytes, sizeof now) != 0) {
      if (!onlyOpenBookkeeping(k.bytes, now)) {
        std::fprintf(stderr, "dbconvert: %s was changed while it was only to be read\n", k.file.c_str());
        ok = false;
      } else if (isam::sysio::writeAt(fd, k.bytes, sizeof k.bytes, 0) != ssize_t(sizeof k.bytes) ||
                 isam::sysio::syncFile(fd) != 0) {
        cannotPutBack();
      }
    }
    // The close is checked as well, since an error of an earlier write can surface there. It runs
    // for files left unwritten too.
    if (isam::sysio::closeFile(fd) != 0) cannotPutBack();
  }
  return ok;
}

}  // namespace dbconvert
