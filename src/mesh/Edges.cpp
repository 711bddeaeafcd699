#include "mesh/Edges.h"

#include <algorithm>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/write/Triangulate.h"

namespace ruruziv {

namespace {

constexpr size_t kPiece = 16384;

}  // namespace

void checkMeshForTheWork(const Mesh& mesh) {
  if (mesh.vertices.size() >= EdgeTable::kMostVertices) throw ModelTooLarge("more than 2^31 vertices in a mesh");
  checkFaceIndices(mesh);
}

EdgeTable::EdgeTable(const Mesh& mesh)
    : EdgeTable(mesh.vertices.size(), mesh.faces.size(), [&](size_t begin, size_t end, const auto& visit) {
        auto face = static_cast<uint32_t>(begin);
        mesh.faces.forEachFace(begin, end, [&](const auto corners) { visit(face++, corners); });
      }) {}

void EdgeTable::sortUnderEachVertex() {
  forEachPiece(vertexCount(), kPiece, [&](size_t, size_t first, size_t last) {
    for (size_t v = first; v < last; ++v) std::sort(sides_.begin() + static_cast<std::ptrdiff_t>(start_[v]),
                                                    sides_.begin() + static_cast<std::ptrdiff_t>(start_[v + 1]));
  });
}

bool EdgeTable::joins(uint32_t a, uint32_t b) const {
  const uint32_t lower = std::min(a, b), higher = std::max(a, b);
  const Side* first = std::lower_bound(begin(lower), end(lower), Side{higher} << 33);
  return first != end(lower) && higherOf(*first) == higher;
}

}  // namespace ruruziv
