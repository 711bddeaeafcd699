// The companion killed with SIGKILL at random moments while it saves over a file: the file is
// always the whole old text or the whole new one, under every name it has, and nothing is left
// in its folder, whether it is renamed over or overwritten in place.
//
// The child that names the file or overwrites it outlives a kill of the program by design; the
// test waits for it through the standard error it inherited, a pipe that closes when the last
// process holding it ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "TempFolder.h"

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

// The environment with LeakSanitizer off, where the companion has it: its check at the end
// would take most of the run.
std::vector<std::string> companionEnvironment() {
  std::vector<std::string> environment;
  std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
  for (char** variable = environ; *variable; ++variable) {
    if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) == 0)
      sanitizer = std::string(*variable) + ":detect_leaks=0";
    else
      environment.emplace_back(*variable);
  }
  environment.push_back(sanitizer);
  return environment;
}

// The companion converting `model` into `out`, its standard error a pipe whose reading end is
// returned in `errors`.
pid_t startConvert(const std::string& model, const std::string& out, int& errors) {
  static const std::vector<std::string> environment = companionEnvironment();
  std::vector<char*> envp;
  for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  const char* argv[] = {kCli.c_str(), "convert", model.c_str(), out.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, kCli.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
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

// Converts `model` into `path` and kills the companion `after` it has begun to save (never,
// when negative); how long the save took, from when it opened its file to when it closed it,
// when it was not killed.
Clock::duration convertAndKill(const std::string& model, const std::string& path, std::chrono::microseconds after) {
  int errors = -1;
  const pid_t pid = startConvert(model, path, errors);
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
    kill(pid, SIGKILL);
  } else {
    while (savesInto(pid, dir)) {
    }
    took = Clock::now() - saving;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string told = readToTheEnd(errors);  // the writer that outlived it, if any, has ended too
  if (after.count() < 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && told.empty()) << told;
  }
  return took;
}

TEST(SaveKills, TheFileIsAlwaysTheOldTextOrTheNew) {
  test::TempFolder models, folder;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFacets = 8000;  // the sanitizers make the companion several times slower
#else
  constexpr int kFacets = 30000;  // 3.7 MB of text
#endif
  const std::string dir = folder.path(), model = models.write("model.stl", binaryStl(kFacets));
  const std::string path = dir + "/out.stl", second = dir + "/second.stl";
  // Old texts longer and shorter than the new one: the overwrite in place grows or cuts.
  const std::string oldTexts[] = {stlText(kFacets * 2, 100), stlText(kFacets / 2, 100)};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kKills = 20;
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "hard-linked: in place" : "renamed over");
    // One save that is not cut: the new text, and how long saving takes.
    folder.write("out.stl", oldTexts[0]);
    if (inPlace) {
      ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    }
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        convertAndKill(model, path, std::chrono::microseconds(-1)));
    const std::string newText = test::readFile(path);
    ASSERT_GT(newText.size(), oldTexts[1].size());
    ASSERT_LT(newText.size(), oldTexts[0].size());
    std::uniform_int_distribution<int64_t> moment(0, whole.count());
    int keptOld = 0, tookNew = 0;
    for (int kill = 0; kill < kKills; ++kill) {
      const std::string& oldText = oldTexts[kill % 2];
      folder.write("out.stl", oldText);  // truncated and written: the same file, its names kept
      convertAndKill(model, path, std::chrono::microseconds(moment(random)));
      const std::string text = test::readFile(path);
      const bool isOld = text == oldText, isNew = text == newText;
      EXPECT_TRUE(isOld || isNew) << "kill " << kill << ": a mixed file of " << text.size() << " bytes";
      keptOld += isOld;
      tookNew += isNew;
      if (inPlace) {
        EXPECT_TRUE(test::readFile(second) == text) << "kill " << kill;
      }
      const std::set<std::string> names =
          inPlace ? std::set<std::string>{"out.stl", "second.stl"} : std::set<std::string>{"out.stl"};
      EXPECT_EQ(test::namesIn(dir), names) << "kill " << kill;
    }
    std::printf("%s: %d kills while saving (%.1f ms), %d left the old text, %d the new\n",
                inPlace ? "in place" : "renamed over", kKills, static_cast<double>(whole.count()) / 1000, keptOld,
                tookNew);
  }
}

}  // namespace
