// stage.cpp — the conventions shared by the conversion stages.
#include "convert/stage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/bt.h"

namespace convert {

bool checkArgCount(int argc, const char* stage) {
  if (argc == 2) return true;
  std::fprintf(stderr, "Usage: %s <database>\n\n", stage);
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
