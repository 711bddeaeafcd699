#include "files/io/FileSave.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <tbb/task_group.h>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/io/SaveCalls.h"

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

// The descriptor that `path` names: /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N.
// Their links name no file that could be written beside (a pipe shows as "pipe:[INODE]"), so
// the bytes go to the descriptor itself.
std::optional<int> namedDescriptor(std::string_view path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.substr(0, folder.size()) != folder) continue;
    const std::string_view number = path.substr(folder.size());
    unsigned fd = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (ec == std::errc() && end == number.data() + number.size() && fd <= INT_MAX) return static_cast<int>(fd);
  }
  return std::nullopt;
}

// Where the bytes really go: symbolic links are followed, so that saving through one writes
// the file it names, even one that does not exist yet, and the link stays. A descriptor's name
// on the way is where they go.
std::string resolvedTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {  // the system's own limit on a chain of links
    if (namedDescriptor(target)) return target;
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

// Writes every byte at the descriptor's offset, `at` in the file, in writes of at most 4 MiB,
// each counted in `progress` once done: 0, or the error. With `hint`, what each write gave a
// regular file is handed to the disk at once, so that it is being written while the next is
// copied and the flush at the end waits for less. A hint only: what fails in it fails again in
// that flush.
int writeAll(int fd, std::string_view bytes, uint64_t at, Progress* progress, bool hint) {
  constexpr size_t kMostInOneWrite = size_t{4} << 20;
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = saveCalls.write(fd, bytes.data() + written, std::min(kMostInOneWrite, bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no byte and no reason, which a regular file never gives
    if (hint) saveCalls.syncFileRange(fd, static_cast<off_t>(at + written), n, SYNC_FILE_RANGE_WRITE);
    written += static_cast<size_t>(n);
    if (progress) progress->add(static_cast<uint64_t>(n));
  }
  return 0;
}

// The first part of each stretch of `bytes` that is made while the one before is written, then
// parts(): as many parts as fit in the stretch's size, and at least one. The first stretches
// are small, so that the writing starts soon; from the fifth on they are kStretch.
constexpr uint64_t kStretch = uint64_t{16} << 20;
std::vector<size_t> stretchesOf(const BytesInParts& bytes) {
  std::vector<size_t> firsts{0};
  for (size_t part = 1; part < bytes.parts(); ++part) {
    const uint64_t size = std::min(kStretch, kStretch >> (4 - std::min<size_t>(firsts.size() - 1, 4)));
    if (bytes.start(part + 1) - bytes.start(firsts.back()) > size) firsts.push_back(part);
  }
  if (bytes.parts() > 0) firsts.push_back(bytes.parts());
  return firsts;
}

// Makes the parts [first, end) at `to`, on every thread of the task arena.
void makeParts(const BytesInParts& bytes, size_t first, size_t end, char* to) {
  forEachPiece(end - first, 1, [&](size_t part, size_t, size_t) {
    bytes.make(first + part, to + (bytes.start(first + part) - bytes.start(first)));
  });
}

// writeAll of bytes made stretch by stretch: each stretch is made on the task arena's threads
// into one of two buffers while this thread writes the other. Memory: two stretches, not the
// whole.
int writeMade(int fd, const BytesInParts& bytes, Progress* progress, bool hint) {
  const std::vector<size_t> stretches = stretchesOf(bytes);
  const auto first = [&](size_t stretch) { return bytes.start(stretches[stretch]); };
  uint64_t longest = 0;
  for (size_t stretch = 0; stretch + 1 < stretches.size(); ++stretch)
    longest = std::max(longest, first(stretch + 1) - first(stretch));
  FileBytes buffers[2] = {FileBytes(static_cast<size_t>(longest)), FileBytes(static_cast<size_t>(longest))};
  const auto make = [&](size_t stretch) {
    makeParts(bytes, stretches[stretch], stretches[stretch + 1], buffers[stretch % 2].data());
  };
  if (stretches.size() > 1) make(0);
  for (size_t stretch = 0; stretch + 1 < stretches.size(); ++stretch) {
    tbb::task_group next;
    if (stretch + 2 < stretches.size()) next.run([&make, stretch] { make(stretch + 1); });
    const std::string_view made(buffers[stretch % 2].data(), first(stretch + 1) - first(stretch));
    const int error = writeAll(fd, made, first(stretch), progress, hint);
    next.wait();
    if (error) return error;
  }
  return 0;
}

// The new bytes: whole in memory, or made while they are written.
struct NewBytes {
  std::string_view whole;
  const BytesInParts* made = nullptr;

  uint64_t size() const { return made ? made->size() : whole.size(); }
  // Into `fd` from its offset on, as writeAll writes: 0, or the error.
  int writeTo(int fd, Progress* progress, bool hint) const {
    return made ? writeMade(fd, *made, progress, hint) : writeAll(fd, whole, 0, progress, hint);
  }
};

// Into the descriptor `fd`, from where it is: for an output named by its descriptor, which
// has no file to keep (a pipe, a terminal) or whose file was opened for this (a shell's `>`).
void writeToDescriptor(const std::string& path, int fd, const NewBytes& bytes, Progress* progress) {
  if (::fcntl(fd, F_GETFL) < 0) throw FileError("cannot open: " + path);
  if (const int error = bytes.writeTo(fd, progress, false)) throw FileError(failureText("write", path, error));
}

// Into the file itself, truncated first: for what is no regular file (a FIFO, a device), which
// has no old bytes to keep, and for writeFileInPlace. `create` adds O_CREAT (0666 less the
// umask). A FIFO without a reader is refused rather than waited on.
void writeStream(const std::string& path, const std::string& target, const NewBytes& bytes, Progress* progress,
                 int create) {
  if (const std::optional<int> fd = namedDescriptor(target)) return writeToDescriptor(path, *fd, bytes, progress);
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
  if (space.f_blocks == 0) return 0;  // a filesystem that counts no blocks (proc, sysfs) tells nothing of its room
  const uint64_t available = uint64_t{space.f_bavail} * space.f_frsize;
  return size > has && size - has > available ? ENOSPC : 0;
}

// Whether the file is on tmpfs, whose pages are taken as they are written: no blocks to
// allocate ahead. When its filesystem cannot be told, it is taken for one that has them.
bool takesPagesAsWritten(int fd) {
  struct statfs info {};
  return saveCalls.fstatfs(fd, &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// What naming the new file tells: the call that failed and its error, or none.
struct Outcome {
  enum Failed : int { Nothing, Linking, Renaming, Untold, Killed } failed = Nothing;
  int error = 0;
  int removeError = 0;  // the temporary name could not be removed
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

// Runs `step`, a few system calls, so that it ends once begun, whatever becomes of the program:
// in a child that shares the program's memory (vfork: nothing is copied; the calling thread
// waits), has a session of its own and blocks every signal, so that neither a kill of the
// program nor one of its group or its terminal reaches it. Only a SIGKILL sent to the child
// itself does: the outcome is then Killed. It comes through a pipe, which works as well where
// vfork is a fork (under ThreadSanitizer); where that fails, the exit status tells whether the
// step was done (else Untold). Without a pipe or a child to be had, the step runs here.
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
  if (outcome.removeError) text += "; " + temporary + " is left: " + reason(outcome.removeError);
  return text;
}

// "NAME" + `suffix` + six random letters beside `base` (NAME its last part, cut so that the
// name fits a folder entry).
constexpr size_t kRandomLetters = 6;
std::string nameBeside(const std::string& base, std::string_view suffix) {
  const size_t slash = base.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : base.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
  if (name.size() + suffix.size() + kRandomLetters > NAME_MAX) name.resize(NAME_MAX - suffix.size() - kRandomLetters);
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::string letters(kRandomLetters, ' ');
  for (char& letter : letters) letter = kLetters[random() % kLetters.size()];
  return folder + name + std::string(suffix) + letters;
}

std::string temporaryName(const std::string& target) { return nameBeside(target, ".partial-"); }

// The new file while it is written: unnamed (O_TMPFILE), so that it is gone with the program
// whatever ends it, or "NAME.partial-XXXXXX" where the filesystem has no unnamed files.
// Removed when it goes, unless it has been given a name of its own.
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

// A new file in the folder of `target`, open for reading too (a backup is read back). False,
// with errno, when neither kind can be made there.
bool makeNewFile(NewFile& made, const std::string& target, mode_t mode) {
  made.file.fd = saveCalls.open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (made.file.fd >= 0) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR) return false;  // EISDIR: a kernel without O_TMPFILE
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = temporaryName(target);
    made.file.fd = saveCalls.open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (made.file.fd >= 0) {
      made.name = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Links the unnamed file `fd` as `name`: through /proc (`descriptorPath`), which needs no
// privilege, else by its descriptor, which older kernels allow only with CAP_DAC_READ_SEARCH.
// 0, or -1 with errno (EEXIST: the name is taken).
int linkUnnamed(int fd, const char* descriptorPath, const char* name) {
  if (saveCalls.linkat(AT_FDCWD, descriptorPath, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno == ENOENT ? saveCalls.linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) : -1;
}

// Gives the whole, flushed new file the target's name: an unnamed one is linked as
// `temporary` first, then renamed over the target. A name that cannot be renamed is removed.
Outcome giveName(int fd, const char* descriptorPath, const char* temporary, const char* target, bool unnamed) {
  Outcome outcome;
  if (unnamed && linkUnnamed(fd, descriptorPath, temporary) != 0) {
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

// The signals that ask the program to end: Ctrl-C, a kill that is not -9, a closed terminal.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What holds them, for every thread at once: any thread of the program may take a signal.
struct HeldSignals {
  std::mutex mutex;
  int holders = 0;
  struct sigaction before[std::size(kEndingSignals)] {};
  bool replaced[std::size(kEndingSignals)] {};
  std::atomic<bool> holding{false};
  std::atomic<int> caught{0};
};
HeldSignals heldSignals;

void holdSignal(int signal) {
  heldSignals.caught = signal;
  // It came as the holding ended: it acts now, by its own disposition once that is back (this
  // handler sends it once more until then).
  if (!heldSignals.holding) ::raise(signal);
}

// While it lives, a signal that asks the program to end waits, so that a file overwritten in
// place is finished or has its old bytes back before the program ends; then the signal acts as
// it would have. Signals the program ignores stay ignored. Saves on several threads share the
// hold: the first to begin takes it, the last to end lets it go.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    const std::lock_guard<std::mutex> lock(heldSignals.mutex);
    if (heldSignals.holders++ > 0) return;
    heldSignals.caught = 0;
    heldSignals.holding = true;
    struct sigaction hold {};
    hold.sa_handler = holdSignal;
    hold.sa_flags = SA_RESTART;
    sigemptyset(&hold.sa_mask);
    for (const int signal : kEndingSignals) sigaddset(&hold.sa_mask, signal);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction& before = heldSignals.before[i];
      heldSignals.replaced[i] = ::sigaction(kEndingSignals[i], nullptr, &before) == 0 && before.sa_handler != SIG_IGN &&
                                ::sigaction(kEndingSignals[i], &hold, nullptr) == 0;
    }
  }
  ~EndingSignalsHeld() {
    const std::lock_guard<std::mutex> lock(heldSignals.mutex);
    if (--heldSignals.holders > 0) return;
    heldSignals.holding = false;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (heldSignals.replaced[i]) ::sigaction(kEndingSignals[i], &heldSignals.before[i], nullptr);
    if (const int signal = heldSignals.caught.exchange(0)) ::raise(signal);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// Copies every byte of `from`, from its start to its end, over `to` from its start, inside the
// system: copy_file_range (on btrfs and XFS the copy shares the blocks and takes no room), else
// sendfile, which joins any two filesystems. 0, or the error; `copied` gets how many.
int copyWhole(int from, int to, uint64_t& copied) {
  constexpr size_t kStep = size_t{1} << 30;
  off_t in = 0, out = 0;
  bool inRanges = true;
  copied = 0;
  for (;;) {
    ssize_t n;
    if (inRanges) {
      n = saveCalls.copyFileRange(from, &in, to, &out, kStep, 0);
      // EXDEV: two filesystems it cannot join; EINVAL, EOPNOTSUPP, ENOSYS: a filesystem or a kernel without it.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
        inRanges = false;
        if (::lseek(to, out, SEEK_SET) < 0) return errno;
        continue;
      }
    } else {
      n = saveCalls.sendfile(to, from, &in, kStep);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    copied += static_cast<uint64_t>(n);
  }
}

// A flushed copy of a file's old bytes on the disk, under a name that says whose they are.
struct Backup {
  Descriptor file;
  std::string name;
  uint64_t size = 0;
  // "", or what tells that it is left.
  std::string remove() {
    std::string left;
    if (!name.empty() && saveCalls.unlink(name.c_str()) != 0) left = name + " is left: " + reason(errno);
    name.clear();
    return left;
  }
};

constexpr std::string_view kBackupSuffix = ".backup-";

// Makes `backup` a copy of `from` named BASE.backup-XXXXXX in the folder of `base`, flushed,
// and that folder flushed too: 0, or the error and nothing left there. BASE's last part is cut
// to fit a folder entry only where `mayCut`.
int makeBackupAt(Backup& backup, int from, const std::string& base, bool mayCut) {
  const size_t slash = base.rfind('/');
  if (!mayCut && base.size() - (slash + 1) + kBackupSuffix.size() + kRandomLetters > NAME_MAX) return ENAMETOOLONG;
  NewFile made;
  if (!makeNewFile(made, base, 0600)) return errno;
  if (const int error = copyWhole(from, made.file.fd, backup.size)) return error;
  if (saveCalls.fsync(made.file.fd) != 0) return errno;
  // Named only once it is whole: a backup is never a part of the old bytes.
  const std::string descriptorPath = "/proc/self/fd/" + std::to_string(made.file.fd);
  for (int tries = 0; tries < 100 && backup.name.empty(); ++tries) {
    const std::string name = nameBeside(base, kBackupSuffix);
    const int linked = made.name.empty()
                           ? linkUnnamed(made.file.fd, descriptorPath.c_str(), name.c_str())
                           : saveCalls.linkat(AT_FDCWD, made.name.c_str(), AT_FDCWD, name.c_str(), 0);
    if (linked == 0)
      backup.name = name;
    else if (errno != EEXIST)
      return errno;
  }
  if (backup.name.empty()) return EEXIST;
  int error = 0;
  if (!made.name.empty() && saveCalls.unlink(made.name.c_str()) != 0) error = errno;
  made.name.clear();
  if (!error) error = flushFolder(base);
  if (error) {
    backup.remove();
    return error;
  }
  std::swap(backup.file.fd, made.file.fd);
  return 0;
}

// $XDG_STATE_HOME/ruruziv3d, by default ~/.local/state/ruruziv3d: the user's own folder for
// the backups of files whose folder takes no new file. "" when there is no home folder.
std::string backupFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return std::string(state) + "/ruruziv3d";
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') home = variable;
  if (home.empty()) {
    struct passwd entry {}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  return home.empty() ? "" : home + "/.local/state/ruruziv3d";
}

// Makes `folder` and those on its way that are missing, each 0700: 0, or the error.
int makeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    if (::mkdir(folder.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// The full path of `target` as one name: each "/" as "%", each "%" as "%%"
// ("/home/ann/a.stl": "%home%ann%a.stl"). "" with errno when its folder cannot be found.
std::string pathAsName(const std::string& target) {
  char* const folder = ::realpath(folderOf(target).c_str(), nullptr);
  if (!folder) return "";
  std::string path = folder;
  std::free(folder);
  path += (path == "/" ? "" : "/") + target.substr(target.rfind('/') + 1);
  std::string name;
  for (const char c : path) name += c == '/' ? "%" : c == '%' ? "%%" : std::string(1, c);
  return name;
}

// A backup of the file open as `fd`: "NAME.backup-XXXXXX" beside it where its folder takes a
// new file, else in backupFolder() under its full path as a name. FileError "cannot write
// PATH: no backup of its old bytes can be made (beside it: REASON; in FOLDER: REASON)" where
// neither can be made.
Backup backupOf(const std::string& path, const std::string& target, int fd) {
  Backup backup;
  const int besideError = makeBackupAt(backup, fd, target, true);
  if (besideError == 0) return backup;
  const std::string folder = backupFolder();
  int folderError = folder.empty() ? ENOENT : makeFolders(folder);
  if (folderError == 0) {
    const std::string name = pathAsName(target);
    folderError = name.empty() ? errno : makeBackupAt(backup, fd, folder + "/" + name, false);
    if (folderError == 0) return backup;
  }
  throw FileError("cannot write " + path + ": no backup of its old bytes can be made (beside it: " +
                  reason(besideError) + "; in " + (folder.empty() ? "~/.local/state/ruruziv3d" : folder) + ": " +
                  reason(folderError) + ")");
}

// The new bytes over the old from the start, cut to their size and flushed: 0, or the error.
int overwrite(int fd, const NewBytes& bytes, uint64_t had, Progress* progress) {
  if (const int error = bytes.writeTo(fd, progress, true)) return error;
  if (bytes.size() < had && saveCalls.ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
  return saveCalls.fsync(fd) == 0 ? 0 : errno;
}

// The backup's bytes over whatever is in the file, at their size, flushed: 0, or the error.
int putBack(int fd, const Backup& backup) {
  uint64_t copied = 0;
  if (const int error = copyWhole(backup.file.fd, fd, copied)) return error;
  if (saveCalls.ftruncate(fd, static_cast<off_t>(copied)) != 0) return errno;
  return saveCalls.fsync(fd) == 0 ? 0 : errno;
}

// Overwrites the regular file `target` in place, so that every name it has sees the new bytes
// and it keeps its mode, owner and group. Before the file is touched its old bytes are copied
// to a backup on the disk (backupOf), flushed, so that they outlive whatever ends the program
// meanwhile, the system's memory killer included; a save that cannot make one is refused.
// Room for the new bytes is made next where the filesystem can promise it (on btrfs it
// promises nothing). When a write, the cut to the new size or the flush fails, the old bytes
// are copied back from the backup. The backup goes once the file is whole again, old or new.
// A signal that asks the program to end waits until then.
void overwriteInPlace(const std::string& path, const std::string& target, const NewBytes& bytes, Progress* progress) {
  const EndingSignalsHeld held;
  Descriptor file{saveCalls.open(target.c_str(), O_RDWR | O_CLOEXEC, 0)};
  if (file.fd < 0) throw FileError("cannot open: " + path);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw FileError(failureText("read", path, errno));
  if (!S_ISREG(info.st_mode)) throw FileError("cannot open: " + path);  // replaced by another kind meanwhile
  Backup backup = backupOf(path, target, file.fd);
  if (const int error = reserve(file.fd, std::max(backup.size, bytes.size()), backup.size)) {
    const std::string left = backup.remove();
    throw FileError(failureText("write", path, error) + (left.empty() ? "" : "; " + left));
  }
  int error = 0;
  std::exception_ptr thrown;  // by the making of a part
  try {
    error = overwrite(file.fd, bytes, backup.size, progress);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (error || thrown) {
    const std::string failed = thrown ? "cannot write " + path : failureText("write", path, error);
    if (const int putBackError = putBack(file.fd, backup))
      throw FileError(failed + ", and putting its old bytes back failed: " + reason(putBackError) + "; they are in " +
                      backup.name);
    const std::string left = backup.remove();
    if (!left.empty()) throw FileError(failed + "; " + left);
    if (thrown) std::rethrow_exception(thrown);
    throw FileError(failed);
  }
  // Saved: what fails from here on is told, and the save stands.
  std::string warning = backup.remove();
  if (const int closeError = file.close())
    warning += (warning.empty() ? "" : ", and ") + std::string("closing it failed: ") + reason(closeError);
  if (!warning.empty()) throw SavedWithWarning("saved " + path + ", but " + warning);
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

void save(const std::string& path, const NewBytes& bytes, Progress* progress) {
  const std::string target = resolvedTarget(path);
  if (const std::optional<int> fd = namedDescriptor(target)) return writeToDescriptor(path, *fd, bytes, progress);
  struct stat old {};
  const bool exists = saveCalls.stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) throw FileError(failureText("read", path, errno));
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw FileError("cannot open: " + path);
  if (exists && !S_ISREG(old.st_mode)) return writeStream(path, target, bytes, progress, 0);
  if (exists && old.st_nlink > 1) return overwriteInPlace(path, target, bytes, progress);
  if (!replaceByRename(path, target, exists ? &old : nullptr, bytes, progress))
    overwriteInPlace(path, target, bytes, progress);
}

}  // namespace

void saveFile(const std::string& path, std::string_view bytes, Progress* progress) {
  save(path, NewBytes{bytes}, progress);
}

void saveFile(const std::string& path, const BytesInParts& bytes, Progress* progress) {
  save(path, NewBytes{{}, &bytes}, progress);
}

void writeFileInPlace(const std::string& path, std::string_view bytes) {
  writeStream(path, path, NewBytes{bytes}, nullptr, O_CREAT);
}

}  // namespace ruruziv
