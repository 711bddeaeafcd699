#include "files/io/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "files/Errors.h"
#include "files/ParallelForms.h"
#include "base/LargeBlocks.h"
#include "base/Threads.h"

namespace ruruziv {

std::string errnoText(int error) {
  return "errno: " + std::to_string(error) + " `" + std::strerror(error) + "`";
}

namespace {

// The file open as `fd`, for a message: its path, or the descriptor where /proc cannot tell.
std::string pathOfDescriptor(int fd) {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
  if (n <= 0) return "file descriptor " + std::to_string(fd);
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace

FileBytes::FileBytes(size_t capacity) : capacity_(capacity) {
  if (capacity >= kLargeBlock) data_ = static_cast<char*>(allocateLargeBlock(capacity));
  else if (capacity > 0) data_ = static_cast<char*>(::operator new(capacity));
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

void FileBytes::growTo(size_t capacity) {
  FileBytes larger(capacity);
  std::memcpy(larger.data(), data_, capacity_);
  larger.setSize(size_);
  *this = std::move(larger);
}

FileBytes::~FileBytes() {
  if (data_ && capacity_ >= kLargeBlock) freeLargeBlock(data_, capacity_);
  else if (data_) ::operator delete(data_);
}

FileBytes readWholeFile(const std::string& path) {
  MemoryBudget unlimited;
  return readWholeFile(path, unlimited);
}

FileBytes readWholeFile(const std::string& path, MemoryBudget& budget) { return ReadableFile(path).readAll(budget); }

std::function<void(uint64_t offset)> beforeReadingForTests;

namespace {

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool operator<(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_ctim == b.st_ctim &&
         a.st_mtim == b.st_mtim;
}

// A change takes the time of the system clock's current tick, so that a change in the tick of
// the one before leaves the times as they were: while the file's change time is the current
// tick, wait for the next (a few milliseconds, only for a file changed just now), so that any
// change after `info` was taken shows in it. Not past 100 ms, for a clock behind the file's.
void waitForTheChangeTickToPass(int fd, struct stat& info) {
  for (int waited = 0; waited < 100; ++waited) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (info.st_ctim < now) return;
    const timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
    if (::fstat(fd, &info) != 0) return;
  }
}

}  // namespace

ReadableFile::ReadableFile(const std::string& path)
    // Not blocking, so that a FIFO is refused rather than waited on.
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path_(path) {
  if (fd_ < 0 || ::fstat(fd_, &opened_) != 0 || !S_ISREG(opened_.st_mode)) {
    if (fd_ >= 0) ::close(fd_);
    throw FileError("cannot open: " + path);
  }
  waitForTheChangeTickToPass(fd_, opened_);
  size_ = static_cast<uint64_t>(opened_.st_size);
}

ReadableFile::~ReadableFile() { ::close(fd_); }

bool ReadableFile::unchanged() const {
  struct stat now {}, atPath {};
  return ::fstat(fd_, &now) == 0 && sameState(now, opened_) && ::stat(path_.c_str(), &atPath) == 0 &&
         sameState(atPath, opened_);
}

bool readAt(int fd, char* to, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(failureText("read", pathOfDescriptor(fd), errno));
    if (n == 0) return false;
    to += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool readAtInParallel(int fd, char* to, size_t size, uint64_t offset) {
  // A binary batch of 3.3 MB makes 13 steps, enough for 8 threads; steps of 1 MB made 4.
  constexpr size_t kCopyStep = size_t{256} << 10;
  std::atomic<bool> whole = true;
  forEachPiece(size, kCopyStep, [&](size_t, size_t begin, size_t end) {
    if (!readAt(fd, to + begin, end - begin, offset + begin)) whole = false;
  });
  return whole;
}

bool endsAt(int fd, uint64_t size) {
  char probe;
  return !readAt(fd, &probe, 1, size);
}

namespace {

// The first `size` bytes of `fd` copied from the system on every thread, a span of 64 MB at a
// time, the time checked between spans; false when the file ends before.
bool readSpansInParallel(int fd, char* to, uint64_t size, const MemoryBudget& budget) {
  constexpr uint64_t kSpan = uint64_t{64} << 20;
  for (uint64_t at = 0; at < size; at += kSpan) {
    budget.checkTime();
    if (!readAtInParallel(fd, to + at, static_cast<size_t>(std::min(kSpan, size - at)), at)) return false;
  }
  return true;
}

FileBytes readFromStart(int fd, uint64_t size, const std::string& path, MemoryBudget& budget) {
  // A large file is copied from the system on every thread, when it still has the size it had
  // and no more; else it is read from the start as it comes.
  if (parallelForm(worthCopyingInParallel(size))) {
    MemoryBudget copyBudget = budget;
    copyBudget.charge(size);
    FileBytes bytes(static_cast<size_t>(size));
    if (readSpansInParallel(fd, bytes.data(), size, copyBudget) && endsAt(fd, size)) {
      bytes.setSize(static_cast<size_t>(size));
      budget = copyBudget;
      return bytes;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) throw FileError(failureText("read", path, errno));
  return ruruziv::readAll(fd, static_cast<size_t>(size), budget);
}

}  // namespace

FileBytes ReadableFile::readAll(MemoryBudget& budget) {
  if (beforeReadingForTests) beforeReadingForTests(0);
  FileBytes bytes = readFromStart(fd_, size_, path_, budget);
  if (beforeReadingForTests) beforeReadingForTests(bytes.size());
  return bytes;
}

FileBytes readAll(int fd, size_t expected, MemoryBudget& budget) {
  // Files like those of /proc say 0 and have bytes: they, and pipes, grow as they come.
  budget.charge(expected > 0 ? expected : 65536);
  FileBytes bytes(expected > 0 ? expected : 65536);
  for (;;) {
    budget.checkTime();
    if (bytes.size() == bytes.capacity()) {
      // Full: a file that grew while read, or a pipe. One byte more tells whether it goes on.
      char probe;
      const ssize_t more = ::read(fd, &probe, 1);
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) throw FileError(failureText("read", pathOfDescriptor(fd), errno));
      if (more == 0) break;
      bytes.growTo(2 * bytes.capacity(), budget);
      bytes.data()[bytes.size()] = probe;
      bytes.setSize(bytes.size() + 1);
      continue;
    }
    const ssize_t n = ::read(fd, bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(failureText("read", pathOfDescriptor(fd), errno));
    if (n == 0) break;
    bytes.setSize(bytes.size() + static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace ruruziv
