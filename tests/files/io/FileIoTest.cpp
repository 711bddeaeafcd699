// Reading whole files and saving them safely, against the files a user really has.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/io/FileSave.h"
#include "base/LargeBlocks.h"
#include "files/io/SaveCalls.h"
#include "TempFolder.h"

using namespace ruruziv;

// The system calls that order a safe save, each written to a log on its way to the system:
// some come from the child that names the file, which may not share this process's memory, so
// they are not kept in it. Nothing here allocates, which that child must not do.
namespace {
int callLog = -1;

void logCall(const char* call, const char* path, const char* to = "") {
  char line[3 * PATH_MAX];
  const int n = std::snprintf(line, sizeof line, "%s %s%s%s\n", call, path, *to ? " " : "", to);
  if (::write(callLog, line, static_cast<size_t>(n)) != n) std::abort();
}
}  // namespace

namespace {

class FileIo : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    return folder.write(name, bytes, mode);
  }
  static std::string read(const std::string& path) { return test::readFile(path); }
  static struct stat lstatOf(const std::string& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info;
  }
  // Every name in the folder, so that a left temporary file shows.
  std::string listing() const {
    std::string names;
    FILE* ls = popen(("ls -A " + dir).c_str(), "r");
    for (int c; (c = fgetc(ls)) != EOF;) names += static_cast<char>(c);
    pclose(ls);
    return names;
  }

  test::TempFolder folder;
  const std::string dir = folder.path();
};

TEST_F(FileIo, ANewFileGetsTheUsualModeLessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    const mode_t before = umask(mask);
    const std::string path = dir + "/new" + std::to_string(mask);
    saveFile(path, "text");
    umask(before);
    EXPECT_EQ(lstatOf(path).st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    EXPECT_EQ(read(path), "text");
  }
}

// What a save leaves, for each kind of file that is there already.
TEST_F(FileIo, SavingKeepsWhatTheUserHas) {
  struct Case {
    const char* what;
    std::function<std::string()> setUp;  // the path saved to
    std::function<void(const std::string&)> check;
  };
  const std::string longName(NAME_MAX, 'n');
  const Case cases[] = {
      {"mode 0600 kept", [&] { return write("private", "old", 0600); },
       [&](const std::string& p) { EXPECT_EQ(lstatOf(p).st_mode & 07777, 0600u); }},
      {"mode 0755 kept", [&] { return write("tool", "old", 0755); },
       [&](const std::string& p) { EXPECT_EQ(lstatOf(p).st_mode & 07777, 0755u); }},
      {"symlink: the target is written, the link stays",
       [&] {
         write("real", "old");
         symlink("real", (dir + "/link").c_str());
         return dir + "/link";
       },
       [&](const std::string& p) {
         EXPECT_TRUE(S_ISLNK(lstatOf(p).st_mode));
         EXPECT_EQ(read(dir + "/real"), "new bytes");
       }},
      {"dangling symlink: the target is created",
       [&] {
         mkdir((dir + "/sub").c_str(), 0755);
         symlink("../made-here", (dir + "/sub/dangling").c_str());
         return dir + "/sub/dangling";
       },
       [&](const std::string& p) {
         EXPECT_TRUE(S_ISLNK(lstatOf(p).st_mode));
         EXPECT_EQ(read(dir + "/made-here"), "new bytes");
       }},
      {"hard links: written in place, every name sees it",
       [&] {
         const std::string a = write("a", "old");
         link(a.c_str(), (dir + "/b").c_str());
         return a;
       },
       [&](const std::string& p) {
         EXPECT_EQ(lstatOf(p).st_ino, lstatOf(dir + "/b").st_ino);
         EXPECT_EQ(read(dir + "/b"), "new bytes");
       }},
      {"a name of NAME_MAX bytes", [&] { return dir + "/" + longName; }, [](const std::string&) {}},
      {"owner and group kept, where the process may set them",
       [&] {
         const std::string p = write("theirs", "old");
         if (geteuid() == 0 && chown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         return p;
       },
       [&](const std::string& p) {
         const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
         EXPECT_EQ(lstatOf(p).st_uid, owner);
         EXPECT_EQ(lstatOf(p).st_gid, geteuid() == 0 ? gid_t{65534} : getegid());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.setUp();
    saveFile(path, "new bytes");
    EXPECT_EQ(read(path), "new bytes");
    c.check(path);
    EXPECT_EQ(listing().find(".partial-"), std::string::npos) << listing();
  }
}

// The bytes reach the disk before the new file gets a name, that name becomes the target's
// in one rename, and the rename itself reaches the disk before the save is reported done.
TEST_F(FileIo, FlushesTheFileThenNamesItThenFlushesTheFolder) {
  const std::string path = write("model.stl", "old");
  const std::string log = dir + "/calls.log";
  callLog = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(callLog, 0);
  saveCalls.fsync = [](int fd) {
    char link[64], name[PATH_MAX] = "?";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    name[n > 0 ? n : 1] = '\0';
    logCall("fsync", name);
    return SaveCalls{}.fsync(fd);
  };
  saveCalls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    logCall("linkat", to);
    return SaveCalls{}.linkat(fromFolder, from, toFolder, to, flags);
  };
  saveCalls.rename = [](const char* from, const char* to) {
    logCall("rename", from, to);
    return SaveCalls{}.rename(from, to);
  };
  saveFile(path, "new");
  saveCalls = SaveCalls{};
  close(callLog);
  std::istringstream lines(read(log));
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  ASSERT_EQ(calls.size(), 4u) << read(log);
  // A file without a name, which no kill can leave behind.
  EXPECT_EQ(calls[0].rfind("fsync " + dir + "/#", 0), 0u) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].size() - 10), " (deleted)") << calls[0];
  const std::string temporary = calls[1].substr(7);
  EXPECT_EQ(temporary.rfind(dir + "/model.stl.partial-", 0), 0u) << temporary;
  EXPECT_EQ(temporary.size(), path.size() + 15);
  EXPECT_EQ(calls[2], "rename " + temporary + " " + path);
  EXPECT_EQ(calls[3], "fsync " + dir);
  EXPECT_EQ(read(path), "new");
}

// Run as a user who is not root, in a child when the tests run as root.
void asUnprivileged(const std::string& dir, const std::function<void()>& body) {
  if (geteuid() != 0) return body();
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged part failed: " << status;
}

TEST_F(FileIo, WhatTheUserMayNotWriteIsRefusedAndKept) {
  asUnprivileged(dir, [&] {
    const std::string locked = write("locked.stl", "precious", 0444);
    try {
      saveFile(locked, "new");
      ADD_FAILURE() << "a read-only file was replaced";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open: " + locked);
    }
    EXPECT_EQ(read(locked), "precious");

    // A writable file in a folder closed to new files is written in place, once its old bytes
    // are in a backup in the user's own folder for them; where that folder cannot be made either,
    // it is refused and kept.
    const std::string open = write("open.stl", "old", 0644);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    const std::string home = dir + "-home", state = home + "/state/ruruziv3d";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0555), 0);
    const std::string userHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    try {
      saveFile(open, "new");
      ADD_FAILURE() << "written in place without a backup";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write " + open + ": no backup of its old bytes can be made (beside it: "
                                       "Permission denied; in " + home + "/.local/state/ruruziv3d: Permission denied)");
    }
    EXPECT_EQ(read(open), "old");
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    saveFile(open, "new");
    EXPECT_EQ(read(open), "new");
    struct stat made {};
    ASSERT_EQ(stat(state.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_EQ(test::namesIn(state), std::set<std::string>{}) << "the backup is left";
    std::filesystem::remove_all(home);
    setenv("HOME", userHome.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    try {
      saveFile(dir + "/fresh.stl", "new");
      ADD_FAILURE() << "a file was made in a closed folder";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open: " + dir + "/fresh.stl");
    }
    chmod(dir.c_str(), 0755);
  });
}

// A user who is not root may give a new file only to themselves and their groups: a file they
// may write but do not own is overwritten in place, which keeps its owner, group and mode; their
// own files are still replaced by a rename.
TEST_F(FileIo, AFileOfAnotherOwnerIsOverwrittenInPlaceAndKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another owner takes root to make";
  const std::string theirs = write("theirs.stl", "old", 0666);  // root's, writable by all
  struct stat before {};
  ASSERT_EQ(stat(theirs.c_str(), &before), 0);
  asUnprivileged(dir, [&] {
    const std::string mine = write("mine.stl", "old", 0640);
    const ino_t myFile = lstatOf(mine).st_ino;
    saveFile(theirs, "new bytes");
    saveFile(mine, "new bytes");
    EXPECT_EQ(read(theirs), "new bytes");
    EXPECT_EQ(lstatOf(theirs).st_ino, before.st_ino);
    EXPECT_EQ(lstatOf(theirs).st_uid, 0u);
    EXPECT_EQ(lstatOf(theirs).st_gid, 0u);
    EXPECT_EQ(lstatOf(theirs).st_mode & 07777, 0666u);
    EXPECT_EQ(read(mine), "new bytes");
    EXPECT_NE(lstatOf(mine).st_ino, myFile);
    EXPECT_EQ(lstatOf(mine).st_uid, geteuid());
    EXPECT_EQ(lstatOf(mine).st_mode & 07777, 0640u);
    EXPECT_EQ(listing(), "mine.stl\ntheirs.stl\n");
  });
}

TEST_F(FileIo, AFifoIsWrittenInPlaceWhenSomeoneReads) {
  const std::string fifo = dir + "/pipe.stl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  try {
    saveFile(fifo, "nobody listens");
    ADD_FAILURE() << "wrote into a FIFO without a reader";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open: " + fifo);
  }
  const std::string text(300000, 'x');
  std::string received;
  std::thread reader([&] { received = read(fifo); });
  // The reader may not have opened yet: try until it has.
  for (int tries = 0;; ++tries) {
    try {
      saveFile(fifo, text);
      break;
    } catch (const FileError&) {
      ASSERT_LT(tries, 500);
      usleep(2000);
    }
  }
  reader.join();
  EXPECT_EQ(received, text);
  EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
}

TEST_F(FileIo, ReadsEveryByteOfWhatGrows) {
  // A pipe, written in pieces.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string sent;
  for (int i = 0; i < 50000; ++i) sent += std::to_string(i) + "\n";
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 4099) {
      const std::string_view piece = std::string_view(sent).substr(at, 4099);
      if (::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    close(fds[1]);
  });
  MemoryBudget unlimited;
  errno = EINTR;  // left over from an earlier call: only a failed read says anything
  const FileBytes piped = readAll(fds[0], 0, unlimited);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(piped.view(), sent);

  // A file larger than it was said to be, as one that grew after its size was taken.
  const std::string path = write("growing", sent);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(readAll(fd, 10, unlimited).view(), sent);
  close(fd);

  // Growing past the budget is refused, not read to the end.
  const int again = open(path.c_str(), O_RDONLY);
  MemoryBudget small(100000);
  EXPECT_THROW(readAll(again, 10, small), ModelTooLarge);
  close(again);

  // A file that says it is empty and is not.
  EXPECT_EQ(readWholeFile("/proc/version").view(), read("/proc/version"));
  EXPECT_FALSE(read("/proc/version").empty());
}

// A buffer that grows keeps its bytes; the new block is charged, and the old one given back
// only where freeing it gives its memory back to the system: a large block, not the heap's.
TEST_F(FileIo, AGrownBufferKeepsItsBytesAndItsCharge) {
  for (const size_t held : {size_t{4096}, kLargeBlock}) {
    SCOPED_TRACE(held);
    FileBytes bytes(held);
    std::memset(bytes.data(), 'x', held);
    bytes.setSize(held - 1);
    MemoryBudget budget(uint64_t{64} << 20);
    const uint64_t before = budget.left();
    bytes.growTo(2 * held, budget);
    EXPECT_EQ(bytes.capacity(), 2 * held);
    EXPECT_EQ(bytes.size(), held - 1);
    EXPECT_EQ(std::string_view(bytes.data(), held), std::string(held, 'x'));
    EXPECT_EQ(before - budget.left(), held >= kLargeBlock ? held : 2 * held);
  }
}

// What grows as it is read, as standard input does, is charged for the room it keeps, however
// often that room doubles, not for every block it outgrew; and it checks its time as it reads,
// on a clock that moves a second each time it is read.
TEST_F(FileIo, WhatGrowsIsChargedForTheRoomItKeeps) {
  const std::string sent(size_t{40} << 20, 'v');
  const std::string path = write("growing", sent);
  const int fd = open(path.c_str(), O_RDONLY);
  MemoryBudget budget;
  const FileBytes bytes = readAll(fd, 10, budget);
  close(fd);
  EXPECT_TRUE(bytes.view() == sent);
  const uint64_t charged = MemoryBudget::kUnlimited - budget.left();
  EXPECT_GE(charged, bytes.capacity());
  EXPECT_LE(charged, bytes.capacity() + 2 * kLargeBlock);  // the blocks outgrown below kLargeBlock stay with the heap

  int64_t ticks = 0;
  const Deadline deadline(std::chrono::seconds(3), [&] { return Deadline::Clock::time_point(std::chrono::seconds(ticks++)); });
  MemoryBudget timed;
  timed.keepTo(deadline);
  const int again = open(path.c_str(), O_RDONLY);
  EXPECT_THROW(readAll(again, 10, timed), ReadingTooLong);
  close(again);
  EXPECT_EQ(ticks, 4);
}

// A large file is read in pieces on several threads: every byte in its place, charged once,
// and a file that grew after it was opened is still read to its end.
TEST_F(FileIo, LargeFilesReadWholeOnSeveralThreads) {
  std::string bytes(21 * (size_t{1} << 20) + 12345, '\0');
  std::mt19937_64 random(17);
  for (char& byte : bytes) byte = static_cast<char>(random());
  const std::string path = write("large.bin", bytes);
  tbb::task_arena(4).execute([&] {
    MemoryBudget budget(64 << 20);
    ReadableFile file(path);
    EXPECT_TRUE(file.readAll(budget).view() == bytes);
    EXPECT_EQ(budget.left(), (uint64_t{64} << 20) - bytes.size());

    ReadableFile grown(path);
    std::ofstream(path, std::ios::app) << "more";
    MemoryBudget unlimited;
    EXPECT_TRUE(grown.readAll(unlimited).view() == bytes + "more");
  });
}

// A save counts what it has written, write by write, for the progress shown meanwhile.
// Replaced by a rename, or in place by a child that may not share this memory.
TEST_F(FileIo, WritingCountsItsBytes) {
  const std::string bytes(9 * (size_t{1} << 20) + 5, 'x');
  const std::string linked = write("linked", "old");
  ASSERT_EQ(link(linked.c_str(), (dir + "/second").c_str()), 0);
  for (const std::string& path : {dir + "/counted", linked}) {
    Progress progress;
    saveFile(path, bytes, &progress);
    EXPECT_EQ(progress.done, bytes.size()) << path;
    EXPECT_EQ(read(path).size(), bytes.size());
  }
}

// A read that fails says which file and why.
TEST_F(FileIo, AFailedReadNamesTheFileAndItsReason) {
  const int folderFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  MemoryBudget unlimited;
  char byte;
  const std::function<void()> reads[] = {[&] { readAt(folderFd, &byte, 1, 0); },
                                         [&] { readAll(folderFd, 10, unlimited); }};
  for (const auto& reading : reads) {
    try {
      reading();
      ADD_FAILURE() << "a folder was read";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + dir + ": Is a directory");
    }
  }
  close(folderFd);
}

TEST_F(FileIo, OnlyRegularFilesAreRead) {
  const std::string fifo = dir + "/pipe.stl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  symlink("/dev/zero", (dir + "/zero.stl").c_str());
  for (const std::string& path : {fifo, dir + "/zero.stl", std::string("/dev/urandom"), dir, dir + "/missing"}) {
    try {
      readWholeFile(path);
      ADD_FAILURE() << path;
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open: " + path);
    }
  }
}

}  // namespace
