#include "files/FileIo.h"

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
#include "files/LargeBlocks.h"
#include "files/Threads.h"

namespace ruruziv {

std::string errnoText(int error) {
  return "errno: " + std::to_string(error) + " `" + std::strerror(error) + "`";
}

namespace {

// Closes the descriptor when the scope ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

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
  if (capacity > 0) data_ = static_cast<char*>(allocateLargeBlock(capacity));
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

FileBytes::~FileBytes() {
  if (data_) freeLargeBlock(data_, capacity_);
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

std::optional<std::string_view> readLinesBeginningIn(int fd, uint64_t begin, uint64_t end, uint64_t size,
                                                     std::vector<char>& buffer, size_t limit) {
  // From the byte before `begin`, which tells whether a line begins there.
  const uint64_t from = begin > 0 ? begin - 1 : 0;
  buffer.resize(static_cast<size_t>(end - from));
  if (!readAt(fd, buffer.data(), buffer.size(), from)) return std::nullopt;
  size_t first = 0;
  if (begin > 0) {
    // A line feed in the last byte begins a line at `end`, the next piece's; the last line
    // then ends there too, and this piece is empty.
    const void* lineFeed = std::memchr(buffer.data(), '\n', buffer.size());
    if (!lineFeed) return std::string_view{};
    first = static_cast<size_t>(static_cast<const char*>(lineFeed) - buffer.data()) + 1;
  }
  // The last line goes on into the next piece: read on in steps that start small and double.
  size_t readOn = 4096;
  size_t searched = buffer.size() - 1;  // the last line ends at the first line feed from here
  for (;;) {
    const void* lineFeed = std::memchr(buffer.data() + searched, '\n', buffer.size() - searched);
    if (lineFeed) {
      const size_t last = static_cast<size_t>(static_cast<const char*>(lineFeed) - buffer.data()) + 1;
      return std::string_view(buffer.data() + first, last - first);
    }
    const uint64_t read = from + buffer.size();
    if (read == size) return std::string_view(buffer.data() + first, buffer.size() - first);
    if (read >= end + limit) return std::nullopt;
    searched = buffer.size();
    buffer.resize(searched + static_cast<size_t>(std::min<uint64_t>({readOn, size - read, end + limit - read})));
    readOn *= 2;
    if (!readAt(fd, buffer.data() + searched, buffer.size() - searched, read)) return std::nullopt;
  }
}

bool readAtInPieces(int fd, char* to, size_t size, uint64_t offset) {
  // A binary window of 3.3 MB makes 13 pieces, enough for 8 threads; pieces of 1 MB made 4.
  constexpr size_t kReadPiece = size_t{256} << 10;
  std::atomic<bool> whole = true;
  forEachPiece(size, kReadPiece, [&](size_t, size_t begin, size_t end) {
    if (!readAt(fd, to + begin, end - begin, offset + begin)) whole = false;
  });
  return whole;
}

bool endsAt(int fd, uint64_t size) {
  char probe;
  return !readAt(fd, &probe, 1, size);
}

namespace {

FileBytes readFromStart(int fd, uint64_t size, const std::string& path, MemoryBudget& budget) {
  // A large file is copied from the system in pieces on every thread, when it still has the
  // size it had and no more; else it is read from the start as it comes.
  if (size >= (uint64_t{8} << 20) && threadsAvailable() > 1) {
    MemoryBudget piecesBudget = budget;
    piecesBudget.charge(size);
    FileBytes bytes(static_cast<size_t>(size));
    if (readAtInPieces(fd, bytes.data(), static_cast<size_t>(size), 0) && endsAt(fd, size)) {
      bytes.setSize(static_cast<size_t>(size));
      budget = piecesBudget;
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
    if (bytes.size() == bytes.capacity()) {
      // Full: a file that grew while read, or a pipe. One byte more tells whether it goes on.
      char probe;
      const ssize_t more = ::read(fd, &probe, 1);
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) throw FileError(failureText("read", pathOfDescriptor(fd), errno));
      if (more == 0) break;
      budget.charge(bytes.capacity() * 2);
      FileBytes larger(bytes.capacity() * 2);
      std::memcpy(larger.data(), bytes.data(), bytes.size());
      larger.data()[bytes.size()] = probe;
      larger.setSize(bytes.size() + 1);
      bytes = std::move(larger);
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

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where the bytes really go: symbolic links are followed, so that saving through one writes
// the file it names, even one that does not exist yet, and the link stays.
std::string resolvedTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {  // the system's own limit on a chain of links
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return target;
    link.resize(static_cast<size_t>(n));
    target = link[0] == '/' ? link : folderOf(target) + "/" + link;
  }
  return target;
}

// In pieces of at most 4 MB, each counted in `progress` once written. Each piece of a regular
// file is handed to the disk at once, so that it is being written while the next is copied:
// the flush at the end then waits for less. That is only a hint; the flush reports failures.
void writeAll(int fd, std::string_view bytes, Progress* progress) {
  constexpr size_t kPiece = size_t{4} << 20;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, std::min(kPiece, bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errnoText(errno));
    if (n == 0) throw FileError("cannot write string to file");
    if (regular) ::sync_file_range(fd, static_cast<off_t>(written), n, SYNC_FILE_RANGE_WRITE);
    written += static_cast<size_t>(n);
    if (progress) progress->add(static_cast<uint64_t>(n));
  }
}

// Whether writeInPlace flushes a regular file to the disk before it returns.
enum class Flush { ToDisk, No };

// Into the file itself: for what a rename would cut off from its other names or replace by
// a plain file, or for a reader that holds the file open. `create` adds O_CREAT for a file
// that may not exist yet (0666 less the umask). A FIFO without a reader is refused rather
// than waited on.
void writeInPlace(const std::string& path, const std::string& target, std::string_view bytes, Progress* progress,
                  int create = 0, Flush flush = Flush::ToDisk) {
  Descriptor file{::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | create, 0666)};
  if (file.fd < 0) throw FileError("cannot open: " + path);
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  writeAll(file.fd, bytes, progress);
  struct stat info {};
  if (flush == Flush::ToDisk && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && ::fsync(file.fd) != 0)
    throw FileError(errnoText(errno));
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) throw FileError(errnoText(errno));
}

// "NAME.partial-XXXXXX" beside the target, its name cut so that it fits a folder entry.
std::string temporaryPattern(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  constexpr std::string_view kSuffix = ".partial-XXXXXX";
  if (name.size() + kSuffix.size() > NAME_MAX) name.resize(NAME_MAX - kSuffix.size());
  return folder + name + std::string(kSuffix);
}

// So that a rename reported done survives a power loss.
void flushFolder(const std::string& target) {
  Descriptor folder{::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) throw FileError(errnoText(errno));
  if (::fsync(folder.fd) != 0 && errno != EINVAL) throw FileError(errnoText(errno));  // EINVAL: no such flush here
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, Progress* progress) {
  const std::string target = resolvedTarget(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw FileError("cannot open: " + path);
  if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return writeInPlace(path, target, bytes, progress);

  std::string temp = temporaryPattern(target);
  Descriptor file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0 && exists && errno == EACCES) return writeInPlace(path, target, bytes, progress);  // a folder closed to new files
  if (file.fd < 0) throw FileError("cannot open: " + path);
  try {
    if (exists) {
      if (::fchown(file.fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) throw FileError(errnoText(errno));
      ::fchmod(file.fd, old.st_mode & 07777);
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(file.fd, 0666 & ~mask);
    }
    writeAll(file.fd, bytes, progress);
    if (::fsync(file.fd) != 0) throw FileError(errnoText(errno));
    const int closed = ::close(file.fd);
    file.fd = -1;
    if (closed != 0) throw FileError(errnoText(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) throw FileError(errnoText(errno));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  flushFolder(target);
}

void writeFileInPlace(const std::string& path, std::string_view bytes) {
  writeInPlace(path, path, bytes, nullptr, O_CREAT, Flush::No);
}

}  // namespace ruruziv
