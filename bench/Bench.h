#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/Shape.h"

namespace ruruziv::bench {

// A closed wavy torus of about `facets` triangles, every vertex shared by six of them,
// written as STL text (FOLDER/torus-N.stl) and OBJ (FOLDER/torus-N.obj).
void generateTorus(long facets, const std::string& folder);

// Two STL texts of `lines` vertex lines (a multiple of three), each line its own vertex: in
// one, every line's text has the same unkeyed hash; in the other, the texts are random.
struct CraftedFiles {
  std::string crafted, ordinary;
};
CraftedFiles generateCrafted(long lines, const std::string& folder);

// Reads the file the way the peer does; false when the peer is not built in or not for
// this kind of file. `what` names the peer.
bool peerOpen(int peer, const std::string& path, std::string& what);
constexpr int kPeers = 2;

// The file's meshes in a scene of their own, as the viewer opens it.
GroupPtr openScene(const std::string& path);

// Runs `work` in a child process of its own, on `threads` threads (0: every core), and
// hands back the `count` numbers it returns; nullopt when it fails (its message on stderr) or
// returns another count. A child of its own, so that its peak memory is its own.
std::optional<std::vector<double>> numbersFromChild(size_t count, int threads,
                                                    const std::function<std::vector<double>()>& work);

// The peak memory of this process so far, in KiB.
double peakRssKib();

// The file a step writes, in $TMPDIR (/tmp without it), named after the process.
std::string outputFile(const char* extension);

// One of our modes (open, frame, save) run `runs` times in a child of its own: the median and
// the least of its times, and its peak memory through the first.
struct Timing {
  bool ok = false;
  double ms = 0, minMs = 0, peakRssMib = 0;
};
using OursOnce = std::function<Timing(const std::string& mode, int runs)>;

// ruruziv-bench floors: each of our paths on the file against its floors, in alternating
// children, on `threads` threads (0: every core); 1 when a floor's check fails.
int runFloors(const std::string& path, int reps, int threads, const OursOnce& ours);

}  // namespace ruruziv::bench
