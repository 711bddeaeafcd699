#include "files/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files/Errors.h"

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

std::string readWholeFile(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || S_ISDIR(info.st_mode)) throw FileError("cannot open: " + path);
  std::string bytes;
  // Regular files are read in one piece of their size; others (pipes) until they end.
  size_t capacity = S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0;
  bytes.resize(capacity);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() < 65536 ? 65536 : bytes.size() * 2);
    const ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errnoText(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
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
