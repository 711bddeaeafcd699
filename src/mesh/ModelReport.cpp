#include "mesh/ModelReport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "files/Errors.h"
#include "base/Threads.h"
#include "files/write/Triangulate.h"
#include "mesh/Edges.h"

namespace ruruziv {

namespace {

// Faces a task: the sums of each piece are added in order, so they do not depend on the threads.
constexpr size_t kPiece = 16384;

struct FaceSums {
  double area = 0;
  double volume = 0;  // six times the signed volume
  uint64_t degenerate = 0;
};

struct Vector {
  double x, y, z;
};

Vector offset(const Point& p, const Point& o) { return {p.x - o.x, p.y - o.y, p.z - o.z}; }
Vector cross(const Vector& a, const Vector& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The length at the speed of a square root, unless its square underflows or overflows. (NaN
// stays NaN: the three-argument hypot may give 0 for it.)
double length(const Vector& a) {
  const double fast = std::sqrt(dot(a, a));
  if (std::isnan(fast) || (fast > 0 && fast < std::numeric_limits<double>::infinity())) return fast;
  return std::hypot(a.x, a.y, a.z);
}

template <class Corners>
bool repeatsACorner(const Corners& face) {
  if (face.size() == 3) return face[0] == face[1] || face[1] == face[2] || face[0] == face[2];
  std::vector<int64_t> sorted(face.begin(), face.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

template <class Corners>
bool degenerate(double twiceArea, const Corners& face) {
  return twiceArea == 0 || repeatsACorner(face);
}

double twiceTriangleArea(const Mesh& mesh, int64_t a, int64_t b, int64_t c) {
  const auto& v = mesh.vertices;
  return length(cross(offset(*v[b], *v[a]), offset(*v[c], *v[a])));
}

// The volume is taken about `origin`, near the mesh, so that coordinates far from zero lose
// no more digits than they must.
FaceSums faceSums(const Mesh& mesh, const Point& origin) {
  const auto& v = mesh.vertices;
  std::vector<FaceSums> pieces((mesh.faces.size() + kPiece - 1) / kPiece);
  forEachPiece(mesh.faces.size(), kPiece, [&](size_t piece, size_t begin, size_t end) {
    FaceSums& sums = pieces[piece];
    std::vector<Triangle> scratch;
    mesh.faces.forEachFace(begin, end, [&](const auto face) {
      double twiceArea = 0;
      auto triangle = [&](int64_t a, int64_t b, int64_t c) {
        // The sides from the corners as they are: a side much shorter than the distance to
        // the origin keeps its digits.
        twiceArea += twiceTriangleArea(mesh, a, b, c);
        const Vector p = offset(*v[a], origin), q = offset(*v[b], origin), r = offset(*v[c], origin);
        sums.volume += dot(p, cross(q, r));
      };
      forEachTriangleOf(mesh, face, scratch, triangle);
      sums.area += twiceArea / 2;
      if (degenerate(twiceArea, face)) ++sums.degenerate;
    });
  });
  FaceSums all;
  for (const FaceSums& s : pieces) all.area += s.area, all.volume += s.volume, all.degenerate += s.degenerate;
  return all;
}

struct EdgeCounts {
  uint64_t edges = 0, open = 0, nonManifold = 0, reversed = 0;
};

// The edges' counts from the table, a piece of vertices a task.
EdgeCounts edgeCounts(const Mesh& mesh) {
  const EdgeTable table(mesh);
  const size_t count = table.vertexCount();
  std::vector<EdgeCounts> pieces((count + kPiece - 1) / kPiece);
  forEachPiece(count, kPiece, [&](size_t piece, size_t begin, size_t end) {
    EdgeCounts& counts = pieces[piece];
    table.forEachEdge(begin, end, [&](uint32_t, const EdgeTable::Side* first, const EdgeTable::Side* last) {
      ++counts.edges;
      if (last - first == 1) ++counts.open;
      else if (last - first > 2) ++counts.nonManifold;
      else if (EdgeTable::downwards(*first) == EdgeTable::downwards(*(first + 1))) ++counts.reversed;
    });
  });
  EdgeCounts all;
  for (const EdgeCounts& c : pieces)
    all.edges += c.edges, all.open += c.open, all.nonManifold += c.nonManifold, all.reversed += c.reversed;
  return all;
}

// Union-find over the vertices, by size with path halving: linear in practice.
uint64_t partsOf(const Mesh& mesh) {
  const size_t count = mesh.vertices.size();
  std::vector<uint32_t> parent(count), size(count, 1);
  std::iota(parent.begin(), parent.end(), uint32_t{0});
  std::vector<bool> used(count);
  const auto root = [&](uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  mesh.faces.forEachFace(0, mesh.faces.size(), [&](const auto face) {
    if (face.size() == 0) return;
    const auto first = static_cast<uint32_t>(face[0]);
    used[first] = true;
    for (size_t k = 1; k < face.size(); ++k) {
      const auto corner = static_cast<uint32_t>(face[k]);
      used[corner] = true;
      uint32_t a = root(first), b = root(corner);
      if (a == b) continue;
      if (size[a] < size[b]) std::swap(a, b);
      parent[b] = a;
      size[a] += size[b];
    }
  });
  uint64_t parts = 0;
  for (size_t i = 0; i < count; ++i) parts += used[i] && parent[i] == i;
  return parts;
}

Point middleOf(const Mesh& mesh) {
  if (mesh.vertices.empty()) return {};
  const Point middle = (*mesh.minCorner() + *mesh.maxCorner()) / 2.0;
  return std::isfinite(middle.x) && std::isfinite(middle.y) && std::isfinite(middle.z) ? middle : Point();
}

}  // namespace

bool degenerateFace(const Mesh& mesh, FaceView face, std::vector<Triangle>& scratch) {
  double twiceArea = 0;
  auto triangle = [&](int64_t a, int64_t b, int64_t c) { twiceArea += twiceTriangleArea(mesh, a, b, c); };
  forEachTriangleOf(mesh, face, scratch, triangle);
  return degenerate(twiceArea, face);
}

uint64_t reportBytes(const Shape& scene) {
  // The edge table: a start and a count a vertex while it is made, and a side a corner;
  // partsOf takes less.
  uint64_t most = 0;
  for (const Mesh* mesh : meshesOf(scene))
    most = std::max<uint64_t>(most, (mesh->vertices.size() + 1) * (sizeof(size_t) + sizeof(uint32_t)) +
                                        mesh->faces.cornerCount() * sizeof(EdgeTable::Side));
  return most;
}

ModelReport reportOf(const Shape& scene) {
  ModelReport report;
  if (scene.vertexCount() > 0) {
    const Point size = *scene.maxCorner() - *scene.minCorner();
    report.size = std::array<double, 3>{size.x, size.y, size.z};
  }
  double volume = 0;
  for (const Mesh* mesh : meshesOf(scene)) {
    checkMeshForTheWork(*mesh);
    const FaceSums sums = faceSums(*mesh, middleOf(*mesh));
    const EdgeCounts edges = edgeCounts(*mesh);
    report.area += sums.area;
    volume += sums.volume;
    report.degenerateFaces += sums.degenerate;
    report.edges += edges.edges;
    report.openEdges += edges.open;
    report.nonManifoldEdges += edges.nonManifold;
    report.reversedEdges += edges.reversed;
    report.parts += partsOf(*mesh);
  }
  if (report.closed() && report.reversedEdges == 0) report.volume = volume / 6;
  return report;
}

}  // namespace ruruziv
