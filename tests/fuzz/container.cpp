// container.cpp — scratch directory and file helpers of the fuzz targets.
#include "tests/fuzz/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzing {

bool writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += size_t(put);
  }
  ::close(fd);
  return done == bytes.size();
}

void enterScratch() {
  static bool done = false;
  if (done) return;
  done = true;
  // Every close of the store commits the file to the disk; a memory file
  // system makes that cheap.
  char shm[] = "/dev/shm/contactdb-fuzz-XXXXXX";
  char tmp[] = "/tmp/contactdb-fuzz-XXXXXX";
  char* tmpl = ::mkdtemp(shm) != nullptr ? shm : tmp;
  if ((tmpl == tmp && ::mkdtemp(tmp) == nullptr) || ::chdir(tmpl) != 0) std::abort();
  static std::string made = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace fuzzing
