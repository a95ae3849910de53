// lio.cpp — the file table, file headers, record slots and deletion chain.
#include "isam/lio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "isam/codec.h"
#include "isam/folder.h"
#include "isam/lock.h"
#include "isam/nod.h"
#include "isam/page_cache.h"
#include "isam/record_cache.h"
#include "isam/rofile.h"
#include "isam/sysio.h"

namespace isam {

namespace sysio {
WriteHook writeHook = nullptr;
WriteHook ownWriteHook = nullptr;
FileHook syncHook = nullptr;
FileHook closeHook = nullptr;
}

int16_t lioPageAllocated = 0;

namespace {

// Marks the descriptor of a slot whose reopen failed: the slot stays in use,
// and every transfer on it fails instead of reaching another file.
constexpr uint16_t kDeadDescriptor = 0xFFFF;

FILEHDR lioFiles[kMaxFiles];
bool initDone = false;
// A file whose write, commit, allocation or free failed once something had
// changed: it keeps its mark on disk until it is closed (lioFailed).
bool failedFiles[kMaxFiles];

// One record-sized work buffer for allocation and freeing of data records;
// it grows to the largest record length seen and is never released.
std::vector<uint8_t>& scratch(size_t n) {
  static std::vector<uint8_t> buf;
  if (buf.size() < n) buf.resize(n);
  return buf;
}

void ensureInit() {
  if (!initDone) lioInit();
}

bool nameFits(const char* name) { return name != nullptr && std::strlen(name) <= size_t(kMaxNameLen); }

// True when another slot of the table has the file open on fd open
// already: the lock of this program is that open's (a file open twice in
// one program shares it).
bool openHere(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  for (const FILEHDR& h : lioFiles) {
    struct stat other {};
    if (h.descriptor == 0 || h.descriptor == kDeadDescriptor || h.descriptor == fd) continue;
    if (::fstat(h.descriptor, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// Opens for reading and writing in byte mode, locked for this program
// alone (lock.h): a regular file, not through a symbolic link, without
// waiting on a pipe. Descriptor 0 would read as a free slot, so a file that
// lands on it is moved to another number.
int openRw(const char* name) {
  int fd = openLocked(name, openHere);
  if (fd == 0) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  if (fd > 0xFFFE) {  // does not fit the 16-bit descriptor field
    ::close(fd);
    return -1;
  }
  return fd;
}

off_t slotOffset(const FILEHDR& h, int32_t n) { return off_t(isam::slotOffset(n, h.slotLen)); }

int16_t writeWholeHeader(FILEHDR& h) {
  uint8_t bytes[kHeaderSize];
  encodeHeader(h, bytes);
  if (sysio::writeAt(h.descriptor, bytes, kHeaderSize, 0) != kHeaderSize) return -1;
  return 0;
}

// The header write of a failed file: its pages are dropped unwritten, and
// the header goes to the disk with the mark set, committed, whatever was on
// disk before, so that the table it belongs to is refused until it is
// mended. What this write and commit answer changes nothing: the file has
// failed already. Always -1.
int16_t keepMark(int16_t slot) {
  FILEHDR& h = lioFiles[slot];
  recordWriteHeld(slot);  // slots answered as written before the file failed
  cacheDropFile(slot);
  h.modified = kModifiedMark;
  if (h.descriptor != kDeadDescriptor && writeWholeHeader(h) == 0) sysio::syncData(h.descriptor);
  return -1;
}

// Fails the file and answers -1.
int16_t fail(int16_t slot) {
  failedFiles[slot] = true;
  return -1;
}

// Writes the slots held back for a data file (record_cache.h): false when
// they, or held slots written earlier, could not be written; the file has
// failed then.
bool writeHeld(int16_t slot) {
  if (recordWriteHeld(slot) == 0) return true;
  failedFiles[slot] = true;
  return false;
}

// Fails the file and writes its header with the mark: -1.
int16_t failKeepingMark(int16_t slot) {
  failedFiles[slot] = true;
  return keepMark(slot);
}

int16_t openFile(const char* name, bool acceptModified) {
  ensureInit();
  if (!nameFits(name)) return -1;
  int16_t slot = -1;
  for (int16_t i = 0; i < kMaxFiles; ++i) {
    if (lioFiles[i].descriptor == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return -1;
  int fd = openRw(name);
  if (fd < 0) return -1;
  FILEHDR& h = lioFiles[slot];
  h.descriptor = uint16_t(fd);
  if (lioReadHeader(slot) != 0 || (h.modified != 0 && !acceptModified)) {
    std::memset(&h, 0, sizeof h);
    ::close(fd);
    return -1;
  }
  std::memcpy(h.name, name, std::strlen(name) + 1);
  h.openCount = uint16_t(h.openCount + 1);
  failedFiles[slot] = false;
  recordAdopt(slot, fd);
  return slot;
}

}  // namespace

void encodeHeader(const FILEHDR& h, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  put16(out + hdr::kSize, uint16_t(h.size));
  put16(out + hdr::kType, uint16_t(h.type));
  put16(out + hdr::kFormat, uint16_t(h.format));
  put16(out + hdr::kSlotLen, uint16_t(h.slotLen));
  put16(out + hdr::kDescriptor, h.descriptor);
  put16(out + hdr::kModified, uint16_t(h.modified));
  put32(out + hdr::kInUse, uint32_t(h.inUse));
  put32(out + hdr::kKeyCount, uint32_t(h.keyCount));
  put32(out + hdr::kChainHead, uint32_t(h.chainHead));
  put32(out + hdr::kRoot, uint32_t(h.root));
  put16(out + hdr::kDepth, uint16_t(h.depth));
  for (int i = 0; i < kMaxDepth; ++i) put32(out + hdr::kPath + 4 * i, uint32_t(h.path[i]));
  std::memcpy(out + hdr::kCurKey, h.curKey, sizeof h.curKey);
  put16(out + hdr::kDups, uint16_t(h.dups));
  put32(out + hdr::kSequence, uint32_t(h.sequence));
  std::memcpy(out + hdr::kName, h.name, sizeof h.name);
  std::memcpy(out + hdr::kReserved1, h.reserved1, sizeof h.reserved1);
  put16(out + hdr::kOpenCount, h.openCount);
  std::memcpy(out + hdr::kReserved2, h.reserved2, sizeof h.reserved2);
}

void decodeHeader(const uint8_t* in, FILEHDR& h) {
  h.size = getS16(in + hdr::kSize);
  h.type = getS16(in + hdr::kType);
  h.format = getS16(in + hdr::kFormat);
  h.slotLen = getS16(in + hdr::kSlotLen);
  h.descriptor = get16(in + hdr::kDescriptor);
  h.modified = getS16(in + hdr::kModified);
  h.inUse = getS32(in + hdr::kInUse);
  h.keyCount = getS32(in + hdr::kKeyCount);
  h.chainHead = getS32(in + hdr::kChainHead);
  h.root = getS32(in + hdr::kRoot);
  h.depth = getS16(in + hdr::kDepth);
  for (int i = 0; i < kMaxDepth; ++i) h.path[i] = getS32(in + hdr::kPath + 4 * i);
  std::memcpy(h.curKey, in + hdr::kCurKey, sizeof h.curKey);
  h.dups = getS16(in + hdr::kDups);
  h.sequence = getS32(in + hdr::kSequence);
  std::memcpy(h.name, in + hdr::kName, sizeof h.name);
  h.name[kMaxNameLen] = '\0';
  std::memcpy(h.reserved1, in + hdr::kReserved1, sizeof h.reserved1);
  h.openCount = get16(in + hdr::kOpenCount);
  std::memcpy(h.reserved2, in + hdr::kReserved2, sizeof h.reserved2);
}

void lioInit() {
  std::memset(lioFiles, 0, sizeof lioFiles);
  std::memset(failedFiles, 0, sizeof failedFiles);
  nodInitWork();
  recordReset();
  initDone = true;
}

int fileExists(const char* name) { return name != nullptr && ::access(name, F_OK) == 0 ? 1 : 0; }

int16_t lioSyncFolder(const char* name) { return name != nullptr && commitFolderOf(name) ? 0 : -1; }

namespace {

// lioCreateFile and lioCreateMarked: a new file of a header alone, either
// committed with a clean header or left uncommitted with the mark.
int16_t createFile(const char* name, int16_t size, int16_t type, int16_t dups, bool marked) {
  ensureInit();
  if (!nameFits(name)) return -1;
  if (type & kDupsBit) {
    type = int16_t(type & ~kDupsBit);
    dups = 1;
  }
  if (type != kDataType) {
    // A stored key (with the 3-byte suffix when duplicates are allowed) must
    // fit the 20 bytes that the current-key field and the page buffers hold.
    if (dups != 0 && size > kMaxDupsKeyLen) return -1;
    if (size < 1 || size > kMaxStoredKey) return -1;
  } else if (size < 1) {
    return -1;
  }
  if (fileExists(name)) return -1;
  int fd = createLocked(name, 0666);
  if (fd < 0) return -1;
  if (sysio::closeFile(fd) != 0) return -1;
  fd = openRw(name);
  if (fd < 0) return -1;

  FILEHDR h{};
  h.format = kFormatNumber;
  if (dups != 0 && type != kDataType) size = int16_t(size + kKeySuffixLen);
  h.size = size;
  h.type = type;
  h.dups = dups;
  std::memcpy(h.name, name, std::strlen(name) + 1);
  h.slotLen = type == kDataType ? size : int16_t(lioPageLen(size));
  h.modified = marked ? kModifiedMark : 0;
  uint8_t bytes[kHeaderSize];
  encodeHeader(h, bytes);
  // A clean new file is on the disk before anything counts on it: a header
  // written later over a file never written since is clean already, and is
  // not committed again. A marked one needs no commit: it is damaged until
  // its clean close, which commits it.
  bool ok = sysio::writeAt(fd, bytes, kHeaderSize, 0) == kHeaderSize;
  ok = ok && (marked || sysio::syncFile(fd) == 0);
  if (sysio::closeFile(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace

int16_t lioCreate(const char* name, int16_t size, int16_t type, int16_t dups) {
  if (lioCreateFile(name, size, type, dups) != 0) return -1;
  return lioSyncFolder(name);
}

int16_t lioCreateFile(const char* name, int16_t size, int16_t type, int16_t dups) {
  return createFile(name, size, type, dups, false);
}

int16_t lioCreateMarked(const char* name, int16_t size, int16_t type, int16_t dups) {
  return createFile(name, size, type, dups, true);
}

int16_t lioOpen(const char* name) { return openFile(name, false); }
int16_t lioBadOpen(const char* name) { return openFile(name, true); }

int16_t lioReadHeader(int16_t slot) {
  FILEHDR& h = lioFiles[slot];
  uint16_t fd = h.descriptor;
  uint8_t bytes[kHeaderSize];
  if (sysio::readAt(fd, bytes, kHeaderSize, 0) != kHeaderSize) return -1;
  decodeHeader(bytes, h);
  h.descriptor = fd;
  return 0;
}

// A clean header covers complete files only: the file's pages in the cache
// reach it first, its contents are committed before the header is written,
// and the header is committed after it. A file that was not written since it
// was opened clean, or since its last clean header, has nothing to commit:
// its header on disk is clean and committed already (lioCreate commits a new
// file), and the new one differs only in the open count and the cursor.
// Any failure fails the file: a commit that failed once may have lost what
// it was to commit, and a second one would answer for less. A failed file
// only ever gets its header with the mark (keepMark).
int16_t lioWriteHeader(int16_t slot) {
  FILEHDR& h = lioFiles[slot];
  if (failedFiles[slot] || !writeHeld(slot)) return keepMark(slot);
  if (h.type != kDataType && cacheFlushFile(slot) != 0) return keepMark(slot);
  const bool written = h.modified != 0;
  if (written && sysio::syncFile(h.descriptor) != 0) return failKeepingMark(slot);
  h.modified = 0;
  if (writeWholeHeader(h) != 0) return failKeepingMark(slot);
  if (written && sysio::syncFile(h.descriptor) != 0) return failKeepingMark(slot);
  return 0;
}

// The mark is committed before the first page or slot it covers is written:
// one commit of the file's data per change from clean to marked.
int16_t lioMarkModified(int16_t slot) {
  FILEHDR& h = lioFiles[slot];
  if (failedFiles[slot]) return -1;
  h.modified = kModifiedMark;
  if (writeWholeHeader(h) != 0 || sysio::syncData(h.descriptor) != 0) return fail(slot);
  return 0;
}

int16_t lioFlush(int16_t slot) {
  FILEHDR& h = lioFiles[slot];
  writeHeld(slot);     // a failure fails the file, and the header write answers it
  recordForget(slot);  // the file may be another one after the reopen
  if (lioWriteHeader(slot) != 0) return -1;
  if (sysio::closeFile(h.descriptor) != 0) {
    h.descriptor = kDeadDescriptor;
    return fail(slot);
  }
  int fd = openRw(h.name);
  if (fd < 0) {
    h.descriptor = kDeadDescriptor;
    return fail(slot);
  }
  h.descriptor = uint16_t(fd);
  recordAdopt(slot, fd);
  return 0;
}

// A close that fails leaves a failed file, which no later flush can mend:
// the slot is given up all the same (its pages dropped, its header on disk
// with the mark), and the answer is -1.
namespace {

// Forgets the slot and closes its descriptor: true when the close succeeded.
bool giveUpSlot(int16_t slot) {
  int fd = lioFiles[slot].descriptor;
  recordWriteHeld(slot);  // slots answered as written reach the file, whatever it is worth
  recordForget(slot);
  cacheDropFile(slot);
  std::memset(&lioFiles[slot], 0, sizeof(FILEHDR));
  failedFiles[slot] = false;
  return fd == kDeadDescriptor || sysio::closeFile(fd) == 0;
}

}  // namespace

int16_t lioClose(int16_t slot) {
  const bool flushed = lioFlush(slot) == 0;
  const bool closed = giveUpSlot(slot);
  return flushed && closed ? 0 : -1;
}

void lioRelease(int16_t slot) {
  if (slot >= 0 && slot < kMaxFiles && lioFiles[slot].descriptor != 0) giveUpSlot(slot);
}

void lioSetFailed(int16_t slot) {
  if (slot >= 0 && slot < kMaxFiles && lioFiles[slot].descriptor != 0) failedFiles[slot] = true;
}

bool lioFailed(int16_t slot) { return slot >= 0 && slot < kMaxFiles && failedFiles[slot]; }

void lioDropCaches() {
  cacheReset();
  recordReset();
  // The files stay open: their records may be cached again from now on.
  for (int16_t s = 0; s < kMaxFiles; ++s)
    if (lioFiles[s].descriptor != 0 && lioFiles[s].descriptor != kDeadDescriptor)
      recordAdopt(s, lioFiles[s].descriptor);
}

void lioDropCachesForOneIndex() {
  lioDropCaches();
  cacheFitImages();
}

FILEHDR* lioHeaderOf(int16_t slot) {
  if (slot < 0 || slot >= kMaxFiles || lioFiles[slot].descriptor == 0) return nullptr;
  return &lioFiles[slot];
}

int32_t lioCount(int16_t slot) {
  const FILEHDR& h = lioFiles[slot];
  return h.type == kDataType ? h.inUse : h.keyCount;
}

int16_t lioEmpty(int16_t slot) { return lioCount(slot) == 0 ? -1 : 0; }

int16_t lioKeyLen(int16_t slot) {
  const FILEHDR& h = lioFiles[slot];
  return int16_t(callerKeyLen(h.size, h.dups != 0));
}

int16_t lioRecSize(int16_t slot) {
  const FILEHDR& h = lioFiles[slot];
  return h.type == kDataType ? h.size : lioKeyLen(slot);
}

int16_t lioDups(int16_t slot) { return lioFiles[slot].dups; }

// ---- record slots and the deletion chain ----

bool isDeletionMarker(const uint8_t* slot) { return std::memcmp(slot, kDeletionMarker, sizeof kDeletionMarker) == 0; }

int lioRead(int16_t slot, int32_t n, void* buf) {
  const FILEHDR& h = lioFiles[slot];
  if (n < 1 || h.slotLen <= 0) return 0;
  if (h.type == kDataType) return recordRead(slot, h.descriptor, h.slotLen, n, buf) ? h.slotLen : 0;
  ssize_t got = sysio::readAt(h.descriptor, buf, size_t(h.slotLen), slotOffset(h, n));
  return got == h.slotLen ? h.slotLen : 0;
}

int32_t lioReadSlots(int16_t slot, int32_t first, int32_t count, void* buf) {
  const FILEHDR& h = lioFiles[slot];
  if (first < 1 || count < 1 || h.slotLen <= 0 || !writeHeld(slot)) return -1;
  const size_t want = size_t(count) * size_t(h.slotLen);
  const ssize_t got = sysio::readAt(h.descriptor, buf, want, slotOffset(h, first));
  if (got < 0) return -1;
  return int32_t(size_t(got) / size_t(h.slotLen));
}

void lioGatherRecordWrites(bool on) { recordSetGathering(on); }

int16_t lioWriteHeld(int16_t slot) { return writeHeld(slot) ? 0 : -1; }

int64_t lioFileSize(int16_t slot) {
  struct stat st {};
  if (!writeHeld(slot) || ::fstat(lioFiles[slot].descriptor, &st) != 0) return -1;
  return int64_t(st.st_size);
}

int lioWrite(int16_t slot, int32_t n, const void* buf) {
  return lioWriteSlots(slot, n, 1, buf) == 1 ? lioFiles[slot].slotLen : 0;
}

int32_t lioWriteSlots(int16_t slot, int32_t first, int32_t count, const void* buf) {
  FILEHDR& h = lioFiles[slot];
  if (first < 1 || count < 1 || h.slotLen <= 0) return 0;
  // The mark reaches the disk before the slots do: a program stopped
  // between the two writes, a power cut, or a write cut short, must leave a
  // file that reads as damaged, never one that looks clean over a changed
  // slot. A file that cannot take the mark is not written at all, and a
  // failed file is written no more.
  if (failedFiles[slot]) return 0;
  if (h.modified == 0 && lioMarkModified(slot) != 0) return 0;
  if (h.type == kDataType) {
    const int gathered = recordHold(slot, h.descriptor, h.slotLen, first, count, buf);
    if (gathered > 0) return count;
    if (gathered < 0) {
      failedFiles[slot] = true;
      return 0;
    }
  }
  const size_t want = size_t(count) * size_t(h.slotLen);
  const ssize_t put = sysio::writeAt(h.descriptor, buf, want, slotOffset(h, first));
  recordWritten(slot, h.slotLen, first, count, buf, put == ssize_t(want));
  if (put == ssize_t(want)) return count;
  failedFiles[slot] = true;
  return 0;
}

int32_t lioAlloc(int16_t slot) {
  FILEHDR& h = lioFiles[slot];
  lioPageAllocated = 1;
  if (h.chainHead == 0) {
    // Index pages keep slot numbers in 3 bytes: never hand out one they
    // cannot hold.
    if (h.inUse < 0 || h.inUse >= kMaxSlotNumber) return -1;
    h.inUse += 1;
    return h.inUse;
  }
  int32_t n = h.chainHead;
  if (n < 0 || n > kMaxSlotNumber || h.slotLen < kFreeSlotBytes) return -1;
  const uint8_t* bytes = nullptr;
  if (h.type == kDataType) {
    std::vector<uint8_t>& buf = scratch(size_t(h.slotLen));
    if (lioRead(slot, n, buf.data()) != h.slotLen) return -1;
    bytes = buf.data();
  } else {
    bytes = lioGetPage(slot, n);
    if (bytes == nullptr) return -1;
  }
  // A chain head that names a slot without the deletion marker comes from a
  // damaged header or chain: handing it out would overwrite a live record.
  if (!isDeletionMarker(bytes)) return -1;
  int32_t next = getS32(bytes + kFreeLinkOffset);
  if (next < 0) return -1;
  h.chainHead = next;
  h.inUse = int32_t(uint32_t(h.inUse) + 1);  // modulo 2^32 in a damaged header
  return n;
}

int16_t lioFree(int16_t slot, int32_t n) {
  FILEHDR& h = lioFiles[slot];
  if (n < 1 || h.slotLen < kFreeSlotBytes) return -1;
  if (h.type == kDataType) {
    std::vector<uint8_t>& buf = scratch(size_t(h.slotLen));
    std::memset(buf.data(), 0, size_t(h.slotLen));
    std::memcpy(buf.data(), kDeletionMarker, sizeof kDeletionMarker);
    put32(buf.data() + kFreeLinkOffset, uint32_t(h.chainHead));
    if (lioWrite(slot, n, buf.data()) != h.slotLen) return -1;
  } else {
    uint8_t* img = lioPutPage(slot, n);
    if (img == nullptr) return -1;
    std::memset(img, 0, size_t(h.slotLen));
    std::memcpy(img, kDeletionMarker, sizeof kDeletionMarker);
    put32(img + kFreeLinkOffset, uint32_t(h.chainHead));
  }
  h.inUse = int32_t(uint32_t(h.inUse) - 1);  // modulo 2^32 in a damaged header
  h.chainHead = n;
  return 0;
}

}  // namespace isam
