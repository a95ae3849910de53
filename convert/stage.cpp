// stage.cpp — the conventions shared by the conversion stages.
#include "convert/stage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/bt.h"

namespace convert {

void writeUsage(std::FILE* out, const char* stage) { std::fprintf(out, "Usage: %s <database>\n\n", stage); }

bool checkArgCount(int argc, const char* stage) {
  if (argc == 2) return true;
  writeUsage(stderr, stage);
  return false;
}

bool checkDatabaseName(const char* name) {
  if (std::strlen(name) <= size_t(kMaxDatabaseNameLen)) return true;
  std::fprintf(stderr, "ERROR: database name %s is too long (at most %d characters)\n", name,
               kMaxDatabaseNameLen);
  return false;
}

void showProgress(int32_t remaining) { std::fprintf(stderr, "%04ld\r", long(remaining)); }

void useTable(Table t) {
  switch (t) {
    case Table::contacts:
      isam::btDataExt = ".dt";
      isam::btIndexExt = ".nx";
      break;
    case Table::notes:
      isam::btDataExt = ".not";
      isam::btIndexExt = ".nt";
      break;
    case Table::logs:
      isam::btDataExt = ".log";
      isam::btIndexExt = ".lo";
      break;
    case Table::reminders:
      isam::btDataExt = ".rem";
      isam::btIndexExt = ".re";
      break;
  }
}

void printErrorText() {
  const char* text = isam::btErrorText();
  if (text) std::fputs(text, stderr);
}

void stopStage() { std::exit(kExitFailure); }

bool closeWritten(int16_t db) {
  if (isam::btClose(db) == 1) return true;
  std::fprintf(stderr, "ERROR: Cannot close %s: ", kTempName);
  printErrorText();
  std::fputc('\n', stderr);
  return false;
}

namespace {

uint8_t walkRecord[kAnyRecord];     // the record a walk stands on
uint8_t contactRecord[kAnyRecord];  // the contact of the counting walk

}  // namespace

bool addConverted(int16_t newDb, uint8_t* rec) {
  if (isam::btAdd(newDb, rec) == 1) return true;
  std::fprintf(stderr, "FATAL ERROR - OUT OF DISK SPACE!\n");
  std::fprintf(stderr, "QUITTING CONVERSION NOW\n");
  return false;
}

int transferTable(Table t, const char* name, const char* what, ConvertFn convert) {
  useTable(t);
  const int16_t oldDb = isam::btOpen(name);
  if (oldDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open old %s %s", what, name);
    return kExitFailure;
  }
  const int16_t newDb = isam::btOpen(kTempName);
  if (newDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new %s %s", what, kTempName);
    isam::btClose(oldDb);
    return kExitFailure;
  }
  const int32_t n = isam::btSize(oldDb);
  if (n < 0) {
    std::fprintf(stderr, "ERROR: Old database %s corrupt\n", name);
    isam::btClose(newDb);
    isam::btClose(oldDb);
    return kExitFailure;
  }
  uint8_t* old = walkRecord;
  std::memset(old, 0, kAnyRecord);
  isam::btStart(oldDb, old);
  for (int32_t i = 0; i < n; ++i) {
    showProgress(n - 1 - i);
    if (convert(newDb, oldDb, old) < 0) {
      isam::btClose(newDb);
      isam::btClose(oldDb);
      return kExitFailure;
    }
    isam::btNext(oldDb, old);
  }
  const bool closed = closeWritten(newDb);
  isam::btClose(oldDb);
  return closed ? kExitOk : kExitFailure;
}

int patchContacts(Table t, const char* what, CountFn count) {
  useTable(Table::contacts);
  const int16_t contactDb = isam::btOpen(kTempName);
  if (contactDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new contact %s", kTempName);
    return kExitFailure;
  }
  useTable(t);
  const int16_t tableDb = isam::btOpen(kTempName);
  if (tableDb <= 0) {
    std::fprintf(stderr, "ERROR: Cannot open new %s %s", what, kTempName);
    isam::btClose(contactDb);
    return kExitFailure;
  }
  const int32_t m = isam::btSize(contactDb);
  if (m < 0) {
    std::fprintf(stderr, "ERROR: New database %s corrupt\n", kTempName);
    isam::btClose(contactDb);
    isam::btClose(tableDb);
    return kExitFailure;
  }
  uint8_t* contact = contactRecord;
  std::memset(contact, 0, kAnyRecord);
  isam::btStart(contactDb, contact);
  for (int32_t i = 0; i < m; ++i) {
    showProgress(m - 1 - i);
    if (count(contactDb, tableDb, contact) < 0) {
      isam::btClose(contactDb);
      isam::btClose(tableDb);
      return kExitFailure;
    }
    isam::btNext(contactDb, contact);
  }
  const bool closed = closeWritten(contactDb);
  isam::btClose(tableDb);
  return closed ? kExitOk : kExitFailure;
}

long readFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return long(got);
}

bool writeFull(int fd, const uint8_t* p, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t r = ::write(fd, p + put, n - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += size_t(r);
  }
  return true;
}

size_t textLen(const uint8_t* rec, Field f) {
  const uint8_t* p = rec + f.off;
  const void* nul = std::memchr(p, 0, size_t(f.len));
  return nul ? size_t(static_cast<const uint8_t*>(nul) - p) : size_t(f.len);
}

void copyText(uint8_t* dst, Field to, const uint8_t* src, Field from) {
  size_t n = textLen(src, from);
  if (n > size_t(to.len)) n = size_t(to.len);
  std::memcpy(dst + to.off, src + from.off, n);
  if (n < size_t(to.len)) dst[to.off + n] = 0;
}

}  // namespace convert
