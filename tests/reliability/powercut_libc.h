// powercut_libc.h — the C library's own file calls, past the definitions of
// powercut_shim.cpp: what the recorder calls to make a call it records.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace reliability::powercut::libc {

ssize_t write(int fd, const void* buf, size_t n);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);
ssize_t writev(int fd, const struct iovec* iov, int count);
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t off);
int fsync(int fd);
int fdatasync(int fd);
void sync();
int syncfs(int fd);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int unlinkat(int dirfd, const char* path, int flags);
int mkdirat(int dirfd, const char* path, mode_t mode);
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int truncate(const char* path, off_t len);
int ftruncate(int fd, off_t len);
FILE* fdopen(int fd, const char* mode);
int fclose(FILE* file);

}  // namespace reliability::powercut::libc
