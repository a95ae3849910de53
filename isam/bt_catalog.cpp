// bt_catalog.cpp — creating, opening, flushing and closing a database, the
// table of open databases and the error text every bt* operation leaves.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isam/bt.h"
#include "isam/bt_internal.h"
#include "isam/codec.h"
#include "isam/lio.h"

namespace isam {

const char* btDataExt = ".dt";
const char* btIndexExt = ".nx";

FsysEntry fsys[kMaxDatabases];

namespace {

const char* opName = "";
char errorText[kErrorTextLen];
char detailScratch[kErrorTextLen];

// NAME + extension, or NAME + prefix + k; room for any name (the storage
// layer refuses names it cannot keep).
std::string dataName(const char* name) {
  std::string s(std::strlen(name) + std::strlen(btDataExt) + 1, '\0');
  int len = std::snprintf(s.data(), s.size(), "%s%s", name, btDataExt);
  s.resize(len < 0 ? 0 : size_t(len));
  return s;
}

std::string indexName(const char* name, int k) {
  std::string s(std::strlen(name) + std::strlen(btIndexExt) + 12, '\0');
  int len = std::snprintf(s.data(), s.size(), "%s%s%d", name, btIndexExt, k);
  s.resize(len < 0 ? 0 : size_t(len));
  return s;
}

// Writes the catalog record (n and the n definitions, then zeros) as record 1.
int16_t btWriteCatalog(int16_t slot, int16_t datasize, const KeyDef* defs, int n) {
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(size_t(datasize), 1));
  if (buf == nullptr) return btFail(-1, "Header malloc() failed");
  put16(buf + catalog::kCount, uint16_t(n));
  for (int k = 0; k < n; ++k) {
    uint8_t* d = buf + catalog::kDefs + catalog::kDefSize * k;
    put16(d + catalog::kDefOffset, uint16_t(defs[k].offset));
    put16(d + catalog::kDefLength, uint16_t(defs[k].length));
    put16(d + catalog::kDefType, uint16_t(defs[k].type));
  }
  int written = lioWrite(slot, kCatalogRecord, buf);
  std::free(buf);
  if (written != datasize) return btFail(-1, "Header write failed");
  return 1;
}

void closeFiles(int16_t data, const int16_t* index, int count) {
  for (int k = 0; k < count; ++k) lioClose(index[k]);
  lioClose(data);
}

}  // namespace

void btBegin(const char* op) {
  opName = op;
  errorText[0] = '\0';
}

void btSetOperation(const char* op) { opName = op; }

int16_t btFail(int16_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(detailScratch, sizeof detailScratch, fmt, ap);
  va_end(ap);
  if (std::snprintf(errorText, sizeof errorText, "%s: %s", opName, detailScratch) < 0)
    errorText[0] = '\0';
  return code;
}

int16_t btCheckHandle(int p) {
  if (p < 0 || p >= kMaxDatabases) return btFail(0, "fd out of range (%d)", p);
  if (!fsys[p].inUse) return btFail(0, "bad fd given (%d)", p + 1);
  return 1;
}

const char* btErrorText() { return errorText; }

int16_t btCreate(const char* name, int16_t datasize, const KeyDef* defs, int16_t dups) {
  btBegin("btCreate");
  int n = 0;
  while (defs[n].offset >= 0) ++n;
  if (n < 1 || n > kMaxIndexes) return btFail(-1, "bad number of indices (%d)", n);
  if (datasize < catalog::minSize(n))
    return btFail(-1, "datasize too small. minSize==%d", catalog::minSize(n));

  // The files are committed one by one and their folder once, at the end.
  const std::string data = dataName(name);
  if (lioCreateFile(data.c_str(), datasize, kDataType, 0) != 0)
    return btFail(0, "could not create %s (already exists?)", data.c_str());

  for (int k = 0; k < n; ++k) {
    const std::string index = indexName(name, k);
    if (defs[k].length < 1 || defs[k].length > kKeyBufLen)
      return btFail(-1, "bad keysize for index %d of %d", k, defs[k].length);
    if (lioCreateFile(index.c_str(), defs[k].length, defs[k].type, dups) != 0)
      return btFail(-1, "could not create index %s", index.c_str());
  }

  int16_t slot = lioOpen(data.c_str());
  if (slot < 0) return btFail(-1, "could not open data file for index data update");
  // The database is left closed, also when the catalog cannot be written.
  if (lioAlloc(slot) != 1) {
    lioClose(slot);
    return btFail(-1, "could not allocate HEADER");
  }
  if (btWriteCatalog(slot, datasize, defs, n) != 1) {
    lioClose(slot);
    return -1;
  }
  // The close writes the file header; without it the file keeps its
  // modified mark and cannot be opened.
  if (lioClose(slot) != 0) return btFail(-1, "Header write failed");
  if (lioSyncFolder(data.c_str()) != 0) return btFail(-1, "could not commit the folder of %s", data.c_str());
  return 1;
}

int16_t btOpen(const char* name) {
  btBegin("btOpen");
  int p = 0;
  while (p < kMaxDatabases && fsys[p].inUse) ++p;
  if (p == kMaxDatabases) return btFail(0, "fsys[] full!");

  const std::string data = dataName(name);
  if (!fileExists(data.c_str())) return btFail(0, "file %s does not exist", data.c_str());
  int16_t dslot = lioOpen(data.c_str());
  if (dslot < 0) return btFail(-1, "could not open data file (%s)", data.c_str());

  // The record size must be the slot length that lioRead moves, and the
  // catalog's count must fit in the record.
  int16_t recSize = lioRecSize(dslot);
  const FILEHDR* h = lioHeaderOf(dslot);
  if (recSize < catalog::minSize(0) || h == nullptr || h->slotLen != recSize) {
    lioClose(dslot);
    return btFail(-1, "could not read datasize");
  }
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(size_t(recSize), 1));
  if (buf == nullptr) {
    lioClose(dslot);
    return btFail(-1, "Header malloc() failed");
  }
  if (lioRead(dslot, kCatalogRecord, buf) != recSize) {
    std::free(buf);
    lioClose(dslot);
    return btFail(-1, "could not read header record (improper btCreate?\?)");
  }

  FsysEntry& e = fsys[p];
  const int n = catalog::countOf(buf);
  if (n < 1 || n > kMaxIndexes) {
    std::free(buf);
    lioClose(dslot);
    return btFail(-1, "bad number of indices (%d)", n);
  }
  if (recSize < catalog::minSize(n)) {
    std::free(buf);
    lioClose(dslot);
    return btFail(-1, "could not read header record (improper btCreate?\?)");
  }
  // A key must lie inside the record and fit the key buffer.
  for (int k = 0; k < n; ++k) {
    const catalog::Def d = catalog::defAt(buf, k);
    const int16_t off = d.offset;
    const int16_t len = d.length;
    if (off < 0 || len < 1 || len > kKeyBufLen || off + len > recSize) {
      std::free(buf);
      lioClose(dslot);
      return btFail(-1, "could not read header record (improper btCreate?\?)");
    }
    e.place[k] = {off, len};
    e.type[k] = d.type;
  }
  e.nIndex = int16_t(n);

  for (int k = 0; k < n; ++k) {
    const std::string index = indexName(name, k);
    int16_t islot = lioOpen(index.c_str());
    if (islot < 0) {
      std::free(buf);
      closeFiles(dslot, e.index, k);
      return btFail(-1, "could not open index file %s", index.c_str());
    }
    e.index[k] = islot;
  }

  e.data = dslot;
  e.curIndex = 0;
  e.record = buf;
  btClearCurrent(e);
  e.inUse = 1;
  return int16_t(p + 1);
}

// The index files are closed before the data file: a clean data header is
// written only once every index holds its pages and its clean header on
// disk. When an index does not close, the data file is left as it is on
// disk and its slot is given up without a header write: marked when a
// record was written since it was opened, clean when the table was only
// read, so that a changed table whose index did not close is refused until
// it is mended.
int16_t btClose(int16_t handle) {
  btBegin("btClose");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  int16_t result = 1;
  for (int k = 0; k < e.nIndex; ++k)
    if (lioClose(e.index[k]) != 0) result = btFail(-1, "index file close failed");
  if (result != 1)
    lioRelease(e.data);
  else if (lioClose(e.data) != 0)
    result = btFail(-1, "data file close failed");
  std::free(e.record);
  e = FsysEntry{};
  return result;
}

int16_t btSync(int16_t handle) {
  btSetOperation("btSync");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  // Index files first, as in btClose; the data file gets its clean header
  // only after all of them.
  bool ok = true;
  for (int k = 0; k < e.nIndex && ok; ++k) ok = lioFlush(e.index[k]) == 0;
  if (!ok || lioFlush(e.data) != 0) return btFail(-1, "flush failure");
  return 1;
}

}  // namespace isam
