// cause.cpp — the last line of a failed repair.
#include "repair/cause.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace repair {

namespace {

bool noted = false;
std::string notedFile;
int notedErr = 0;

// Whether a second run can get further, by errno. A full disk, a missing
// permission or a lack of memory do not outlast their cause; a drive that
// fails to read or write may fail again; anything else (a file that is
// not what it should be) comes back with every run.
const char* cure(int err) {
  switch (err) {
    case kNoSystemReason:
      return "running dbmend again can cure it";
    case 0:
      return "running dbmend again can cure it (the file changed size while it was mended)";
    case ENOSPC:
    case EDQUOT:
      return "running dbmend again cures it once the disk has room";
    case EACCES:
    case EPERM:
    case EROFS:
      return "running dbmend again cures it once the file can be written";
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case EINTR:
      return "running dbmend again can cure it";
    case EIO:
      return "running dbmend again cures it only if the drive's fault has passed; if it comes "
             "again, restore from a backup or save the records with dbrescue";
    default:
      return "running dbmend again cannot cure it: restore from a backup, or save the records "
             "with dbrescue";
  }
}

}  // namespace

void noteCause(const std::string& file, int err) {
  if (noted) return;
  noted = true;
  notedFile = file;
  notedErr = err;
}

bool causeNoted() { return noted; }

const std::string& notedFileName() { return notedFile; }

int notedErrno() { return notedErr; }

std::string causeLine(const std::string& file, int err) {
  const char* reason = err == kNoSystemReason ? "the step ended without a reason from the system"
                       : err != 0        ? std::strerror(err)
                                         : "a short read or write";
  return file + ": " + reason + "; " + cure(err);
}

void printCause(const std::string& fallback) {
  const std::string line = noted ? causeLine(notedFile, notedErr) : causeLine(fallback, kNoSystemReason);
  std::printf("%s\n", line.c_str());
}

}  // namespace repair
