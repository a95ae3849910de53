// test_support.h — a scratch directory per test, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Makes a fresh directory and makes it the current one for the test's life.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/contactdb-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    path_ = made;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
    if (::chdir(path_.c_str()) != 0) std::abort();
  }
  ~ScratchDir() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

// a followed by b, made by appending to a. g++ 12 at -O3 warns, falsely, of
// overlapping copies (-Wrestrict) in "text" + std::string, which inserts
// in front of the right-hand string; appending is the same text without it.
inline std::string concat(std::string a, const std::string& b) {
  a += b;
  return a;
}

// A directory under /tmp named after `prefix`, removed when the test program
// ends: for fixtures that the tests of one program share.
inline std::string makeProgramDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  static std::vector<std::string> made;
  if (made.empty()) {
    std::atexit([] {
      for (const std::string& dir : made) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    });
  }
  made.push_back(tmpl);
  return tmpl;
}

// The name of the file open on a descriptor, without its folder; empty
// when it cannot be told.
inline std::string fileNameOf(int fd) {
  char link[64], path[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = ::readlink(link, path, sizeof path - 1);
  path[len < 0 ? 0 : len] = '\0';
  return std::filesystem::path(path).filename().string();
}

inline std::vector<uint8_t> readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// Another program's hold on a file: an open of its own with a lock over the
// whole file (open file description locks conflict between opens, within
// one process too). Released when it goes out of scope.
class HeldLock {
 public:
  HeldLock(const std::string& name, bool exclusive) {
    fd_ = ::open(name.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct flock l {};
    l.l_type = short(exclusive ? F_WRLCK : F_RDLCK);
    l.l_whence = SEEK_SET;
    locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &l) == 0;
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// The lock another open would meet on the file: F_UNLCK, F_RDLCK or F_WRLCK.
inline int lockSeen(const std::string& name, bool exclusive) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock l {};
  l.l_type = short(exclusive ? F_WRLCK : F_RDLCK);
  l.l_whence = SEEK_SET;
  const int r = ::fcntl(fd, F_OFD_GETLK, &l);
  ::close(fd);
  return r == 0 ? l.l_type : -1;
}

}  // namespace testsupport
