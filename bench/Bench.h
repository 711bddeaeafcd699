#pragma once

#include <string>
#include <vector>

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

}  // namespace ruruziv::bench
