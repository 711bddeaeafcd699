// The companion killed with SIGKILL at random moments while it saves over a file, in three
// ways: the program alone (stopped first, as a user may stop it), its whole process group, and
// the program with its child together, as a cgroup kill or the system's memory killer does. A
// file renamed over is always the whole old text or the whole new one; one overwritten in place
// (it has a second name) is that too, or else a backup beside it holds the whole old text: its
// old bytes are never lost. Nothing else is left in its folder, and no process outlives the
// program but the child that names a new file, which finishes that and ends.
//
// The test waits for that child through the standard error it inherited, a pipe that closes
// when the last process holding it ends, and takes in what the program leaves as a subreaper.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "files/Errors.h"
#include "files/io/FileSave.h"
#include "files/io/SaveCalls.h"

using namespace ruruziv;

namespace {

const std::string kCli = CLI_PATH;

// STL text of `facets` facets, numbered from `first`.
std::string stlText(int facets, int first) {
  std::string out = "solid s\n";
  char facet[256];
  for (int f = first; f < first + facets; ++f) {
    std::snprintf(facet, sizeof facet,
                  "facet normal 0 0 1\nouter loop\nvertex %d 0 0\nvertex 0 %d 0\nvertex 0 0 %d\nendloop\nendfacet\n", f,
                  f + 1, f + 2);
    out += facet;
  }
  return out + "endsolid s\n";
}

// Binary STL of `facets` facets: quick to read, so that the run is mostly the save.
std::string binaryStl(int facets) {
  std::string out(80, ' ');
  const auto put = [&](const auto& value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(static_cast<uint32_t>(facets));
  for (int f = 0; f < facets; ++f) {
    const float corners[12] = {0, 0, 1, float(f), 0, 0, 0, float(f + 1), 0, 0, 0, float(f + 2)};
    put(corners);
    put(uint16_t{0});
  }
  return out;
}

// The environment with LeakSanitizer off, where the companion has it (its check at the end
// would take most of the run), and `state` as the folder for backups.
std::vector<std::string> companionEnvironment(const std::string& state) {
  std::vector<std::string> environment;
  std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
  for (char** variable = environ; *variable; ++variable) {
    if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) == 0)
      sanitizer = std::string(*variable) + ":detect_leaks=0";
    else if (std::strncmp(*variable, "XDG_STATE_HOME=", 15) != 0)
      environment.emplace_back(*variable);
  }
  environment.push_back(sanitizer);
  environment.push_back("XDG_STATE_HOME=" + state);
  return environment;
}

// Where the cgroup hierarchy of `type` ("cgroup2", or "cgroup" with the controller `option`)
// has this process: the folder of its cgroup there, or "" where there is no such hierarchy.
std::string ownCgroup(const std::string& type, const std::string& option) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string mountPoint, root;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    const auto dash = std::find(field.begin(), field.end(), "-");
    if (field.size() < 5 || dash == field.end() || field.end() - dash < 4 || dash[1] != type) continue;
    if (!option.empty() && ("," + dash[3] + ",").find("," + option + ",") == std::string::npos) continue;
    mountPoint = field[4];
    root = field[3];
  }
  if (mountPoint.empty()) return "";
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (type == "cgroup2" ? !controllers.empty() : ("," + controllers + ",").find("," + option + ",") == std::string::npos)
      continue;
    std::string own = line.substr(second + 1);
    if (root != "/" && own.rfind(root, 0) == 0) own = own.substr(root.size());
    return mountPoint + (own == "/" ? "" : own);
  }
  return "";
}

// A cgroup of this test's own below the one it runs in, removed when it goes: `usable` is
// false where none can be made (no such hierarchy, no right to make one) or it lacks `needs`.
class OwnCgroup {
 public:
  OwnCgroup(const std::string& type, const std::string& option, const std::string& needs) {
    const std::string parent = ownCgroup(type, option);
    if (parent.empty()) return;
    path_ = parent + "/ruruziv-test-" + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0 || access((path_ + "/" + needs).c_str(), W_OK) != 0) {
      rmdir(path_.c_str());
      path_.clear();
    }
  }
  ~OwnCgroup() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool usable() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Its cgroup.procs, open for writing: a process that writes 0 into it joins the group.
  int procs() const { return open(file("cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC); }

 private:
  std::string path_;
};

// A cgroup (version 2) that kills every process in it at once: what the stop of a unit or a
// container does.
class KillGroup : public OwnCgroup {
 public:
  KillGroup() : OwnCgroup("cgroup2", "", "cgroup.kill") {}
  // Kills all of them at once, and waits until the group is empty.
  void killAll() const {
    std::ofstream(file("cgroup.kill")) << "1";
    for (;;) {
      std::ifstream events(file("cgroup.events"));
      const std::string text((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
      if (text.find("populated 0") != std::string::npos) return;
    }
  }
};

// The companion converting `model` into `out` in a process group of its own (and in the cgroup
// whose cgroup.procs is open as `procs`, unless -1), its standard error a pipe whose reading
// end is returned in `errors`.
pid_t startConvert(const std::string& model, const std::string& out, const std::vector<std::string>& environment,
                   int procs, int& errors) {
  std::vector<char*> envp;
  for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {kCli.c_str(), "convert", model.c_str(), out.c_str(), nullptr};
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {  // only calls that are safe after a fork of a program with threads
    setpgid(0, 0);
    if (procs >= 0 && write(procs, "0", 1) != 1) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(pipe[1], STDERR_FILENO) < 0) _exit(126);
    execve(kCli.c_str(), const_cast<char**>(argv), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // so that the group is there before the kill, however soon that comes
  close(pipe[1]);
  errors = pipe[0];
  return pid;
}

// What the pipe brings until every process that holds it has ended.
std::string readToTheEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Whether `pid` has ended.
bool ended(pid_t pid) {
  siginfo_t info {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Whether `pid` holds a file of `dir` open, as it does while it saves (the new file, unnamed,
// shows as "DIR/#INODE (deleted)"); false too once it has ended.
bool savesInto(pid_t pid, const std::string& dir) {
  if (ended(pid)) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* open = opendir(fds.c_str());
  if (!open) return false;
  bool saving = false;
  while (const dirent* entry = readdir(open)) {
    char target[PATH_MAX];
    const ssize_t n = readlink((fds + entry->d_name).c_str(), target, sizeof target);
    saving = saving || (n > static_cast<ssize_t>(dir.size()) && std::string_view(target, dir.size() + 1) == dir + "/");
  }
  closedir(open);
  return saving;
}

using Clock = std::chrono::steady_clock;

// Who is killed: the program (stopped first), its process group, or the program and its child
// together (the cgroup).
enum class Kill { Program, Group, Together };
const char* const kKillNames[] = {"the program, stopped first", "its process group", "the program and its child together"};

// What a kill left.
struct Left {
  std::string text;         // the file's
  std::string names;        // the folder's other names, each with what it holds: "NAME=old|new|other "
  std::string told;         // the companion's standard error
  bool orphan = false;      // a process outlived the program
  bool exitedWell = false;  // it was not killed: exit 0, nothing told
};

// Converts `model` into `path` and kills as `kill` says `after` it has begun to save (never,
// when negative); how long the save took, from when it opened its file to when it closed it,
// when it was not killed.
Clock::duration convertAndKill(const std::string& model, const std::string& path, std::chrono::microseconds after,
                               Kill kill, const KillGroup& group, const std::vector<std::string>& environment,
                               Left& left) {
  int errors = -1;
  const int procs = kill == Kill::Together ? group.procs() : -1;
  const pid_t pid = startConvert(model, path, environment, procs, errors);
  if (procs >= 0) close(procs);
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start " << kCli;
    return {};
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  while (!ended(pid) && !savesInto(pid, dir)) {
  }
  const auto saving = Clock::now();
  Clock::duration took{};
  if (after.count() >= 0) {
    std::this_thread::sleep_for(after);
    if (kill == Kill::Program) {
      ::kill(pid, SIGSTOP);
      ::kill(pid, SIGKILL);
    } else if (kill == Kill::Group) {
      ::kill(-pid, SIGKILL);
    } else {
      group.killAll();
    }
  } else {
    while (savesInto(pid, dir)) {
    }
    took = Clock::now() - saving;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // What the program left is this test's child now: nothing, or the child that names the new file.
  siginfo_t info {};
  left.orphan = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  left.told = readToTheEnd(errors);  // the writer that outlived it, if any, has ended too
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  left.exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0 && left.told.empty();
  return took;
}

// The other names in `dir` but `kept`, each "NAME=WHAT " with WHAT old, new or other.
std::string otherNames(const std::string& dir, const std::set<std::string>& kept, const std::string& oldText,
                       const std::string& newText) {
  std::string names;
  for (const std::string& name : test::namesIn(dir)) {
    if (kept.count(name)) continue;
    const std::string text = test::readFile(dir + "/" + name);
    names += name + "=" + (text == oldText ? "old" : text == newText ? "new" : "other") + " ";
  }
  return names;
}

TEST(SaveKills, TheOldBytesAreNeverLost) {
  test::TempFolder models, folder, state;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFacets = 8000;  // the sanitizers make the companion several times slower
#else
  constexpr int kFacets = 30000;  // 3.7 MB of text
#endif
  const std::string dir = folder.path(), model = models.write("model.stl", binaryStl(kFacets));
  const std::string path = dir + "/out.stl", second = dir + "/second.stl";
  const std::vector<std::string> environment = companionEnvironment(state.path());
  // Old texts longer and shorter than the new one: the overwrite in place grows or cuts.
  const std::string oldTexts[] = {stlText(kFacets * 2, 100), stlText(kFacets / 2, 100)};
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } noLonger;
  const KillGroup group;
  if (!group.usable()) std::printf("no cgroup of its own to be had: the kills of the program and its child together are left out\n");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kKills = 20;
  const std::regex backupName(R"(out\.stl\.backup-[A-Za-z0-9]{6}=old )");
  const std::regex partialName(R"(out\.stl\.partial-[A-Za-z0-9]{6}=new )");
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "hard-linked: in place" : "renamed over");
    const std::set<std::string> names =
        inPlace ? std::set<std::string>{"out.stl", "second.stl"} : std::set<std::string>{"out.stl"};
    // One save that is not cut: the new text, and how long saving takes.
    folder.write("out.stl", oldTexts[0]);
    if (inPlace) {
      ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    }
    Left whole;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        convertAndKill(model, path, std::chrono::microseconds(-1), Kill::Program, group, environment, whole));
    EXPECT_TRUE(whole.exitedWell) << whole.told;
    const std::string newText = test::readFile(path);
    ASSERT_GT(newText.size(), oldTexts[1].size());
    ASSERT_LT(newText.size(), oldTexts[0].size());
    std::uniform_int_distribution<int64_t> moment(0, took.count());
    for (const Kill kill : {Kill::Program, Kill::Group, Kill::Together}) {
      if (kill == Kill::Together && !group.usable()) continue;
      SCOPED_TRACE(kKillNames[static_cast<int>(kill)]);
      int keptOld = 0, tookNew = 0, partial = 0;
      for (int round = 0; round < kKills; ++round) {
        const std::string& oldText = oldTexts[round % 2];
        folder.write("out.stl", oldText);  // truncated and written: the same file, its names kept
        Left left;
        convertAndKill(model, path, std::chrono::microseconds(moment(random)), kill, group, environment, left);
        left.text = test::readFile(path);
        left.names = otherNames(dir, names, oldText, newText);
        const bool isOld = left.text == oldText, isNew = left.text == newText;
        keptOld += isOld;
        tookNew += isNew;
        if (inPlace) {
          EXPECT_TRUE(test::readFile(second) == left.text) << "round " << round;
          // A kill while it overwrites leaves the backup, whole; before or after, the file is whole.
          const bool backup = std::regex_match(left.names, backupName);
          EXPECT_TRUE(left.names.empty() || backup) << "round " << round << ": left " << left.names;
          EXPECT_TRUE(isOld || isNew || backup)
              << "round " << round << ": a mixed file of " << left.text.size() << " bytes and no backup";
          EXPECT_FALSE(left.orphan) << "round " << round << ": a process outlived the program";
        } else {
          EXPECT_TRUE(isOld || isNew) << "round " << round << ": a mixed file of " << left.text.size() << " bytes";
          // Only a kill that takes the child too, between the link and the rename, leaves the
          // new file under its temporary name.
          const bool left_partial = kill == Kill::Together && std::regex_match(left.names, partialName);
          partial += left_partial;
          EXPECT_TRUE(left.names.empty() || left_partial) << "round " << round << ": left " << left.names;
        }
        for (const std::string& name : test::namesIn(dir))
          if (!names.count(name)) unlink((dir + "/" + name).c_str());
        EXPECT_EQ(test::namesIn(state.path()), std::set<std::string>{}) << "round " << round;
      }
      std::printf("%s, %s killed: %d kills while saving (%.1f ms), %d left the old text, %d the new, %d a mixed file "
                  "and its backup, %d a temporary name\n",
                  inPlace ? "in place" : "renamed over", kKillNames[static_cast<int>(kill)], kKills,
                  static_cast<double>(took.count()) / 1000, keptOld, tookNew, kKills - keptOld - tookNew, partial);
    }
  }
}

// The system's memory killer ends the program while it overwrites a file in place, in a memory
// cgroup of its own (64 MiB): the third write of the save takes memory until the killer comes.
// The file is left part new, part old, and the backup beside it holds the whole old text.
TEST(SaveKills, TheMemoryKillerDuringAnInPlaceSaveLeavesTheOldBytesInTheBackup) {
  const OwnCgroup v1("cgroup", "memory", "memory.limit_in_bytes"), v2("cgroup2", "", "memory.max");
  const OwnCgroup& memory = v1.usable() ? v1 : v2;
  if (!memory.usable()) GTEST_SKIP() << "no memory cgroup of its own to be had: it takes root and a memory controller";
  std::ofstream(memory.file(v1.usable() ? "memory.limit_in_bytes" : "memory.max")) << (64 << 20);
  // How many processes the killer has ended in the group.
  const auto kills = [&] {
    std::ifstream counts(memory.file(v1.usable() ? "memory.oom_control" : "memory.events"));
    for (std::string key; counts >> key;) {
      long count = 0;
      counts >> count;
      if (key == "oom_kill") return count;
    }
    return -1L;
  };
  ASSERT_EQ(kills(), 0);

  test::TempFolder folder, state;
  const std::string dir = folder.path(), oldText = stlText(20000, 100), newText = stlText(10000, 7);
  const std::string path = folder.write("model.stl", oldText);
  ASSERT_EQ(link(path.c_str(), (dir + "/other.stl").c_str()), 0);
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  const int procs = memory.procs();
  ASSERT_GE(procs, 0);
  const pid_t child = fork();
  if (child == 0) {
    if (write(procs, "0", 1) != 1) _exit(2);
    saveCalls.write = [](int fd, const void* from, size_t size) -> ssize_t {
      static int writes = 0;
      if (++writes == 3) {
        for (;;) {
          constexpr size_t kBlock = size_t{4} << 20;
          void* const block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (block != MAP_FAILED) std::memset(block, 1, kBlock);
        }
      }
      return SaveCalls{}.write(fd, from, std::min<size_t>(size, 65536));  // many writes
    };
    try {
      saveFile(path, newText);
    } catch (const FileError&) {
    }
    _exit(0);
  }
  close(procs);
  unsetenv("XDG_STATE_HOME");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it ended otherwise: " << status;
  EXPECT_EQ(kills(), 1) << "the memory killer did not end it";
  const std::string text = test::readFile(path);
  EXPECT_TRUE(text != oldText && text != newText) << "the save was not under way";
  EXPECT_TRUE(test::readFile(dir + "/other.stl") == text);
  const std::string names = otherNames(dir, {"model.stl", "other.stl"}, oldText, newText);
  EXPECT_TRUE(std::regex_match(names, std::regex(R"(model\.stl\.backup-[A-Za-z0-9]{6}=old )"))) << names;
  EXPECT_EQ(test::namesIn(state.path()), std::set<std::string>{});
}

}  // namespace
