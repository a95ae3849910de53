// precheck.cpp — the check of a table before dbmend writes to it.
//
// The data file is read here through the storage layer's read-only access,
// not its file table, whose close writes the header back: this check must
// not be able to change a byte. That the repair will be able to open it for
// reading and writing is tried with an open that is closed again at once.
#include "repair/precheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "isam/catalog.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "isam/rofile.h"
#include "common/paths.h"
#include "repair/messages.h"
#include "repair/repair.h"

namespace repair {

namespace {

// Index files accept duplicate keys: the 3-byte sequence suffix leaves 17
// of the 20 bytes a stored key may have.
constexpr int kMaxKeyLen = isam::kMaxDupsKeyLen;

// The refusal: the cause, naming the file, and the closing line.
Precheck refuse(const std::string& file, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
Precheck refuse(const std::string& file, const char* fmt, ...) {
  char cause[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(cause, sizeof cause, fmt, ap);
  va_end(ap);
  std::printf("%s: %s\n", file.c_str(), cause);
  std::fputs(msg::kNothingChanged, stdout);
  return Precheck::refused;
}

// The messages of an index that would fail: its own, then those of the
// rebuild that stops there.
void indexFailed(const char* message, int k) {
  if (message != nullptr) std::fputs(message, stdout);
  std::printf(msg::kBuildFailed, k);
  std::fputs(msg::kRebuildFailed, stdout);
}

// Creates and removes a scratch file in the directory of `name`; 0, or the
// errno of the step that failed.
int tryDirectory(const std::string& name) {
  const std::string prefix = name.substr(0, name.size() - common::baseName(name).size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char leaf[64];
    std::snprintf(leaf, sizeof leaf, ".dbmend-probe-%ld-%d", long(::getpid()), attempt);
    const std::string probe = prefix + leaf;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    ::close(fd);
    return ::unlink(probe.c_str()) == 0 ? 0 : errno;
  }
  return EEXIST;
}

// The header of the data file: Precheck::ok when a repair can address its
// slots.
Precheck checkHeader(const std::string& name, const isam::FILEHDR& h, int64_t size,
                     TablePlan& plan) {
  if (h.type != isam::kDataType)
    return refuse(name, "type %d in the header, a data file has type %d", h.type, isam::kDataType);
  if (h.format != isam::kFormatNumber)
    return refuse(name, "format number %d in the header, expected %d", h.format, isam::kFormatNumber);
  if (h.slotLen < 1) {
    std::printf(msg::kNoSize, name.c_str());
    return refuse(name, "slot length %d in the header", h.slotLen);
  }
  if (h.slotLen != h.size)
    return refuse(name, "slot length %d in the header differs from the record length %d",
                  h.slotLen, h.size);
  if (h.slotLen < isam::kFreeSlotBytes)
    return refuse(name, "slot length %d in the header, less than the %d bytes of a free slot's marker and link",
                  h.slotLen, isam::kFreeSlotBytes);
  const int64_t body = size - isam::kHeaderSize;
  const int64_t slots = body / h.slotLen;
  if (slots > isam::kMaxSlotNumber)
    return refuse(name, "%lld record slots, more than an index can name (%ld)", (long long)slots,
                  long(isam::kMaxSlotNumber));
  plan.slots = int32_t(slots);
  plan.partialBytes = int32_t(body % h.slotLen);
  return Precheck::ok;
}

// Index file k, about to be deleted and made anew.
Precheck checkIndexFile(const std::string& index, int k) {
  if (index.size() > size_t(isam::kMaxNameLen)) {
    indexFailed(msg::kCreateFailed, k);
    return refuse(index, "the name is longer than %d characters", isam::kMaxNameLen);
  }
  // A directory of that name cannot be deleted; any other file can.
  struct stat st {};
  if (::lstat(index.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    indexFailed(msg::kCreateFailed, k);
    return refuse(index, "a directory of that name stands in the way");
  }
  if (k == 0) {
    const int err = tryDirectory(index);
    if (err != 0) {
      indexFailed(msg::kCreateFailed, k);
      return refuse(index, "no file can be made and removed in the directory %s (%s)",
                    common::folderOf(index).c_str(), std::strerror(err));
    }
  }
  return Precheck::ok;
}

// The catalog record (record 1) and the index files it names.
Precheck checkCatalog(const std::string& name, const isam::RoFile& f, int len, int32_t slots,
                      const char* indexExt) {
  if (slots < 1) {
    std::fputs(msg::kHeaderReadFailed, stdout);
    std::fputs(msg::kRebuildFailed, stdout);
    return refuse(name, "no catalog record: the file holds no record");
  }
  // At least the count, zero beyond the record.
  std::vector<uint8_t> cat(size_t(std::max(len, isam::catalog::kDefs)), 0);
  errno = 0;
  if (!isam::readAt(f, isam::slotOffset(1, len), cat.data(), size_t(len))) {
    std::fputs(msg::kHeaderReadFailed, stdout);
    std::fputs(msg::kRebuildFailed, stdout);
    return refuse(name, "the catalog record cannot be read (%s)",
                  errno != 0 ? std::strerror(errno) : "short read");
  }
  const int16_t count = isam::getS16(cat.data());
  if (count < 1 || count > isam::kMaxIndexes) {
    std::printf(msg::kUnreasonableCount, count);
    return refuse(name, "catalog record: index count %d, expected 1 to %d", count,
                  isam::kMaxIndexes);
  }
  if (indexFileName(name, "", 0).empty()) {
    std::fputs(msg::kRootName, stdout);
    std::fputs(msg::kRebuildFailed, stdout);
    return refuse(name, "the name has no '.' to make the index file names from");
  }
  for (int k = 0; k < count; ++k) {
    isam::catalog::Def def{};
    const DefRead got = catalogDef(cat.data(), len, k, def);
    // A list that ends before its count leaves index files the catalog
    // names unbuilt: the database API opens them all, beside a data file
    // they no longer match.
    if (got == DefRead::end)
      return refuse(name, "catalog record: the key definitions end at index %d, before the index count of %d",
                    k, count);
    if (got == DefRead::tooShort) {
      std::printf(msg::kCatalogTooShort, k);
      std::fputs(msg::kRebuildFailed, stdout);
      return refuse(name, "catalog record: a %d-byte record cannot hold key definition %d", len, k);
    }
    const int16_t start = def.offset, keyLen = def.length, type = def.type;
    const std::string index = indexFileName(name, indexExt, k);
    if (!keyDefFits(len, start, keyLen, type)) {
      indexFailed(nullptr, k);
      return refuse(name, "catalog record: index %d (start %d, key length %d, type %d) cannot be built over %d-byte records",
                    k, start, keyLen, type, len);
    }
    if (keyLen > kMaxKeyLen) {
      indexFailed(msg::kCreateFailed, k);
      return refuse(index, "key length %d: an index with duplicate keys holds keys of at most %d bytes",
                    keyLen, kMaxKeyLen);
    }
    if (checkIndexFile(index, k) != Precheck::ok) return Precheck::refused;
  }
  return Precheck::ok;
}

}  // namespace

const char* keyDefFault(int recLen, int16_t start, int16_t keyLen, int16_t type, int* value) {
  if (start < 0 || start > recLen) {
    *value = start;
    return msg::kBadStart;
  }
  if (keyLen < 1 || start + keyLen > recLen) {
    *value = keyLen;
    return msg::kBadKeyLength;
  }
  // Type 6 names a data file, with or without the duplicates bit: the
  // storage layer would make a data file instead of an index.
  if (type < 0 || (type & ~isam::kDupsBit) == isam::kDataType) {
    *value = type;
    return msg::kBadType;
  }
  return nullptr;
}

bool keyDefFits(int recLen, int16_t start, int16_t keyLen, int16_t type) {
  int value = 0;
  const char* fault = keyDefFault(recLen, start, keyLen, type, &value);
  if (fault != nullptr) std::printf(fault, value);
  return fault == nullptr;
}

Precheck precheckTable(const std::string& name, const char* indexExt, TablePlan& plan) {
  if (!isam::fileExists(name.c_str())) return Precheck::missing;
  if (name.size() > size_t(isam::kMaxNameLen)) {
    std::fputs(msg::kBadOpen, stdout);
    return refuse(name, "the name is longer than %d characters", isam::kMaxNameLen);
  }
  isam::RoFile f;
  int err = 0;
  const isam::Opened o = isam::openReadOnly(name, f, err);
  if (o == isam::Opened::missing) return Precheck::missing;
  if (o == isam::Opened::notAFile) {
    std::fputs(msg::kBadOpen, stdout);
    return refuse(name, "not a regular file");
  }
  if (o == isam::Opened::inUse) {
    isam::reportInUse(stdout);
    std::fputs(msg::kNothingChanged, stdout);
    return Precheck::refused;
  }
  // As the storage layer opens it: never through a symbolic link.
  const int rw = o == isam::Opened::ok ? ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (rw < 0) {
    if (o == isam::Opened::ok) err = errno;
    std::fputs(msg::kBadOpen, stdout);
    return refuse(name, "cannot be opened for reading and writing (%s)", std::strerror(err));
  }
  ::close(rw);
  uint8_t raw[isam::kHeaderSize];
  if (f.size < isam::kHeaderSize || !isam::readAt(f, 0, raw, sizeof raw)) {
    std::fputs(msg::kBadOpen, stdout);
    return refuse(name, "shorter than its %d-byte header (%lld bytes)", isam::kHeaderSize,
                  (long long)f.size);
  }
  isam::FILEHDR h{};
  isam::decodeHeader(raw, h);
  if (checkHeader(name, h, f.size, plan) != Precheck::ok) return Precheck::refused;
  return checkCatalog(name, f, h.slotLen, plan.slots, indexExt);
}

}  // namespace repair
