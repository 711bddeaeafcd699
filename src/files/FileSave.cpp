// Saving whole files (declared in FileIo.h): a regular file of one name is replaced by a
// rename, one of several names or in a folder that takes no new file is overwritten keeping
// its old bytes until the new ones are all there, anything else is written as a stream.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <tbb/task_group.h>

#include "base/Threads.h"
#include "files/BytesInPieces.h"
#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/SaveCalls.h"

namespace ruruziv {

SaveCalls saveCalls;

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

// Closes the descriptor when the scope ends, unchecked: for the ways out that fail anyway.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // The checked close, once the work is done: 0 or the error.
  int close() {
    const int closed = saveCalls.close(fd);
    fd = -1;
    return closed == 0 ? 0 : errno;
  }
};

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

// Writes every byte at the descriptor's offset, `at` in the file, in pieces of at most 4 MiB,
// each counted in `progress` once written: 0, or the error. With `hint`, each piece of a
// regular file is handed to the disk at once, so that it is being written while the next is
// copied and the flush at the end waits for less. A hint only: what fails in it fails again in
// that flush.
int writeAll(int fd, std::string_view bytes, uint64_t at, Progress* progress, bool hint) {
  constexpr size_t kPiece = size_t{4} << 20;
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = saveCalls.write(fd, bytes.data() + written, std::min(kPiece, bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no byte and no reason, which a regular file never gives
    if (hint) saveCalls.syncFileRange(fd, static_cast<off_t>(at + written), n, SYNC_FILE_RANGE_WRITE);
    written += static_cast<size_t>(n);
    if (progress) progress->add(static_cast<uint64_t>(n));
  }
  return 0;
}

// The first piece of each part of `bytes` that is made while the one before is written, then
// pieces(): as many pieces as fit in the part's size, and at least one. The first parts are
// small, so that the writing starts soon; from the fifth on they are kPart.
constexpr uint64_t kPart = uint64_t{16} << 20;
std::vector<size_t> partsOf(const BytesInPieces& bytes) {
  std::vector<size_t> firsts{0};
  for (size_t piece = 1; piece < bytes.pieces(); ++piece) {
    const uint64_t size = std::min(kPart, kPart >> (4 - std::min<size_t>(firsts.size() - 1, 4)));
    if (bytes.start(piece + 1) - bytes.start(firsts.back()) > size) firsts.push_back(piece);
  }
  if (bytes.pieces() > 0) firsts.push_back(bytes.pieces());
  return firsts;
}

// Makes the pieces [first, end) at `to`, on every thread of the task arena.
void makePieces(const BytesInPieces& bytes, size_t first, size_t end, char* to) {
  forEachPiece(end - first, 1, [&](size_t piece, size_t, size_t) {
    bytes.make(first + piece, to + (bytes.start(first + piece) - bytes.start(first)));
  });
}

// writeAll of bytes made part by part: each part is made on the task arena's threads into one
// of two buffers while this thread writes the other. Memory: two parts, not the whole.
int writeMade(int fd, const BytesInPieces& bytes, Progress* progress, bool hint) {
  const std::vector<size_t> parts = partsOf(bytes);
  const auto first = [&](size_t part) { return bytes.start(parts[part]); };
  uint64_t longest = 0;
  for (size_t part = 0; part + 1 < parts.size(); ++part) longest = std::max(longest, first(part + 1) - first(part));
  FileBytes buffers[2] = {FileBytes(static_cast<size_t>(longest)), FileBytes(static_cast<size_t>(longest))};
  const auto make = [&](size_t part) { makePieces(bytes, parts[part], parts[part + 1], buffers[part % 2].data()); };
  if (parts.size() > 1) make(0);
  for (size_t part = 0; part + 1 < parts.size(); ++part) {
    tbb::task_group next;
    if (part + 2 < parts.size()) next.run([&make, part] { make(part + 1); });
    const std::string_view made(buffers[part % 2].data(), first(part + 1) - first(part));
    const int error = writeAll(fd, made, first(part), progress, hint);
    next.wait();
    if (error) return error;
  }
  return 0;
}

// The new bytes: whole in memory, or made while they are written.
struct NewBytes {
  std::string_view whole;
  const BytesInPieces* made = nullptr;

  uint64_t size() const { return made ? made->size() : whole.size(); }
  // Into `fd` from its offset on, as writeAll writes: 0, or the error.
  int writeTo(int fd, Progress* progress, bool hint) const {
    return made ? writeMade(fd, *made, progress, hint) : writeAll(fd, whole, 0, progress, hint);
  }
};

// Into the file itself, truncated first: for what is no regular file (a FIFO, a device), which
// has no old bytes to keep, and for writeFileInPlace. `create` adds O_CREAT (0666 less the
// umask). A FIFO without a reader is refused rather than waited on.
void writeStream(const std::string& path, const std::string& target, const NewBytes& bytes, Progress* progress,
                 int create) {
  Descriptor file{saveCalls.open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | create, 0666)};
  if (file.fd < 0) throw FileError("cannot open: " + path);
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  struct stat info {};
  const bool regular = ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
  if (const int error = bytes.writeTo(file.fd, progress, regular)) throw FileError(failureText("write", path, error));
  if (const int error = file.close()) throw FileError(failureText("write", path, error));
}

// Makes room for `size` bytes in a file of `has` before any is written, so that a full disk
// shows while the old bytes are still whole: the blocks are allocated and the file keeps its
// size. Where the filesystem cannot allocate ahead, its free space is checked instead. 0, or
// the error.
int reserve(int fd, uint64_t size, uint64_t has) {
  if (size == 0) return 0;
  int allocated;
  do {
    allocated = saveCalls.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (allocated != 0 && errno == EINTR);
  if (allocated == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    // What was allocated before it failed lies past the end, unseen: a cut to the size it has
    // gives it back to a disk that may be full. The save fails for the first error all the same.
    const int error = errno;
    saveCalls.ftruncate(fd, static_cast<off_t>(has));
    return error;
  }
  struct statvfs space {};
  if (saveCalls.fstatvfs(fd, &space) != 0) return errno;
  const uint64_t available = uint64_t{space.f_bavail} * space.f_frsize;
  return size > has && size - has > available ? ENOSPC : 0;
}

// Whether the file is on tmpfs, whose pages are taken as they are written: no blocks to
// allocate ahead. When its filesystem cannot be told, it is taken for one that has them.
bool takesPagesAsWritten(int fd) {
  struct statfs info {};
  return saveCalls.fstatfs(fd, &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// What a step that may not be cut short tells: the call that failed and its error, or none.
struct Outcome {
  enum Failed : int { Nothing, Writing, Cutting, Flushing, Linking, Renaming, Untold, Killed } failed = Nothing;
  int error = 0;
  int putBackError = 0;  // in place: putting the old bytes back failed too
  int removeError = 0;   // the temporary name could not be removed
};

// The child's part: the step, its outcome told through `report` and, in case that fails, in
// the exit status too (0: done).
template <class Step>
[[noreturn]] __attribute__((noinline)) void finishInChild(const Step& step, int report) {
  ::setsid();
  const Outcome outcome = step();
  // When the program is gone the pipe has no reader; with SIGPIPE blocked the write just fails.
  [[maybe_unused]] const ssize_t told = saveCalls.write(report, &outcome, sizeof outcome);
  ::_exit(outcome.failed == Outcome::Nothing ? 0 : 1);
}

// Runs `step` so that it ends once begun, whatever becomes of the program: in a child that
// shares the program's memory (vfork: nothing is copied; the calling thread waits), has a
// session of its own and blocks every signal, so that neither a kill of the program nor one
// of its group or its terminal reaches it. Only a SIGKILL sent to the child itself does: the
// outcome is then Killed. It comes through a pipe, which works as well where vfork is a fork
// (under ThreadSanitizer); where that fails, the exit status tells whether the step was done
// (else Untold). Without a pipe or a child to be had, the step runs here.
//
// The child must not touch the caller's stack frame, which the compiler believes it alone
// uses: it goes straight into finishInChild, whose frame lies below.
template <class Step>
Outcome runToTheEnd(const Step& step) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return step();
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);  // the child starts with every signal blocked
  const pid_t child = saveCalls.vfork();
  if (child == 0) finishInChild(step, report[1]);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return step();
  }
  Outcome outcome;
  size_t got = 0;
  while (got < sizeof outcome) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&outcome) + got, sizeof outcome - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got == sizeof outcome) return outcome;
  outcome = Outcome{};
  if (waited != child || !WIFEXITED(status))
    outcome.failed = Outcome::Killed;
  else if (WEXITSTATUS(status) != 0)
    outcome.failed = Outcome::Untold;
  return outcome;
}

// "cannot write PATH: REASON", with what could not be mended after it.
std::string outcomeText(const std::string& path, const Outcome& outcome, const std::string& temporary) {
  std::string text = "cannot write " + path + ": the process writing it ";
  if (outcome.failed == Outcome::Killed)
    text += "was killed";
  else if (outcome.failed == Outcome::Untold)
    text += "failed and could not tell why";
  else
    text = failureText("write", path, outcome.error);
  if (outcome.putBackError) text += ", and putting its old bytes back failed: " + reason(outcome.putBackError);
  if (outcome.removeError) text += "; " + temporary + " is left: " + reason(outcome.removeError);
  return text;
}

// Writes the old bytes back over whatever is there, at their size, and flushes them: 0, or
// the error.
int putBack(int fd, std::string_view old) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (const int error = writeAll(fd, old, 0, nullptr, false)) return error;
  if (saveCalls.ftruncate(fd, static_cast<off_t>(old.size())) != 0) return errno;
  return saveCalls.fsync(fd) == 0 ? 0 : errno;
}

// The new bytes over the old from the start, cut to their size and flushed; when any of that
// fails, the old bytes are put back.
Outcome overwrite(int fd, std::string_view bytes, std::string_view old, Progress* progress) {
  Outcome outcome;
  if ((outcome.error = writeAll(fd, bytes, 0, progress, true)) != 0) {
    outcome.failed = Outcome::Writing;
  } else if (bytes.size() < old.size() && saveCalls.ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    outcome.failed = Outcome::Cutting;
    outcome.error = errno;
  } else if (saveCalls.fsync(fd) != 0) {
    outcome.failed = Outcome::Flushing;
    outcome.error = errno;
  }
  if (outcome.failed != Outcome::Nothing) outcome.putBackError = putBack(fd, old);
  return outcome;
}

// The file's bytes as they are (fewer when it shrank meanwhile).
FileBytes readOldBytes(int fd, uint64_t size, const std::string& path) {
  FileBytes old(static_cast<size_t>(size));
  while (old.size() < size) {
    const ssize_t n = saveCalls.pread(fd, old.data() + old.size(), size - old.size(), static_cast<off_t>(old.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(failureText("read", path, errno));
    if (n == 0) break;
    old.setSize(old.size() + static_cast<size_t>(n));
  }
  return old;
}

// Overwrites the regular file `target` in place, so that every name it has sees the new bytes
// and it keeps its mode, owner and group. Its old bytes are read into memory and room for the
// new ones is made first; when a write, the cut to the new size or the flush fails, the old
// bytes are put back. So it holds the old bytes or the new, never a zero-length or cut-off file (a reader
// meanwhile sees some of each, at least the old size). The old bytes are kept in memory
// rather than on a disk: the disk may be the full one and the folder may take no new file,
// and the new text is in memory already, so that the save needs at most twice what it had.
void overwriteKeepingOld(const std::string& path, const std::string& target, std::string_view bytes,
                         Progress* progress) {
  Descriptor file{saveCalls.open(target.c_str(), O_RDWR | O_CLOEXEC, 0)};
  if (file.fd < 0) throw FileError("cannot open: " + path);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw FileError(failureText("read", path, errno));
  if (!S_ISREG(info.st_mode)) throw FileError("cannot open: " + path);  // replaced by another kind meanwhile
  const FileBytes old = readOldBytes(file.fd, static_cast<uint64_t>(info.st_size), path);
  if (const int error = reserve(file.fd, std::max(old.size(), bytes.size()), old.size()))
    throw FileError(failureText("write", path, error));
  const uint64_t doneBefore = progress ? progress->done.load() : 0;
  Outcome outcome = runToTheEnd([&] { return overwrite(file.fd, bytes, old.view(), progress); });
  // A child that did not tell how it ended may have left it cut off: the old bytes once more.
  if (outcome.failed == Outcome::Killed || outcome.failed == Outcome::Untold)
    outcome.putBackError = putBack(file.fd, old.view());
  if (outcome.failed != Outcome::Nothing) throw FileError(outcomeText(path, outcome, ""));
  if (progress) progress->done = doneBefore + bytes.size();  // counted in a child that may not share it
  if (const int error = file.close())
    throw SavedWithWarning("saved " + path + ", but closing it failed: " + reason(error));
}

// "NAME.partial-XXXXXX" beside the target, XXXXXX random, the name cut so that it fits a
// folder entry.
std::string temporaryName(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  constexpr std::string_view kSuffix = ".partial-";
  constexpr size_t kRandom = 6;
  if (name.size() + kSuffix.size() + kRandom > NAME_MAX) name.resize(NAME_MAX - kSuffix.size() - kRandom);
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::string letters(kRandom, ' ');
  for (char& letter : letters) letter = kLetters[random() % kLetters.size()];
  return folder + name + std::string(kSuffix) + letters;
}

// The new file while it is written: unnamed (O_TMPFILE), so that it is gone with the program
// whatever ends it, or "NAME.partial-XXXXXX" where the filesystem has no unnamed files.
// Removed when it goes, unless it has become the target.
struct NewFile {
  Descriptor file;
  std::string name;  // a named one's
  ~NewFile() {
    if (!name.empty()) ::unlink(name.c_str());
  }
  // "", or what tells that the name is left.
  std::string remove() {
    std::string left;
    if (!name.empty() && ::unlink(name.c_str()) != 0) left = "; " + name + " is left: " + reason(errno);
    name.clear();
    return left;
  }
};

// False, with errno, when neither kind can be made in the target's folder.
bool makeNewFile(NewFile& made, const std::string& target, mode_t mode) {
  made.file.fd = saveCalls.open(folderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (made.file.fd >= 0) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR) return false;  // EISDIR: a kernel without O_TMPFILE
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = temporaryName(target);
    made.file.fd = saveCalls.open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (made.file.fd >= 0) {
      made.name = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the whole, flushed new file the target's name: an unnamed one is linked as
// `temporary` first (through /proc, which needs no privilege; else by its descriptor, which
// older kernels allow only with CAP_DAC_READ_SEARCH), then renamed over the target. A name
// that cannot be renamed is removed.
Outcome giveName(int fd, const char* descriptorPath, const char* temporary, const char* target, bool unnamed) {
  Outcome outcome;
  if (unnamed && saveCalls.linkat(AT_FDCWD, descriptorPath, AT_FDCWD, temporary, AT_SYMLINK_FOLLOW) != 0 &&
      (errno != ENOENT || saveCalls.linkat(fd, "", AT_FDCWD, temporary, AT_EMPTY_PATH) != 0)) {
    outcome.failed = Outcome::Linking;
    outcome.error = errno;
    return outcome;
  }
  if (saveCalls.rename(temporary, target) != 0) {
    outcome.failed = Outcome::Renaming;
    outcome.error = errno;
    if (saveCalls.unlink(temporary) != 0) outcome.removeError = errno;
  }
  return outcome;
}

// So that a rename reported done survives a power loss: 0, or the error.
int flushFolder(const std::string& target) {
  Descriptor folder{saveCalls.open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  if (folder.fd < 0) return errno;
  if (saveCalls.fsync(folder.fd) != 0 && errno != EINVAL) return errno;  // EINVAL: no such flush here
  return 0;
}

// Replaces the target (of `old`'s mode, owner and group; none: 0666 less the umask) by a new
// file that is written whole and flushed before it takes the name, so that the name holds the
// old bytes or the new. False, with nothing changed, where that cannot be done: the folder
// takes no new file, or the owner cannot be kept (a user who is not root may give a file only
// to themselves and their own groups).
bool replaceByRename(const std::string& path, const std::string& target, const struct stat* old, const NewBytes& bytes,
                     Progress* progress) {
  NewFile made;
  if (!makeNewFile(made, target, old ? 0600 : 0666)) {
    if (old && (errno == EACCES || errno == EPERM)) return false;
    throw FileError("cannot open: " + path);
  }
  const auto fail = [&](int error) { throw FileError(failureText("write", path, error) + made.remove()); };
  if (old) {
    if (saveCalls.fchown(made.file.fd, old->st_uid, old->st_gid) != 0) {
      if (errno == EPERM) return false;
      fail(errno);
    }
    if (saveCalls.fchmod(made.file.fd, old->st_mode & 07777) != 0) fail(errno);
  }
  // The old file is not touched until the rename, so room made here keeps nothing safe: a
  // full disk fails a write or the flush, and the new file goes. It shows the full disk
  // before the writes, and on ext4 it made a large save's writes a fifth faster. On tmpfs it
  // only costs, a tenth of a large save: every page is taken and cleared ahead of the write
  // that would take it anyway.
  if (!takesPagesAsWritten(made.file.fd))
    if (const int error = reserve(made.file.fd, bytes.size(), 0)) fail(error);
  if (const int error = bytes.writeTo(made.file.fd, progress, true)) fail(error);
  if (saveCalls.fsync(made.file.fd) != 0) fail(errno);

  const bool unnamed = made.name.empty();
  const std::string descriptorPath = "/proc/self/fd/" + std::to_string(made.file.fd);
  std::string temporary = made.name;
  Outcome named;
  for (int tries = 0; tries < 100; ++tries) {
    if (unnamed) temporary = temporaryName(target);
    named = runToTheEnd(
        [&] { return giveName(made.file.fd, descriptorPath.c_str(), temporary.c_str(), target.c_str(), unnamed); });
    if (named.failed != Outcome::Linking || named.error != EEXIST) break;
  }
  made.name.clear();  // the target's now, or removed
  if (named.failed == Outcome::Killed || named.failed == Outcome::Untold) {
    // It did not tell how it ended: the new file may have its name all the same, or only the temporary one.
    struct stat ours {}, now {};
    if (::fstat(made.file.fd, &ours) == 0 && ::stat(target.c_str(), &now) == 0 && ours.st_dev == now.st_dev &&
        ours.st_ino == now.st_ino)
      named = Outcome{};
    else if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
      named.removeError = errno;
  }
  if (named.failed != Outcome::Nothing) throw FileError(outcomeText(path, named, temporary));

  // Saved: what fails from here on is told, and the save stands.
  std::string warning;
  if (const int error = made.file.close()) warning = "closing it failed: " + reason(error);
  if (const int error = flushFolder(target))
    warning += (warning.empty() ? "" : ", and ") + std::string("flushing its folder failed: ") + reason(error);
  if (!warning.empty()) throw SavedWithWarning("saved " + path + ", but " + warning);
  return true;
}

// overwriteKeepingOld of the new bytes, made whole first where they are made in pieces.
void overwriteKeepingOld(const std::string& path, const std::string& target, const NewBytes& bytes,
                         Progress* progress) {
  if (!bytes.made) return overwriteKeepingOld(path, target, bytes.whole, progress);
  FileBytes whole(static_cast<size_t>(bytes.size()));
  makePieces(*bytes.made, 0, bytes.made->pieces(), whole.data());
  whole.setSize(static_cast<size_t>(bytes.size()));
  overwriteKeepingOld(path, target, whole.view(), progress);
}

void save(const std::string& path, const NewBytes& bytes, Progress* progress) {
  const std::string target = resolvedTarget(path);
  struct stat old {};
  const bool exists = saveCalls.stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) throw FileError(failureText("read", path, errno));
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw FileError("cannot open: " + path);
  if (exists && !S_ISREG(old.st_mode)) return writeStream(path, target, bytes, progress, 0);
  if (exists && old.st_nlink > 1) return overwriteKeepingOld(path, target, bytes, progress);
  if (!replaceByRename(path, target, exists ? &old : nullptr, bytes, progress))
    overwriteKeepingOld(path, target, bytes, progress);
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, Progress* progress) {
  save(path, NewBytes{bytes}, progress);
}

void writeFileAtomically(const std::string& path, const BytesInPieces& bytes, Progress* progress) {
  save(path, NewBytes{{}, &bytes}, progress);
}

void writeFileInPlace(const std::string& path, std::string_view bytes) {
  writeStream(path, path, NewBytes{bytes}, nullptr, O_CREAT);
}

}  // namespace ruruziv
