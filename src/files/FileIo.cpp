#include "files/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "files/Errors.h"
#include "files/LargeBlocks.h"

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
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || S_ISDIR(info.st_mode)) throw FileError("cannot open: " + path);
  // Regular files are read into memory of their size; others (pipes) grow as they come.
  FileBytes bytes(S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 65536);
  for (;;) {
    if (bytes.size() == bytes.capacity()) {
      // Full: a file that grew while read, or a pipe. One byte more tells whether it goes on.
      char probe;
      const ssize_t more = ::read(file.fd, &probe, 1);
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) throw FileError(errnoText(errno));
      if (more == 0) break;
      FileBytes larger(bytes.capacity() * 2);
      std::memcpy(larger.data(), bytes.data(), bytes.size());
      larger.data()[bytes.size()] = probe;
      larger.setSize(bytes.size() + 1);
      bytes = std::move(larger);
      continue;
    }
    const ssize_t n = ::read(file.fd, bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errnoText(errno));
    if (n == 0) break;
    bytes.setSize(bytes.size() + static_cast<size_t>(n));
  }
  return bytes;
}

namespace {

// Where the bytes really go: a symbolic link is followed, so that saving through it
// replaces the file it names rather than the link.
std::string resolvedTarget(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real)) return real;
  }
  return path;
}

// Permissions for the new file: those of the file it replaces, or the usual 0666 less umask.
mode_t modeFor(const std::string& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) return info.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string target = resolvedTarget(path);
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = folder + "." + name + ".XXXXXX";
  Descriptor file{::mkstemp(temp.data())};
  if (file.fd < 0) throw FileError("cannot open: " + path);

  auto failWith = [&](const std::string& message) {
    ::unlink(temp.c_str());
    throw FileError(message);
  };
  ::fchmod(file.fd, modeFor(target));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith(errnoText(errno));
    if (n == 0) failWith("cannot write string to file");
    written += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) failWith(errnoText(errno));
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) failWith(errnoText(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) failWith(errnoText(errno));
}

}  // namespace ruruziv
