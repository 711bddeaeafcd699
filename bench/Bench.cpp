// ruruziv-bench MODE FILE [--reps N] [--no-peers] [--threads N]   (threads: every core unless given)
//   open    read the file as the open workflow does, into a scene, and fit the view
//   frame   open once, then paint the fitted view turned to u = 30, v = -30 at 854 × 480
//   save    build the scene's STL text and write it as the save workflow does, into $TMPDIR
//   export  paint the picture and save it as PNG
//   thumbnail  open and write the 256 × 256 thumbnail as ruruziv3d-cli thumbnail does
//   all     the four above, and `open` on every peer reader built in
//   scaling open, frame and save on 1, 2, 4 and 8 threads, then `open` on every peer (against 8)
//   info, intersections, repair   the companion's info, info --intersections and repair (all
//           but the printing and the write), each from the open on
//   info-command, repair-command   ruruziv3d-cli info FILE, and repair --binary FILE OUT, run
//           whole, beside admesh FILE and admesh -f -d -b OUT FILE
// ruruziv-bench generate FACETS FOLDER   writes the benchmark inputs
// ruruziv-bench crafted LINES           opens vertex lines crafted against an unkeyed hash beside ordinary ones
// ruruziv-bench floors FILE [--reps N] [--threads N]   open, frame and save against their floors (Floors.cpp)
//
// Each measurement runs in a child process of its own, so that its peak memory (through its
// first repetition) is its own.
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/Companion.h"
#include "app/Workflows.h"
#include "mesh/Repair.h"
#include "bench/Bench.h"
#include "files/io/FileSave.h"
#include "files/ModelFile.h"
#include "toolkit/Image.h"
#include "view/Render.h"

namespace ruruziv::bench {

GroupPtr openScene(const std::string& path) {
  const std::vector<MeshPtr> meshes = readModelFile(path);
  auto scene = newGroup({});
  scene->members.assign(meshes.begin(), meshes.end());
  return scene;
}

// The file a step writes, in $TMPDIR as usual (/tmp without it): a save to tmpfs measures
// the viewer's own work, one to a disk the disk's flush as well.
std::string outputFile(const char* extension) {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder && *folder ? folder : "/tmp") + "/ruruziv-bench-" + std::to_string(getpid()) + extension;
}

namespace {

struct Result {
  double medianMs = 0, minMs = 0, peakRssMib = 0;
  bool ok = false;
};

// One measured step, and what it leaves behind, tidied away outside the time.
struct Step {
  template <class Run, class = std::enable_if_t<!std::is_same_v<std::decay_t<Run>, Step>>>
  Step(Run work, std::function<void()> cleanUp = [] {}) : run(std::move(work)), tidy(std::move(cleanUp)) {}
  std::function<void()> run, tidy;
};

// The threads each measurement may use; 0 for every core.
int gThreads = 0;

}  // namespace

std::optional<std::vector<double>> numbersFromChild(size_t count, int threads,
                                                    const std::function<std::vector<double>()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<double> numbers;
    try {
      std::optional<tbb::global_control> limit;
      if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
      numbers = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
      _exit(1);
    }
    const auto bytes = static_cast<ssize_t>(numbers.size() * sizeof(double));
    _exit(numbers.size() == count && write(fds[1], numbers.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 1);
  }
  close(fds[1]);
  std::vector<double> numbers(count);
  size_t got = 0;
  while (child > 0 && got < count * sizeof(double)) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(numbers.data()) + got, count * sizeof(double) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != count * sizeof(double)) return std::nullopt;
  return numbers;
}

// This process's peak, or that of the largest program it ran and waited for where that is more:
// the companion and admesh, which the command modes run through the shell.
double peakRssKib() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(std::max(self.ru_maxrss, children.ru_maxrss));
}

namespace {

// Runs `prepare` once and `step` `reps` times in a child on gThreads threads; the child sends
// the times back, then its peak memory through the first step: later steps may find memory
// that the allocator kept from the one before, in the arena of another thread.
Result measure(int reps, const std::function<Step()>& prepare) {
  const auto numbers = numbersFromChild(static_cast<size_t>(reps) + 1, gThreads, [&] {
    std::vector<double> times;
    double peakKib = 0;
    const auto step = prepare();
    for (int i = 0; i < reps; ++i) {
      const auto start = std::chrono::steady_clock::now();
      step.run();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      step.tidy();
      if (i == 0) peakKib = peakRssKib();
    }
    times.push_back(peakKib);
    return times;
  });
  Result r;
  r.ok = numbers.has_value();
  if (!r.ok) return r;
  std::vector<double> times = *numbers;
  r.peakRssMib = times.back() / 1024.0;
  times.pop_back();
  std::sort(times.begin(), times.end());
  r.medianMs = times[times.size() / 2];
  r.minMs = times.front();
  return r;
}

// Runs a shell command, failing the step where it fails.
// With --threads N, on the first N cores.
void runCommand(std::string command) {
  if (gThreads > 0) command = "taskset -c 0-" + std::to_string(gThreads - 1) + " " + command;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The companion built beside the bench.
std::string companionPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the bench's own path");
  self[n] = 0;
  std::string path = self;
  return path.substr(0, path.rfind("/bench/")) + "/bin/ruruziv3d-cli";
}

Step openStep(const std::string& path) {
  return [path] {
    ViewState view;
    const auto scene = openScene(path);
    view.fitView(*scene);
  };
}

std::function<Step()> modeFor(const std::string& mode, const std::string& path) {
  if (mode == "open") return [path] { return openStep(path); };
  if (mode == "frame" || mode == "export") {
    return [mode, path]() -> Step {
      // The window's own state and paint, as after an open and two presses.
      auto state = std::make_shared<AppState>();
      replaceScene(*state, openScene(path)->members);
      state->view.fitView(*state->scene);
      state->view.u = 30;
      state->view.v = -30;
      auto image = std::make_shared<Image>(854, 480);
      const std::string out = outputFile(".png");
      if (mode == "frame") return [state, image] { paintScene(*image, *state); };
      return Step([state, image, out] {
        paintScene(*image, *state);
        image->save(out, ImageFormat::Png);
      }, [out] { unlink(out.c_str()); });
    };
  }
  if (mode == "thumbnail") {
    return [path]() -> Step {
      const std::string out = outputFile(".png");
      return Step([path, out] { writeThumbnail(path, out, 256); }, [out] { unlink(out.c_str()); });
    };
  }
  // The companion's info, info --intersections and repair (without its write): each opens the
  // model and does all the rest of the command's work but the printing.
  if (mode == "info" || mode == "intersections") {
    return [mode, path]() -> Step {
      return [mode, path] {
        AppState state;
        loadModel(state, path, ReaderChoice::ByNameOrContent);
        if (infoText(state, mode == "intersections").empty()) throw std::runtime_error("no report");
      };
    };
  }
  if (mode == "repair") {
    return [path]() -> Step {
      return [path] {
        AppState state;
        loadModel(state, path, ReaderChoice::ByNameOrContent);
        if (repairReport(state, path, "-", RepairChoices(), false).empty()) throw std::runtime_error("no report");
      };
    };
  }
  // The same commands run whole, as a user runs them: the companion beside admesh.
  if (mode == "repair-command" || mode == "info-command") {
    return [mode, path]() -> Step {
      const std::string out = outputFile(".stl");
      const std::string command = std::string(mode == "repair-command" ? "repair --binary" : "info") + " '" + path + "'" +
                                  (mode == "repair-command" ? " '" + out + "'" : "") + " >/dev/null";
      return Step([command] { runCommand(companionPath() + " " + command); }, [out] { unlink(out.c_str()); });
    };
  }
  if (mode == "save") {
    return [path]() -> Step {
      const GroupPtr scene = openScene(path);
      const std::string out = outputFile(".stl");
      return Step([scene, out] { saveFile(out, *savedTextInParts(*scene)); }, [out] { unlink(out.c_str()); });
    };
  }
  return nullptr;
}

void printLine(const std::string& mode, const std::string& path, const Result& r, int reps, const char* extra = "") {
  if (!r.ok) {
    std::printf("%s %s failed\n", mode.c_str(), path.c_str());
    return;
  }
  std::printf("%s %s median_ms=%.1f min_ms=%.1f reps=%d peak_rss_mib=%.1f threads=%d%s\n", mode.c_str(), path.c_str(),
              r.medianMs, r.minMs, reps, r.peakRssMib, gThreads, extra);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: ruruziv-bench open|frame|save|export|thumbnail|info|intersections|repair|info-command|repair-command|all|scaling\n"
             "                     FILE [--reps N] [--no-peers] [--threads N]\n"
             "       ruruziv-bench generate FACETS FOLDER\n"
             "       ruruziv-bench crafted LINES\n"
             "       ruruziv-bench floors FILE [--reps N] [--threads N]\n",
             stderr);
  return 2;
}

// Opens vertex lines crafted to share one unkeyed hash beside as many ordinary ones.
int runCrafted(long lines) {
  char folder[] = "/tmp/ruruziv-crafted-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const CraftedFiles files = generateCrafted(lines - lines % 3, folder);
  const Result crafted = measure(5, modeFor("open", files.crafted));
  const Result ordinary = measure(5, modeFor("open", files.ordinary));
  printLine("open", files.crafted, crafted, 5);
  printLine("open", files.ordinary, ordinary, 5);
  if (crafted.ok && ordinary.ok) std::printf("crafted/ordinary=%.2f\n", crafted.medianMs / ordinary.medianMs);
  unlink(files.crafted.c_str());
  unlink(files.ordinary.c_str());
  rmdir(folder);
  return crafted.ok && ordinary.ok ? 0 : 1;
}

// Each peer reader built in, opening the file, against our own open.
void measurePeers(const std::string& path, int reps, const Result& ownOpen);

// Open, frame and save on 1, 2, 4 and 8 threads, each against its own one-thread time, then
// the peers' open.
int runScaling(const std::string& path, int reps, bool peers);

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "crafted") return runCrafted(std::atol(argv[2]));
  if (mode == "generate") {
    const std::string folder = argc > 3 ? argv[3] : ".";
    try {
      generateTorus(std::atol(argv[2]), folder);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ruruziv-bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  const std::string path = argv[2];
  int reps = 5;
  bool peers = true;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--no-peers") peers = false;
    if (std::string(argv[i]) == "--threads" && i + 1 < argc) gThreads = std::max(1, std::atoi(argv[i + 1]));
  }

  if (mode == "scaling") return runScaling(path, reps, peers);
  if (mode == "floors") {
    return runFloors(path, reps, gThreads, [&path](const std::string& m, int runs) {
      const Result r = measure(runs, modeFor(m, path));
      return Timing{r.ok, r.medianMs, r.minMs, r.peakRssMib};
    });
  }
  const std::vector<std::string> modes = mode == "all" ? std::vector<std::string>{"open", "frame", "save", "export"}
                                                        : std::vector<std::string>{mode};
  Result ownOpen;
  for (const std::string& m : modes) {
    const auto prepare = modeFor(m, path);
    if (!prepare) return usage();
    const Result r = measure(reps, prepare);
    if (m == "open") ownOpen = r;
    printLine(m, path, r, reps);
  }
  if (peers && (mode == "open" || mode == "all")) measurePeers(path, reps, ownOpen);
  if (peers && (mode == "repair-command" || mode == "info-command") && std::system("command -v admesh >/dev/null") == 0) {
    // admesh's default checks for info; its -f -d for repair, writing binary STL.
    const std::string out = outputFile(".stl");
    const std::string command = mode == "repair-command" ? "admesh -f -d -b '" + out + "' '" + path + "' >/dev/null"
                                                         : "admesh '" + path + "' >/dev/null";
    const Result r = measure(reps, [command, out] { return Step([command] { runCommand(command); }, [out] { unlink(out.c_str()); }); });
    printLine(mode + "[admesh]", path, r, reps);
  }
  return 0;
}

void measurePeers(const std::string& path, int reps, const Result& ownOpen) {
  for (int peer = 0; peer < kPeers; ++peer) {
    std::string what;
    if (!peerOpen(peer, "", what) && what.empty()) continue;  // not built in
    if (what == "tinyobjloader" && !endsWithIgnoringCase(path, ".obj")) continue;
    const Result r = measure(reps, [peer, path] {
      return [peer, path] {
        std::string ignored;
        if (!peerOpen(peer, path, ignored)) throw std::runtime_error("the peer failed to read " + path);
      };
    });
    char ratio[64] = "";
    if (r.ok && ownOpen.ok) std::snprintf(ratio, sizeof ratio, " ratio_to_ours=%.2f", r.medianMs / ownOpen.medianMs);
    printLine("open[" + what + "]", path, r, reps, ratio);
  }
}

int runScaling(const std::string& path, int reps, bool peers) {
  Result ownOpen;
  for (const char* mode : {"open", "frame", "save"}) {
    Result oneThread;
    for (const int threads : {1, 2, 4, 8}) {
      gThreads = threads;
      const Result r = measure(reps, modeFor(mode, path));
      if (threads == 1) oneThread = r;
      if (threads == 8 && std::string(mode) == "open") ownOpen = r;
      char ratio[64] = "";
      if (r.ok && oneThread.ok) std::snprintf(ratio, sizeof ratio, " ratio_to_1_thread=%.2f", r.medianMs / oneThread.medianMs);
      printLine(mode, path, r, reps, ratio);
    }
  }
  gThreads = 0;
  if (peers) measurePeers(path, reps, ownOpen);
  return 0;
}

}  // namespace
}  // namespace ruruziv::bench

int main(int argc, char** argv) { return ruruziv::bench::run(argc, argv); }
