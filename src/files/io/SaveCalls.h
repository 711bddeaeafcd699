// The system calls that saving a file makes (FileSave.cpp), each through a pointer, so that a
// test can make any one of them fail. They point to the system's own calls, and nothing in the
// program changes them: tests replace them and put `SaveCalls{}` back.
//
// The naming of a new file that replaces the target runs in a child process that shares the
// program's memory (a vfork; a real fork under ThreadSanitizer), and so do the calls it makes.
// A replacement must therefore do only what is safe there: set errno, count in memory that both
// see (see tests/files/io/SaveFaultsTest.cpp), and call the system. A replacement of `vfork` may
// only fail; it must not start a child itself.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace ruruziv {

struct SaveCalls {
  int (*open)(const char* path, int flags, mode_t mode) = [](const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
  };
  int (*stat)(const char* path, struct stat* info) = ::stat;
  ssize_t (*copyFileRange)(int from, off_t* fromOffset, int to, off_t* toOffset, size_t size,
                           unsigned int flags) = ::copy_file_range;
  ssize_t (*sendfile)(int to, int from, off_t* fromOffset, size_t size) = ::sendfile;
  ssize_t (*write)(int fd, const void* from, size_t size) = ::write;
  int (*fallocate)(int fd, int mode, off_t offset, off_t size) = ::fallocate;
  int (*fstatvfs)(int fd, struct statvfs* info) = ::fstatvfs;
  int (*fstatfs)(int fd, struct statfs* info) = ::fstatfs;
  int (*syncFileRange)(int fd, off_t offset, off_t size, unsigned int flags) = ::sync_file_range;
  int (*fsync)(int fd) = ::fsync;
  int (*ftruncate)(int fd, off_t size) = ::ftruncate;
  int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
  int (*fchmod)(int fd, mode_t mode) = ::fchmod;
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags) = ::linkat;
  int (*rename)(const char* from, const char* to) = ::rename;
  int (*unlink)(const char* path) = ::unlink;
  int (*close)(int fd) = ::close;
  pid_t (*vfork)() = ::vfork;
};

extern SaveCalls saveCalls;

}  // namespace ruruziv
