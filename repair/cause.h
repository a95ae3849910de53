// cause.h — the last line of a failed repair: which file failed, the
// system's reason, and whether running dbmend again can cure it.
//
// The passes of a run print the messages of their own step first
// ("You must go to a backup!", "index rebuild failed", ...); the step that
// failed notes the file and errno here, and the run's end prints
//   CONTACT.nx1: No space left on device; running dbmend again cures it once the disk has room
// on standard output.
#pragma once

#include <string>

namespace repair {

// The errno noted for a step that failed without a reason from the system
// (a build process that died).
constexpr int kNoSystemReason = -1;

// Notes the file and the errno of the step that failed (0: a transfer that
// moved fewer bytes than asked, with no error of the system). The first
// note of a run counts; later ones are the consequences of it.
void noteCause(const std::string& file, int err);

// True when a cause has been noted.
bool causeNoted();

// The file and the errno noted, for handing them from an index build's
// worker to its parent.
const std::string& notedFileName();
int notedErrno();

// The line for `file` and `err`, without its line end.
std::string causeLine(const std::string& file, int err);

// Prints the line of the cause noted on standard output; when none was
// (a build process that died), a line for `fallback` that says the system
// gave no reason.
void printCause(const std::string& fallback);

}  // namespace repair
