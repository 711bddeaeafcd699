// The readers a user would pick instead, run on the same file in the same run.
#include <string>

#include "bench/Bench.h"
#include "files/ModelFile.h"

#ifdef RURUZIV_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#endif
#ifdef RURUZIV_HAVE_TINYOBJLOADER
#include <tiny_obj_loader.h>
#endif

namespace ruruziv::bench {

// With an empty path: only names the peer (false, and `what` empty when it is not built in).
bool peerOpen(int peer, const std::string& path, std::string& what) {
  if (peer == 0) {
#ifdef RURUZIV_HAVE_ASSIMP
    what = "assimp";
    if (path.empty()) return false;
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);  // no post-processing
    return scene != nullptr;
#endif
  }
  if (peer == 1) {
#ifdef RURUZIV_HAVE_TINYOBJLOADER
    what = "tinyobjloader";
    if (path.empty() || !endsWithIgnoringCase(path, ".obj")) return false;
    tinyobj::ObjReader reader;
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    return reader.ParseFromFile(path, config);
#endif
  }
  return false;
}

}  // namespace ruruziv::bench
