// Every system call that saving makes, made to fail in turn through SaveCalls, on each way a
// file is saved: afterwards the file holds its old bytes (or, where the failure comes after it
// has its new name, the new ones), under every name, with its mode and owner; the message says
// what failed; and nothing is left in its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <set>
#include <vector>

#include "files/io/FileSave.h"
#include "files/Errors.h"
#include "files/io/SaveCalls.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

// The calls, told apart where one serves several steps.
enum class Call {
  Stat, OpenNew, OpenTarget, OpenFolder, CopyFileRange, Sendfile, Write, Fallocate, Fstatvfs, Fstatfs, SyncFileRange,
  FsyncFile, FsyncFolder, Ftruncate, Fchown, Fchmod, Linkat, Rename, Unlink, Close,
  Report,  // the child's write of its outcome into a pipe
  Vfork,   // see failVfork
  Count
};

// How a fault acts: on the nth call of its kind, on that one and every later one, or by killing
// the child that makes the call (in this process the call goes through).
enum class Acts { Once, FromThenOn, Kills };

constexpr int kCountsNoBlocks = -1;

struct Fault {
  Call call;
  int nth;
  int error;  // errno; for Fstatvfs, 0 answers that the disk is full, kCountsNoBlocks that it has no blocks
  Acts acts = Acts::Once;
};

// What the fakes below share with the child that names or overwrites the file: mapped shared,
// so that it is one memory whether that child is a vfork (shared anyway) or a fork.
struct Shared {
  Fault faults[2];
  int faultCount;
  int calls[static_cast<int>(Call::Count)];
  bool hit;           // a fault acted
  char closed[PATH_MAX];  // a folder in which making a new file is refused, as by one the user may not write
  bool noUnnamed;     // the filesystem has no O_TMPFILE
  bool tmpfs;         // the filesystem says it is tmpfs; else ext4, wherever /tmp really is
  pid_t test;         // this process
};
Shared* const shared = static_cast<Shared*>(
    mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
const SaveCalls kSystem;

// Whether this call of `call` is to fail; errno set when it is.
bool fails(Call call) {
  const int nth = ++shared->calls[static_cast<int>(call)];
  for (int i = 0; i < shared->faultCount; ++i) {
    const Fault& fault = shared->faults[i];
    if (fault.call != call || nth < fault.nth || (nth > fault.nth && fault.acts != Acts::FromThenOn)) continue;
    if (fault.acts == Acts::Kills && getpid() == shared->test) return false;
    shared->hit = true;
    if (fault.acts == Acts::Kills) raise(SIGKILL);
    errno = fault.error;
    return true;
  }
  return false;
}

// For tests that save in this process: called before the first write of the new bytes.
std::function<void()> atFirstWrite;

bool isFolder(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

bool isPipe(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// Whether `path` is the closed folder or a name in it.
bool inClosedFolder(const char* path) {
  const size_t length = std::strlen(shared->closed);
  return length > 0 && std::strncmp(path, shared->closed, length) == 0 &&
         (path[length] == '\0' || (path[length] == '/' && !std::strchr(path + length + 1, '/')));
}

// The fakes: nothing in them allocates, which the child may not do.
void installFakes() {
  saveCalls.open = [](const char* path, int flags, mode_t mode) {
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed || (flags & O_EXCL)) {
      if (inClosedFolder(path)) return errno = EACCES, -1;
      if (unnamed && shared->noUnnamed) return errno = EOPNOTSUPP, -1;
      if (fails(Call::OpenNew)) return -1;
    } else if ((flags & O_DIRECTORY) && fails(Call::OpenFolder)) {
      return -1;
    } else if ((flags & O_ACCMODE) == O_RDWR && fails(Call::OpenTarget)) {
      return -1;
    }
    return kSystem.open(path, flags, mode);
  };
  saveCalls.stat = [](const char* path, struct stat* info) {
    return fails(Call::Stat) ? -1 : kSystem.stat(path, info);
  };
  saveCalls.copyFileRange = [](int from, off_t* fromOffset, int to, off_t* toOffset, size_t size,
                               unsigned int flags) -> ssize_t {
    return fails(Call::CopyFileRange) ? -1 : kSystem.copyFileRange(from, fromOffset, to, toOffset, size, flags);
  };
  saveCalls.sendfile = [](int to, int from, off_t* fromOffset, size_t size) -> ssize_t {
    return fails(Call::Sendfile) ? -1 : kSystem.sendfile(to, from, fromOffset, size);
  };
  // At most 64 KiB a call, as the system may: small texts take several writes.
  saveCalls.write = [](int fd, const void* from, size_t size) -> ssize_t {
    if (isPipe(fd)) return fails(Call::Report) ? -1 : kSystem.write(fd, from, size);
    if (fails(Call::Write)) return -1;
    if (shared->calls[static_cast<int>(Call::Write)] == 1 && atFirstWrite) atFirstWrite();
    return kSystem.write(fd, from, std::min<size_t>(size, 65536));
  };
  saveCalls.fallocate = [](int fd, int mode, off_t offset, off_t size) {
    return fails(Call::Fallocate) ? -1 : kSystem.fallocate(fd, mode, offset, size);
  };
  saveCalls.fstatvfs = [](int fd, struct statvfs* info) {
    if (!fails(Call::Fstatvfs)) return kSystem.fstatvfs(fd, info);
    if (errno != 0 && errno != kCountsNoBlocks) return -1;
    kSystem.fstatvfs(fd, info);
    if (errno == kCountsNoBlocks) info->f_blocks = 0;  // as proc and sysfs, which have none to count
    info->f_bavail = 0;
    return 0;
  };
  saveCalls.fstatfs = [](int fd, struct statfs* info) {
    if (fails(Call::Fstatfs) || kSystem.fstatfs(fd, info) != 0) return -1;
    info->f_type = shared->tmpfs ? TMPFS_MAGIC : EXT4_SUPER_MAGIC;
    return 0;
  };
  saveCalls.syncFileRange = [](int fd, off_t offset, off_t size, unsigned int flags) {
    return fails(Call::SyncFileRange) ? -1 : kSystem.syncFileRange(fd, offset, size, flags);
  };
  saveCalls.fsync = [](int fd) {
    return fails(isFolder(fd) ? Call::FsyncFolder : Call::FsyncFile) ? -1 : kSystem.fsync(fd);
  };
  saveCalls.ftruncate = [](int fd, off_t size) { return fails(Call::Ftruncate) ? -1 : kSystem.ftruncate(fd, size); };
  saveCalls.fchown = [](int fd, uid_t owner, gid_t group) {
    return fails(Call::Fchown) ? -1 : kSystem.fchown(fd, owner, group);
  };
  saveCalls.fchmod = [](int fd, mode_t mode) { return fails(Call::Fchmod) ? -1 : kSystem.fchmod(fd, mode); };
  saveCalls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return fails(Call::Linkat) ? -1 : kSystem.linkat(fromFolder, from, toFolder, to, flags);
  };
  saveCalls.rename = [](const char* from, const char* to) {
    return fails(Call::Rename) ? -1 : kSystem.rename(from, to);
  };
  saveCalls.unlink = [](const char* path) { return fails(Call::Unlink) ? -1 : kSystem.unlink(path); };
  saveCalls.close = [](int fd) {
    if (!fails(Call::Close)) return kSystem.close(fd);
    kSystem.close(fd);  // closed all the same, as the system does
    return -1;
  };
}

// A vfork that fails: a replacement may not start the child itself, which would return from
// the replacement's frame while the parent still needs it.
void failVfork() {
  saveCalls.vfork = []() -> pid_t {
    shared->hit = true;
    errno = EAGAIN;
    return -1;
  };
}

// The ways a file is saved.
enum Way { Renaming, RenamingNamed, HardLinked, HardLinkedGrowing, ClosedFolder, kWays };
const char* const kWayNames[] = {"renamed over", "renamed over, without O_TMPFILE", "hard-linked: in place",
                                 "hard-linked, growing: in place", "folder closed to new files: in place"};

// What a case leaves.
enum Result {
  Unused,        // the call is not made that way: saved as usual
  Kept,          // FileError, the old file as it was
  Saved,         // the new bytes
  SavedInPlace,  // the new bytes, in the same file as before
  Warned,        // SavedWithWarning, the new bytes
};

struct Case {
  const char* what;
  std::vector<Fault> faults;
  std::array<Result, kWays> results;
  // PATH stands for the path saved to, STATE for the folder of backups, BESIDE for why none
  // could be made beside the file (in a closed folder: Permission denied).
  std::string message;
  std::string inPlaceMessage = "";  // where the in-place ways say more
  bool tmpfs = false;               // on a filesystem that says it is tmpfs
  std::string beside = "";          // BESIDE where the folder is open
};

// The text in parts of 40,000 bytes, as a text made while it is saved.
class InParts final : public BytesInParts {
 public:
  explicit InParts(std::string_view text, size_t part = 40000) : text_(text), part_(part) {}
  size_t parts() const override { return (text_.size() + part_ - 1) / part_; }
  uint64_t start(size_t part) const override { return std::min(part * part_, text_.size()); }
  void make(size_t part, char* to) const override {
    const std::string_view made = text_.substr(start(part), start(part + 1) - start(part));
    std::copy(made.begin(), made.end(), to);
  }

 private:
  std::string_view text_;
  size_t part_;
};

// "N lines of TEXT" as numbered lines, so that no two parts are alike.
std::string lines(const char* text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(text) + " " + std::to_string(i) + "\n";
  return out;
}

// The user's folder for backups, of this test's own: $XDG_STATE_HOME/ruruziv3d.
class StateFolder {
 public:
  StateFolder() { setenv("XDG_STATE_HOME", home_.path().c_str(), 1); }
  ~StateFolder() { unsetenv("XDG_STATE_HOME"); }
  std::string path() const { return home_.path() + "/ruruziv3d"; }
  // The backups left in it.
  std::set<std::string> names() const {
    return std::filesystem::exists(path()) ? test::namesIn(path()) : std::set<std::string>{};
  }

 private:
  test::TempFolder home_;
};

void startCase(const std::vector<Fault>& faults) {
  *shared = Shared{};
  std::copy(faults.begin(), faults.end(), shared->faults);
  shared->faultCount = static_cast<int>(faults.size());
  shared->test = getpid();
}

class SaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(shared, MAP_FAILED);
    installFakes();
  }
  void TearDown() override { saveCalls = SaveCalls{}; }

  // Makes the old file (and its second name) the way needs, saves over it with `faults`, the
  // new text whole or made in parts, and checks what the case says is left.
  void run(const Case& c, Way way, bool inParts) {
    SCOPED_TRACE(std::string(c.what) + ", " + kWayNames[way] + (inParts ? ", made in parts" : ""));
    test::TempFolder folder;
    const StateFolder state;
    const std::string dir = folder.path(), path = dir + "/model.stl", other = dir + "/other.stl";
    static const std::string longer = lines("old line, longer", 30000), shorter = lines("old", 40),
                             newText = lines("new", 30000);
    ASSERT_LT(newText.size(), longer.size());
    ASSERT_GT(newText.size(), 4 * 65536u);  // at least five writes
    const std::string& oldText = way == HardLinkedGrowing ? shorter : longer;
    folder.write("model.stl", oldText, 0640);
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);  // so that the owner has to be carried over
    }
    const bool linked = way == HardLinked || way == HardLinkedGrowing;
    if (linked) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    startCase(c.faults);
    if (way == ClosedFolder) std::strcpy(shared->closed, dir.c_str());
    shared->noUnnamed = way == RenamingNamed;
    shared->tmpfs = c.tmpfs;
    saveCalls.vfork = kSystem.vfork;
    for (const Fault& fault : c.faults)
      if (fault.call == Call::Vfork) failVfork();
    std::string message = "(none)";
    bool warned = false;
    try {
      if (inParts)
        saveFile(path, InParts(newText));
      else
        saveFile(path, newText);
    } catch (const SavedWithWarning& e) {
      message = e.what();
      warned = true;
    } catch (const FileError& e) {
      message = e.what();
    }
    const Result result = c.results[way];
    EXPECT_EQ(shared->hit, result != Unused) << "the fault acted, or did not";
    const bool inPlace = way >= HardLinked;
    std::string expected = inPlace && !c.inPlaceMessage.empty() ? c.inPlaceMessage : c.message;
    if (result != Kept && result != Warned) expected = "(none)";
    expected = std::regex_replace(expected, std::regex("PATH"), path);
    expected = std::regex_replace(expected, std::regex("STATE"), state.path());
    expected = std::regex_replace(expected, std::regex("BESIDE"), way == ClosedFolder ? "Permission denied" : c.beside);
    EXPECT_EQ(message, expected);
    EXPECT_EQ(warned, result == Warned);

    const std::string& text = result == Kept ? oldText : newText;
    EXPECT_TRUE(test::readFile(path) == text) << "the file holds " << test::readFile(path).substr(0, 40) << "…";
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    const bool sameFile = result == Kept || result == SavedInPlace || inPlace;
    EXPECT_EQ(after.st_ino == before.st_ino, sameFile);
    if (linked) {
      EXPECT_TRUE(test::readFile(other) == text);
      struct stat second {};
      ASSERT_EQ(stat(other.c_str(), &second), 0);
      EXPECT_EQ(second.st_ino, after.st_ino);
    }
    const std::set<std::string> expectedNames =
        linked ? std::set<std::string>{"model.stl", "other.stl"} : std::set<std::string>{"model.stl"};
    EXPECT_EQ(test::namesIn(dir), expectedNames);
    EXPECT_EQ(state.names(), std::set<std::string>{}) << "a backup left";
  }
};

constexpr int kRestOn = 1;  // with Acts::FromThenOn: every call of the kind

// One column for each way: renamed over, renamed over without O_TMPFILE, hard-linked,
// hard-linked and growing, in a folder closed to new files.
const Case kCases[] = {
    {"the target's stat", {{Call::Stat, 1, EIO}}, {Kept, Kept, Kept, Kept, Kept},
     "cannot read PATH: Input/output error"},
    // In place the new file is the backup: where it cannot be made beside the file, it is made in the
    // user's folder for them; where neither is to be had (a closed folder), the save is refused.
    {"making the new file", {{Call::OpenNew, 1, EIO}}, {Kept, Kept, Saved, Saved, Kept}, "cannot open: PATH",
     "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: "
     "Input/output error)"},
    {"opening the file in place", {{Call::OpenTarget, 1, EIO}}, {Unused, Unused, Kept, Kept, Kept},
     "cannot open: PATH"},
    {"a full disk when room is made", {{Call::Fallocate, 1, ENOSPC}}, {Kept, Kept, Kept, Kept, Kept},
     "cannot write PATH: No space left on device"},
    {"no room to be made ahead: the free space is asked",
     {{Call::Fallocate, kRestOn, EOPNOTSUPP, Acts::FromThenOn}}, {Saved, Saved, Saved, Saved, Saved}, ""},
    {"no room to be made ahead, and too little free",
     {{Call::Fallocate, kRestOn, EOPNOTSUPP, Acts::FromThenOn}, {Call::Fstatvfs, 1, 0}},
     {Kept, Kept, Saved, Kept, Saved}, "cannot write PATH: No space left on device"},  // in place: no growth
    {"no room to be made ahead, and a filesystem that counts no blocks",
     {{Call::Fallocate, kRestOn, EOPNOTSUPP, Acts::FromThenOn}, {Call::Fstatvfs, 1, kCountsNoBlocks}},
     {Saved, Saved, Saved, Saved, Saved}, ""},
    {"no room to be made ahead, and the free space unknown",
     {{Call::Fallocate, kRestOn, EOPNOTSUPP, Acts::FromThenOn}, {Call::Fstatvfs, 1, EIO}},
     {Kept, Kept, Kept, Kept, Kept}, "cannot write PATH: Input/output error"},
    {"copying the old bytes to a backup", {{Call::CopyFileRange, 1, EIO}}, {Unused, Unused, Saved, Saved, Kept}, "",
     "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: "
     "Input/output error)"},
    {"no copy inside the system between the two files: sendfile",
     {{Call::CopyFileRange, kRestOn, EXDEV, Acts::FromThenOn}}, {Unused, Unused, Saved, Saved, Saved}, ""},
    {"no copy inside the system at all", {{Call::CopyFileRange, kRestOn, EXDEV, Acts::FromThenOn},
                                          {Call::Sendfile, kRestOn, EINVAL, Acts::FromThenOn}},
     {Unused, Unused, Kept, Kept, Kept},
     "", "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: Invalid argument)",
     false, "Invalid argument"},
    {"the first write", {{Call::Write, 1, ENOSPC}}, {Kept, Kept, Kept, Kept, Kept},
     "cannot write PATH: No space left on device"},
    {"a later write", {{Call::Write, 3, EIO}}, {Kept, Kept, Kept, Kept, Kept}, "cannot write PATH: Input/output error"},
    {"every write", {{Call::Write, kRestOn, EIO, Acts::FromThenOn}}, {Kept, Kept, Kept, Kept, Kept},
     "cannot write PATH: Input/output error"},
    {"a later write, and the old bytes put back through sendfile",
     {{Call::Write, 3, EIO}, {Call::CopyFileRange, 3, EXDEV, Acts::FromThenOn}}, {Kept, Kept, Kept, Kept, Kept},
     "cannot write PATH: Input/output error"},
    {"the hint to start writing back", {{Call::SyncFileRange, kRestOn, EIO, Acts::FromThenOn}},
     {Saved, Saved, Saved, Saved, Saved}, ""},
    {"flushing the file", {{Call::FsyncFile, 1, EIO}}, {Kept, Kept, Saved, Saved, Kept},
     "cannot write PATH: Input/output error",
     "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: "
     "Input/output error)"},
    {"flushing the file overwritten in place", {{Call::FsyncFile, 2, EIO}}, {Unused, Unused, Kept, Kept, Kept},
     "cannot write PATH: Input/output error"},
    {"cutting it to the new size", {{Call::Ftruncate, 1, EIO}}, {Unused, Unused, Kept, Unused, Kept},
     "cannot write PATH: Input/output error"},
    {"handing on the owner", {{Call::Fchown, 1, EIO}}, {Kept, Kept, Unused, Unused, Unused},
     "cannot write PATH: Input/output error"},
    {"an owner the user may not give: in place instead", {{Call::Fchown, 1, EPERM}},
     {SavedInPlace, SavedInPlace, Unused, Unused, Unused}, ""},
    {"handing on the mode", {{Call::Fchmod, 1, EPERM}}, {Kept, Kept, Unused, Unused, Unused},
     "cannot write PATH: Operation not permitted"},
    {"linking the new file", {{Call::Linkat, 1, EIO}}, {Kept, Unused, Saved, Saved, Kept},
     "cannot write PATH: Input/output error",
     "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: "
     "Input/output error)"},
    {"a temporary name that is taken: another", {{Call::Linkat, 1, EEXIST}}, {Saved, Unused, Saved, Saved, Saved}, ""},
    {"linking through /proc: through the descriptor", {{Call::Linkat, 1, ENOENT}},
     {Saved, Unused, Saved, Saved, Saved}, ""},
    {"the rename", {{Call::Rename, 1, EIO}}, {Kept, Kept, Unused, Unused, Unused},
     "cannot write PATH: Input/output error"},
    {"opening the folder to flush it", {{Call::OpenFolder, 1, EACCES}}, {Warned, Warned, Saved, Saved, Kept},
     "saved PATH, but flushing its folder failed: Permission denied",
     "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: "
     "Permission denied)"},
    {"flushing the folder", {{Call::FsyncFolder, 1, EIO}}, {Warned, Warned, Saved, Saved, Kept},
     "saved PATH, but flushing its folder failed: Input/output error",
     "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: "
     "Input/output error)"},
    {"closing the saved file", {{Call::Close, 1, EIO}}, {Warned, Warned, Warned, Warned, Warned},
     "saved PATH, but closing it failed: Input/output error"},
    // The child names the new file; in place there is none.
    {"no child to be had: the steps run here", {{Call::Vfork, 1, EAGAIN}}, {Saved, Saved, Unused, Unused, Unused}, ""},
    {"the child's outcome lost: its exit status tells it was done", {{Call::Report, 1, EPIPE}},
     {Saved, Saved, Unused, Unused, Unused}, ""},
    {"the child's outcome lost after a failed rename", {{Call::Rename, 1, EIO}, {Call::Report, 1, EPIPE}},
     {Kept, Kept, Unused, Unused, Unused}, "cannot write PATH: the process writing it failed and could not tell why"},
    {"the child killed before the rename", {{Call::Rename, 1, 0, Acts::Kills}}, {Kept, Kept, Unused, Unused, Unused},
     "cannot write PATH: the process writing it was killed"},
};

TEST_F(SaveFaults, EachCallFailedInTurn) {
  for (const bool inParts : {false, true})
    for (const Case& c : kCases)
      for (int way = 0; way < kWays; ++way) run(c, static_cast<Way>(way), inParts);
}

// On tmpfs the renaming ways make no room ahead: the old file is untouched until the rename,
// and a full tmpfs fails the write, first or later, which leaves it whole and says so. In
// place, where the old bytes are overwritten, the room is made first all the same.
TEST_F(SaveFaults, OnTmpfsOnlyTheWaysInPlaceMakeRoom) {
  const std::string full = "cannot write PATH: No space left on device";
  const Case cases[] = {
      {"on tmpfs, a full disk when room is made", {{Call::Fallocate, 1, ENOSPC}}, {Unused, Unused, Kept, Kept, Kept},
       full, "", true},
      {"on tmpfs, no room to be made ahead, and too little free",
       {{Call::Fallocate, kRestOn, EOPNOTSUPP, Acts::FromThenOn}, {Call::Fstatvfs, 1, 0}},
       {Unused, Unused, Saved, Kept, Saved}, full, "", true},
      {"on tmpfs, the first write finds the disk full", {{Call::Write, 1, ENOSPC}}, {Kept, Kept, Kept, Kept, Kept},
       full, "", true},
      {"on tmpfs, a later write finds the disk full", {{Call::Write, 4, ENOSPC}}, {Kept, Kept, Kept, Kept, Kept},
       full, "", true},
      {"on tmpfs, its flush finds the disk full", {{Call::FsyncFile, 1, ENOSPC}}, {Kept, Kept, Saved, Saved, Kept},
       full, "cannot write PATH: no backup of its old bytes can be made (beside it: BESIDE; in STATE: No space left on "
       "device)", true},
      {"on tmpfs, the flush of the file written in place finds the disk full", {{Call::FsyncFile, 2, ENOSPC}},
       {Unused, Unused, Kept, Kept, Kept}, full, "", true},
      {"on tmpfs that cannot be told for one: room is made",
       {{Call::Fstatfs, 1, EIO}, {Call::Fallocate, 1, ENOSPC}}, {Kept, Kept, Kept, Kept, Kept}, full, "", true},
  };
  for (const bool inParts : {false, true})
    for (const Case& c : cases)
      for (int way = 0; way < kWays; ++way) run(c, static_cast<Way>(way), inParts);
}

// A file that was not there: made unnamed and linked, or named "NAME.partial-XXXXXX" where the
// filesystem has no unnamed files. Whatever fails before it has its name leaves no file at all
// and nothing else in the folder; after, it is saved, with 0666 less the umask.
TEST_F(SaveFaults, EachCallFailedInTurnForANewFile) {
  enum NewResult { None, New, NewWarned, Unmade };  // Unmade: the call is not made that way
  const struct {
    const char* what;
    std::vector<Fault> faults;
    std::array<NewResult, 2> results;  // unnamed, named
    std::string message;
  } rows[] = {
      {"the target's stat", {{Call::Stat, 1, EIO}}, {None, None}, "cannot read PATH: Input/output error"},
      {"making the new file", {{Call::OpenNew, 1, EACCES}}, {None, None}, "cannot open: PATH"},
      {"a full disk when room is made", {{Call::Fallocate, 1, ENOSPC}}, {None, None},
       "cannot write PATH: No space left on device"},
      {"the first write", {{Call::Write, 1, ENOSPC}}, {None, None}, "cannot write PATH: No space left on device"},
      {"a later write", {{Call::Write, 3, EIO}}, {None, None}, "cannot write PATH: Input/output error"},
      {"flushing the file", {{Call::FsyncFile, 1, EIO}}, {None, None}, "cannot write PATH: Input/output error"},
      {"linking the new file", {{Call::Linkat, 1, EIO}}, {None, Unmade}, "cannot write PATH: Input/output error"},
      {"a temporary name that is taken: another", {{Call::Linkat, 1, EEXIST}}, {New, Unmade}, ""},
      {"the rename", {{Call::Rename, 1, EIO}}, {None, None}, "cannot write PATH: Input/output error"},
      {"the child killed before the rename", {{Call::Rename, 1, 0, Acts::Kills}}, {None, None},
       "cannot write PATH: the process writing it was killed"},
      {"the child's outcome lost after a failed rename", {{Call::Rename, 1, EIO}, {Call::Report, 1, EPIPE}},
       {None, None}, "cannot write PATH: the process writing it failed and could not tell why"},
      {"flushing the folder", {{Call::FsyncFolder, 1, EIO}}, {NewWarned, NewWarned},
       "saved PATH, but flushing its folder failed: Input/output error"},
      {"closing the saved file", {{Call::Close, 1, EIO}}, {NewWarned, NewWarned},
       "saved PATH, but closing it failed: Input/output error"},
  };
  const std::string newText = lines("new", 30000);
  const mode_t umask = ::umask(022);
  ::umask(umask);
  for (const auto& row : rows) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (named ? ", without O_TMPFILE" : ", unnamed"));
      const NewResult result = row.results[named];
      test::TempFolder folder;
      const std::string path = folder.path() + "/model.stl";
      *shared = Shared{};
      std::copy(row.faults.begin(), row.faults.end(), shared->faults);
      shared->faultCount = static_cast<int>(row.faults.size());
      shared->noUnnamed = named;
      shared->test = getpid();
      std::string message = "(none)";
      try {
        saveFile(path, newText);
      } catch (const FileError& e) {
        message = e.what();
      }
      EXPECT_EQ(shared->hit, result != Unmade) << "the fault acted, or did not";
      const std::string expected = result == None || result == NewWarned ? row.message : "(none)";
      EXPECT_EQ(message, std::regex_replace(expected, std::regex("PATH"), path));
      EXPECT_EQ(test::namesIn(folder.path()), result == None ? std::set<std::string>{} : std::set<std::string>{"model.stl"});
      if (result == None) continue;
      EXPECT_TRUE(test::readFile(path) == newText);
      struct stat info {};
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0666 & ~umask);
    }
  }
}

// A text made in several stretches, each made while the one before is written: the file holds
// it byte for byte and the progress counts each byte once. A write that fails in a later
// stretch, and a part whose making throws, leave the old file whole and nothing beside it.
TEST_F(SaveFaults, ATextMadeInPartsIsSavedWholeOrNotAtAll) {
  const std::string text = lines("made in parts", 2'000'000);  // 42 MB: six stretches
  const InParts parts(text, 1 << 20);
  // The same parts, but making the 30th throws.
  struct Failing final : BytesInParts {
    const InParts& made;
    explicit Failing(const InParts& parts) : made(parts) {}
    size_t parts() const override { return made.parts(); }
    uint64_t start(size_t part) const override { return made.start(part); }
    void make(size_t part, char* to) const override {
      if (part == 30) throw std::runtime_error("made badly");
      made.make(part, to);
    }
  } failing(parts);
  test::TempFolder folder;
  const StateFolder state;
  const std::string path = folder.write("model.stl", "old");
  *shared = Shared{};
  shared->test = getpid();
  Progress progress;
  saveFile(path, parts, &progress);
  EXPECT_TRUE(test::readFile(path) == text);
  EXPECT_EQ(progress.done, text.size());

  // Renamed over, and in place (a second name), where the parts are written over the old bytes.
  for (const bool inPlace : {false, true}) {
    for (const bool throws : {false, true}) {
      SCOPED_TRACE(std::string(throws ? "a part that throws" : "a write in the second stretch") +
                   (inPlace ? ", in place" : ""));
      const std::string old = lines("old", 3'000'000);
      folder.write("model.stl", old);
      std::set<std::string> names{"model.stl"};
      if (inPlace) {
        ASSERT_EQ(link(path.c_str(), (folder.path() + "/second.stl").c_str()), 0);
        names.insert("second.stl");
      }
      *shared = Shared{};
      shared->test = getpid();
      shared->faults[0] = {Call::Write, 300, ENOSPC};  // of 64 KiB each: in the fifth stretch
      shared->faultCount = throws ? 0 : 1;
      Progress counted;
      try {
        saveFile(path, throws ? static_cast<const BytesInParts&>(failing) : parts, &counted);
        ADD_FAILURE() << "saved";
      } catch (const FileError& e) {
        EXPECT_FALSE(throws);
        EXPECT_EQ(e.what(), "cannot write " + path + ": No space left on device");
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(throws);
        EXPECT_STREQ(e.what(), "made badly");
      }
      EXPECT_EQ(shared->hit, !throws);
      EXPECT_GT(counted.done, inPlace ? uint64_t{1} << 20 : 0) << "written over before it failed";
      EXPECT_TRUE(test::readFile(path) == old);
      EXPECT_EQ(test::namesIn(folder.path()), names);
      EXPECT_EQ(state.names(), std::set<std::string>{});
      unlink((folder.path() + "/second.stl").c_str());
    }
  }
}

// Where the backup of a file saved in place goes, and its name: beside the file, or in the
// user's folder for backups ($XDG_STATE_HOME/ruruziv3d, else ~/.local/state/ruruziv3d, made
// 0700) under the file's full path as its name, "/" as "%" and "%" as "%%". Seen while the new
// bytes are written: it holds the old ones, and only the user may read it. Where neither can
// be made, the save is refused and the file untouched. Once saved, no backup is left.
TEST_F(SaveFaults, TheBackupIsWhereTheUserLooksForIt) {
  enum State { Own, Unset, Relative, UnderAFile };  // XDG_STATE_HOME: a folder, none, "state", a file's child
  const struct {
    const char* what;
    std::string name, deeper;  // the file's name, and folders to put it deeper in a test folder
    bool closed;               // its folder takes no new file
    State state;
    std::string backup;   // a regex of where it is: BESIDE/ or STATE/, then its name; PATH is the file's path
    std::string refused;  // else the reason of the second place
  } rows[] = {
      {"beside the file", "model.stl", "", false, Own, R"(BESIDE/model\.stl\.backup-[A-Za-z0-9]{6})", ""},
      {"beside, a name cut to fit", std::string(250, 'n'), "", false, Own,
       "BESIDE/" + std::string(NAME_MAX - 14, 'n') + R"(\.backup-[A-Za-z0-9]{6})", ""},
      {"a closed folder: in the state folder", "model.stl", "", true, Own, R"(STATE/PATH\.backup-[A-Za-z0-9]{6})", ""},
      {"a % in its path", "50%.stl", "a%b", true, Own, R"(STATE/PATH\.backup-[A-Za-z0-9]{6})", ""},
      {"no XDG_STATE_HOME: ~/.local/state", "model.stl", "", true, Unset, R"(STATE/PATH\.backup-[A-Za-z0-9]{6})", ""},
      {"a relative XDG_STATE_HOME is not used", "model.stl", "", true, Relative,
       R"(STATE/PATH\.backup-[A-Za-z0-9]{6})", ""},
      {"no state folder to be made", "model.stl", "", true, UnderAFile, "", "Not a directory"},
      {"a path too long for one name", "model.stl", std::string(120, 'd') + "/" + std::string(120, 'd'), true, Own, "",
       "File name too long"},
  };
  const std::string userHome = getenv("HOME") ? getenv("HOME") : "";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempFolder folder, home;
    const std::string dir = folder.path() + (row.deeper.empty() ? "" : "/" + row.deeper);
    const std::string path = folder.write((row.deeper.empty() ? "" : row.deeper + "/") + row.name, lines("old", 20000));
    ASSERT_EQ(link(path.c_str(), (dir + "/other").c_str()), 0);
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    std::string state = home.path() + "/.local/state/ruruziv3d";
    if (row.state == Own) {
      setenv("XDG_STATE_HOME", (home.path() + "/own").c_str(), 1);
      state = home.path() + "/own/ruruziv3d";
    } else if (row.state == Relative) {
      setenv("XDG_STATE_HOME", "state", 1);
    } else if (row.state == UnderAFile) {
      const std::string file = home.write("file", "");
      setenv("XDG_STATE_HOME", file.c_str(), 1);
      state = file + "/ruruziv3d";
    }
    startCase({});
    if (row.closed) std::strcpy(shared->closed, dir.c_str());
    std::string seen;  // the backup's place and name, each other name in the two folders
    mode_t backupMode = 0, stateMode = 0;
    bool holdsOld = false;
    atFirstWrite = [&] {
      for (const auto& [place, folderPath] : {std::pair<std::string, std::string>{"BESIDE", dir}, {"STATE", state}}) {
        if (!std::filesystem::exists(folderPath)) continue;
        for (const std::string& name : test::namesIn(folderPath)) {
          if (folderPath == dir && (name == row.name || name == "other")) continue;
          seen += (seen.empty() ? "" : " ") + place + "/" + name;
          struct stat info {};
          stat((folderPath + "/" + name).c_str(), &info);
          backupMode = info.st_mode & 07777;
          holdsOld = test::readFile(folderPath + "/" + name) == lines("old", 20000);
        }
      }
      struct stat info {};
      if (stat(state.c_str(), &info) == 0) stateMode = info.st_mode & 07777;
    };
    std::string message = "(saved)";
    try {
      saveFile(path, lines("new", 10000));
    } catch (const FileError& e) {
      message = e.what();
    }
    atFirstWrite = nullptr;
    std::string pathAsName = path;
    pathAsName = std::regex_replace(pathAsName, std::regex("%"), "%%");
    pathAsName = std::regex_replace(pathAsName, std::regex("/"), "%");
    if (row.refused.empty()) {
      EXPECT_EQ(message, "(saved)");
      const std::string expected = std::regex_replace(row.backup, std::regex("PATH"), pathAsName);
      EXPECT_TRUE(std::regex_match(seen, std::regex(expected))) << seen << " is not " << expected;
      EXPECT_TRUE(holdsOld);
      EXPECT_EQ(backupMode, 0600u);
      if (row.closed) {
        EXPECT_EQ(stateMode, 0700u);
      }
      EXPECT_TRUE(test::readFile(path) == lines("new", 10000));
    } else {
      EXPECT_EQ(message, "cannot write " + path + ": no backup of its old bytes can be made (beside it: Permission "
                         "denied; in " + state + ": " + row.refused + ")");
      EXPECT_EQ(seen, "") << "written";
      EXPECT_TRUE(test::readFile(path) == lines("old", 20000));
    }
    EXPECT_EQ(test::namesIn(dir), (std::set<std::string>{row.name, "other"}));
    if (std::filesystem::is_directory(state)) {
      EXPECT_EQ(test::namesIn(state), std::set<std::string>{});
    }
  }
  setenv("HOME", userHome.c_str(), 1);
  unsetenv("XDG_STATE_HOME");
}

// What cannot be mended is told, with where the old bytes are: a backup that cannot be put
// back stays, named in the message, holding them; one that cannot be removed after the save
// is told as what is left, the save done.
TEST_F(SaveFaults, ABackupThatIsStillNeededIsLeftAndNamed) {
  const StateFolder state;
  const struct {
    const char* what;
    std::vector<Fault> faults;
    std::string message;  // a regex, PATH the file's path; BACKUP its backup, left
    bool saved;
  } rows[] = {
      {"a write fails, and putting the old bytes back",
       {{Call::Write, 3, EIO}, {Call::CopyFileRange, 3, EIO, Acts::FromThenOn}},
       "cannot write PATH: Input/output error, and putting its old bytes back failed: Input/output error; they are "
       "in BACKUP",
       false},
      {"the flush fails, and the old bytes' flush", {{Call::FsyncFile, 2, EIO, Acts::FromThenOn}},
       "cannot write PATH: Input/output error, and putting its old bytes back failed: Input/output error; they are "
       "in BACKUP",
       false},
      {"a write fails, and removing the backup", {{Call::Write, 3, EIO}, {Call::Unlink, 1, EIO}},
       "cannot write PATH: Input/output error; BACKUP is left: Input/output error", false},
      {"saved, but removing the backup fails", {{Call::Unlink, 1, EIO}},
       "saved PATH, but BACKUP is left: Input/output error", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempFolder folder;
    const std::string oldText = lines("old", 30000), newText = lines("new", 30000);
    const std::string path = folder.write("model.stl", oldText);
    ASSERT_EQ(link(path.c_str(), (folder.path() + "/other").c_str()), 0);
    startCase(row.faults);
    std::string message;
    try {
      saveFile(path, newText);
    } catch (const FileError& e) {
      message = e.what();
    }
    const std::string backup = path + R"(\.backup-[A-Za-z0-9]{6})";
    std::string pattern = std::regex_replace(row.message, std::regex("PATH"), path);
    pattern = std::regex_replace(pattern, std::regex("BACKUP"), "(" + backup + ")");
    std::smatch named;
    ASSERT_TRUE(std::regex_match(message, named, std::regex(pattern))) << message;
    EXPECT_TRUE(test::readFile(named[1]) == oldText);
    if (row.saved || row.faults.back().call == Call::Unlink) {
      EXPECT_TRUE(test::readFile(path) == (row.saved ? newText : oldText));
    }
    EXPECT_EQ(test::namesIn(folder.path()).size(), 3u);
    EXPECT_EQ(state.names(), std::set<std::string>{});
  }
}

// A temporary name that cannot be removed after a failed rename is told, not hidden.
TEST_F(SaveFaults, ATemporaryNameLeftBehindIsTold) {
  test::TempFolder folder;
  const std::string path = folder.write("model.stl", "old");
  *shared = Shared{};
  shared->test = getpid();
  shared->faults[0] = {Call::Rename, 1, EIO};
  shared->faults[1] = {Call::Unlink, 1, EIO};
  shared->faultCount = 2;
  try {
    saveFile(path, "new");
    ADD_FAILURE() << "saved through a failed rename";
  } catch (const FileError& e) {
    const std::string text = e.what();
    std::smatch left;
    ASSERT_TRUE(std::regex_match(text, left, std::regex("cannot write " + path + ": Input/output error; (" + path +
                                                        "\\.partial-[A-Za-z0-9]{6}) is left: Input/output error")))
        << text;
    EXPECT_EQ(test::readFile(left[1]), "new");
  }
  EXPECT_EQ(test::readFile(path), "old");
}

// Mounts a tmpfs of `options` on `dir` in a mount namespace of this process's own (as root, or
// in a user namespace of its own where the system allows one), which nothing outside sees and
// which goes with the process. False where neither can be had.
bool privateTmpfs(const std::string& dir, const char* options) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

// Fills the filesystem of `dir` to its last block.
void fill(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

std::string failureOf(const std::string& path, const std::string& bytes) {
  try {
    saveFile(path, bytes);
    return "(saved)";
  } catch (const FileError& e) {
    return e.what();
  }
}

// A reservation that fails part way gives back what it took, past the file's end where no one
// sees it: a disk that is full gets no fuller.
TEST_F(SaveFaults, AFailedReservationGivesItsBlocksBack) {
  test::TempFolder folder;
  const std::string path = folder.write("model.stl", lines("old", 100));
  ASSERT_EQ(link(path.c_str(), (folder.path() + "/second.stl").c_str()), 0);
  struct stat before {}, after {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  saveCalls = SaveCalls{};
  saveCalls.fallocate = [](int fd, int mode, off_t offset, off_t size) {
    kSystem.fallocate(fd, mode, offset, size);
    return errno = ENOSPC, -1;
  };
  EXPECT_EQ(failureOf(path, lines("new", 30000)), "cannot write " + path + ": No space left on device");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_EQ(test::readFile(path), lines("old", 100));
}

// A disk really full, a tmpfs of 1 MiB: the old file stays whole under both of its names when
// the room is asked for, when the free space is checked instead, and when the room was
// promised but the writes still run out of it; once there is room the saves go through.
TEST_F(SaveFaults, OnAFullDiskTheOldFileStaysWhole) {
  test::TempFolder folder;
  const StateFolder state;
  const std::string dir = folder.path();
  const pid_t child = fork();
  if (child == 0) {
    if (!privateTmpfs(dir, "size=1m")) _exit(77);
    saveCalls = SaveCalls{};
    const std::string oldText = lines("old", 20000), newText = lines("new", 40000);
    const std::string single = folder.write("single.stl", oldText), linked = folder.write("linked.stl", oldText);
    ASSERT_EQ(link(linked.c_str(), (dir + "/second.stl").c_str()), 0);
    fill(dir);
    const std::string full = ": No space left on device";
    for (const std::string& path : {single, linked}) {
      EXPECT_EQ(failureOf(path, newText), "cannot write " + path + full);
      saveCalls.fallocate = [](int, int, off_t, off_t) { return errno = EOPNOTSUPP, -1; };
      EXPECT_EQ(failureOf(path, newText), "cannot write " + path + full);
      saveCalls.fallocate = [](int, int, off_t, off_t) { return 0; };  // as if the room were there
      EXPECT_EQ(failureOf(path, newText), "cannot write " + path + full);
      saveCalls = SaveCalls{};
    }
    for (const char* name : {"single.stl", "linked.stl", "second.stl"})
      EXPECT_TRUE(test::readFile(dir + "/" + name) == oldText) << name;
    unlink((dir + "/filler").c_str());
    for (const std::string& path : {single, linked}) EXPECT_EQ(failureOf(path, newText), "(saved)");
    for (const char* name : {"single.stl", "linked.stl", "second.stl"})
      EXPECT_TRUE(test::readFile(dir + "/" + name) == newText) << name;
    EXPECT_EQ(state.names(), std::set<std::string>{}) << "a backup left";
    _exit(HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace to be had for a small tmpfs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the part on the full disk failed: " << status;
}

}  // namespace
