#include "mesh/Crossings.h"

#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/write/Triangulate.h"
#include "mesh/Edges.h"
#include "mesh/Predicates.h"

namespace ruruziv {

namespace {

using P = const double*;

// ---- the exact tests on closed triangles

// Two of x, y, z: a plane is seen on them without folding onto a line.
struct Axes {
  int first, second;
};

// The axes on which the triangle a, b, c is not a line, trying first those its normal faces
// most; false when it is a line on all three (it has no area).
bool axesOf(P a, P b, P c, Axes& axes) {
  const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
  const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
  const double n[3] = {std::fabs(uy * vz - uz * vy), std::fabs(uz * vx - ux * vz), std::fabs(ux * vy - uy * vx)};
  int dropped[3] = {0, 1, 2};
  std::sort(dropped, dropped + 3, [&](int i, int j) { return n[i] > n[j]; });
  for (const int k : dropped) {
    axes = {(k + 1) % 3, (k + 2) % 3};
    if (orient2d(a, b, c, axes.first, axes.second) != 0) return true;
  }
  return false;
}

bool between(double a, double b, double x) { return std::min(a, b) <= x && x <= std::max(a, b); }

// c, on the line through a and b, lies on the closed segment between them.
bool onSegment(P a, P b, P c, Axes p) {
  return between(a[p.first], b[p.first], c[p.first]) && between(a[p.second], b[p.second], c[p.second]);
}

// ---- in a plane, seen on two axes

bool segmentsMeetInPlane(P a, P b, P c, P d, Axes p) {
  const int o1 = orient2d(a, b, c, p.first, p.second), o2 = orient2d(a, b, d, p.first, p.second);
  const int o3 = orient2d(c, d, a, p.first, p.second), o4 = orient2d(c, d, b, p.first, p.second);
  if ((o1 == 0 && onSegment(a, b, c, p)) || (o2 == 0 && onSegment(a, b, d, p)) || (o3 == 0 && onSegment(c, d, a, p)) ||
      (o4 == 0 && onSegment(c, d, b, p)))
    return true;
  return o1 * o2 < 0 && o3 * o4 < 0;
}

bool pointInTriangleInPlane(P x, const P (&t)[3], Axes p) {
  const int s1 = orient2d(t[0], t[1], x, p.first, p.second), s2 = orient2d(t[1], t[2], x, p.first, p.second);
  const int s3 = orient2d(t[2], t[0], x, p.first, p.second);
  return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

bool segmentMeetsTriangleInPlane(P a, P b, const P (&t)[3], Axes p) {
  if (pointInTriangleInPlane(a, t, p) || pointInTriangleInPlane(b, t, p)) return true;
  for (int i = 0; i < 3; ++i)
    if (segmentsMeetInPlane(a, b, t[i], t[(i + 1) % 3], p)) return true;
  return false;
}

bool trianglesMeetInPlane(const P (&t)[3], const P (&u)[3], Axes p) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (segmentsMeetInPlane(t[i], t[(i + 1) % 3], u[j], u[(j + 1) % 3], p)) return true;
  return pointInTriangleInPlane(t[0], u, p) || pointInTriangleInPlane(u[0], t, p);
}

// ---- in space

// Whether the closed segment a-b meets the closed triangle t, given the sides of t's plane that
// a and b lie on (orient3d against t's corners).
bool segmentMeetsTriangle(P a, P b, int sideA, int sideB, const P (&t)[3]) {
  if (sideA * sideB > 0) return false;
  if (sideA == 0 && sideB == 0) {
    Axes p{};
    axesOf(t[0], t[1], t[2], p);
    return segmentMeetsTriangleInPlane(a, b, t, p);
  }
  // The line crosses the plane at one point: in the triangle when it passes each of its edges
  // on the same side.
  const int s1 = orient3d(a, b, t[0], t[1]), s2 = orient3d(a, b, t[1], t[2]), s3 = orient3d(a, b, t[2], t[0]);
  return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

int sideOf(const P (&t)[3], P x) { return orient3d(t[0], t[1], t[2], x); }

bool oneSide(const int (&s)[3]) { return (s[0] > 0 && s[1] > 0 && s[2] > 0) || (s[0] < 0 && s[1] < 0 && s[2] < 0); }

// Two triangles of no shared corner: they meet where an edge of one meets the other, or, in one
// plane, where their outlines cross or one holds the other.
bool trianglesMeet(const P (&t)[3], const P (&u)[3]) {
  const int uSides[3] = {sideOf(t, u[0]), sideOf(t, u[1]), sideOf(t, u[2])};
  if (oneSide(uSides)) return false;
  const int tSides[3] = {sideOf(u, t[0]), sideOf(u, t[1]), sideOf(u, t[2])};
  if (oneSide(tSides)) return false;
  if (uSides[0] == 0 && uSides[1] == 0 && uSides[2] == 0) {
    Axes p{};
    axesOf(t[0], t[1], t[2], p);
    return trianglesMeetInPlane(t, u, p);
  }
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    if (segmentMeetsTriangle(t[i], t[j], tSides[i], tSides[j], u)) return true;
    if (segmentMeetsTriangle(u[i], u[j], uSides[i], uSides[j], t)) return true;
  }
  return false;
}

}  // namespace

bool trianglesCross(const double* xyz, const uint32_t (&t)[3], const uint32_t (&u)[3]) {
  const P tp[3] = {xyz + 3 * size_t{t[0]}, xyz + 3 * size_t{t[1]}, xyz + 3 * size_t{t[2]}};
  const P up[3] = {xyz + 3 * size_t{u[0]}, xyz + 3 * size_t{u[1]}, xyz + 3 * size_t{u[2]}};
  int shared = 0, ti = 0, ui = 0;  // ti, ui: the last shared corner's place in each
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (t[i] == u[j]) ++shared, ti = i, ui = j;
  if (shared == 0) return trianglesMeet(tp, up);
  if (shared == 3) return true;
  if (shared == 1) {
    // Their common points run from the shared corner to where one of them ends: on the edge of
    // the other across from that corner.
    const P t1 = tp[(ti + 1) % 3], t2 = tp[(ti + 2) % 3], u1 = up[(ui + 1) % 3], u2 = up[(ui + 2) % 3];
    return segmentMeetsTriangle(t1, t2, sideOf(up, t1), sideOf(up, t2), up) ||
           segmentMeetsTriangle(u1, u2, sideOf(tp, u1), sideOf(tp, u2), tp);
  }
  // An edge in common: out of one plane they meet along it alone; in one, they overlap when
  // the corners off it lie on the same side of it.
  P edge[2] = {}, tOff = nullptr, uOff = nullptr;
  for (int i = 0, e = 0; i < 3; ++i) {
    const bool inU = t[i] == u[0] || t[i] == u[1] || t[i] == u[2];
    if (inU) edge[e++] = tp[i];
    else tOff = tp[i];
  }
  for (int j = 0; j < 3; ++j)
    if (u[j] != t[0] && u[j] != t[1] && u[j] != t[2]) uOff = up[j];
  if (orient3d(edge[0], edge[1], tOff, uOff) != 0) return false;
  Axes p{};
  axesOf(tp[0], tp[1], tp[2], p);
  return orient2d(edge[0], edge[1], tOff, p.first, p.second) == orient2d(edge[0], edge[1], uOff, p.first, p.second);
}

namespace {

// ---- the search

// Meshes of fewer triangles are searched on one thread, unless the strategy says otherwise.
constexpr size_t kParallelFrom = 20000;
constexpr size_t kPiece = 8192;

struct Triangle3 {
  uint32_t v[3];
  uint32_t face;
};

struct Box {
  double low[3], high[3];
};

// One triangle's place in one cell: the cell's key, then the triangle.
struct Entry {
  uint64_t cell;
  uint32_t triangle;
  bool operator<(const Entry& o) const { return cell != o.cell ? cell < o.cell : triangle < o.triangle; }
};

// Runs work(piece, begin, end) over [0, count) on every thread or on this one.
template <class Work>
void inPieces(bool parallel, size_t count, size_t pieceSize, const Work& work) {
  if (parallel) return forEachPiece(count, pieceSize, work);
  for (size_t begin = 0, piece = 0; begin < count; begin += pieceSize, ++piece)
    work(piece, begin, std::min(count, begin + pieceSize));
}

template <class T>
void sortAll(bool parallel, std::vector<T>& items) {
  if (parallel) tbb::parallel_sort(items.begin(), items.end());
  else std::sort(items.begin(), items.end());
}

template <class T>
std::vector<T> joined(std::vector<std::vector<T>>& pieces) {
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<T> all;
  all.reserve(total);
  for (auto& piece : pieces) {
    all.insert(all.end(), piece.begin(), piece.end());
    std::vector<T>().swap(piece);
  }
  return all;
}

bool finite(P p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// The triangles of the faces as the writers store them, but for those of no area or with a
// corner that is not finite.
std::vector<Triangle3> trianglesOf(const Mesh& mesh, const double* xyz, bool parallel) {
  std::vector<std::vector<Triangle3>> pieces((mesh.faces.size() + kPiece - 1) / kPiece);
  inPieces(parallel, mesh.faces.size(), kPiece, [&](size_t piece, size_t begin, size_t end) {
    std::vector<Triangle> scratch;
    auto& out = pieces[piece];
    size_t face = begin;
    mesh.faces.forEachFace(begin, end, [&](const auto corners) {
      auto keep = [&](int64_t a, int64_t b, int64_t c) {
        const Triangle3 t{{static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)}, static_cast<uint32_t>(face)};
        const P pa = xyz + 3 * size_t{t.v[0]}, pb = xyz + 3 * size_t{t.v[1]}, pc = xyz + 3 * size_t{t.v[2]};
        Axes axes{};
        if (a == b || b == c || a == c || !finite(pa) || !finite(pb) || !finite(pc) || !axesOf(pa, pb, pc, axes)) return;
        out.push_back(t);
      };
      forEachTriangleOf(mesh, corners, scratch, keep);
      ++face;
    });
  });
  return joined(pieces);
}

// The cells: cubes of one size from the lowest corner of the bounds, each named by its three
// places in 21 bits.
class Grid {
 public:
  Grid(const double (&origin)[3], double size) : size_(size) { std::copy(origin, origin + 3, origin_); }
  static constexpr int64_t kMostCells = (int64_t{1} << 21) - 1;
  int64_t at(double x, int axis) const {
    return std::clamp(static_cast<int64_t>(std::floor((x - origin_[axis]) / size_)), int64_t{0}, kMostCells);
  }
  static uint64_t key(int64_t i, int64_t j, int64_t k) {
    return static_cast<uint64_t>(i) << 42 | static_cast<uint64_t>(j) << 21 | static_cast<uint64_t>(k);
  }
  uint64_t keyOf(const double (&p)[3]) const { return key(at(p[0], 0), at(p[1], 1), at(p[2], 2)); }
  // The cells a box reaches.
  uint64_t cellsOf(const Box& b) const {
    uint64_t cells = 1;
    for (int axis = 0; axis < 3; ++axis) cells *= static_cast<uint64_t>(at(b.high[axis], axis) - at(b.low[axis], axis) + 1);
    return cells;
  }
  template <class Visit>
  void forEachCell(const Box& b, Visit visit) const {
    for (int64_t i = at(b.low[0], 0); i <= at(b.high[0], 0); ++i)
      for (int64_t j = at(b.low[1], 1); j <= at(b.high[1], 1); ++j)
        for (int64_t k = at(b.low[2], 2); k <= at(b.high[2], 2); ++k) visit(key(i, j, k));
  }

 private:
  double origin_[3];
  double size_;
};

Box boxOf(const Triangle3& t, const double* xyz) {
  Box b;
  for (int axis = 0; axis < 3; ++axis) {
    const double x = xyz[3 * size_t{t.v[0]} + axis], y = xyz[3 * size_t{t.v[1]} + axis], z = xyz[3 * size_t{t.v[2]} + axis];
    b.low[axis] = std::min({x, y, z});
    b.high[axis] = std::max({x, y, z});
  }
  return b;
}

// The boxes of the triangles, and the corners of the bounds of them all.
std::vector<Box> boxesOf(const std::vector<Triangle3>& triangles, const double* xyz, double (&low)[3], double (&high)[3],
                         double& extent) {
  std::vector<Box> boxes(triangles.size());
  for (int axis = 0; axis < 3; ++axis) low[axis] = INFINITY, high[axis] = -INFINITY;
  extent = 0;
  for (size_t t = 0; t < triangles.size(); ++t) {
    const Box& b = boxes[t] = boxOf(triangles[t], xyz);
    for (int axis = 0; axis < 3; ++axis) {
      low[axis] = std::min(low[axis], b.low[axis]);
      high[axis] = std::max(high[axis], b.high[axis]);
    }
    extent += std::max({b.high[0] - b.low[0], b.high[1] - b.low[1], b.high[2] - b.low[2]});
  }
  return boxes;
}

// Cells about twice a triangle's size (`extent` the sum of the `count` triangles' largest
// sides): most triangles reach one to eight. Larger where the bounds would need more than
// 2^21 a side.
double cellSizeFor(double extent, size_t count, const double (&low)[3], const double (&high)[3]) {
  double size = 2 * extent / static_cast<double>(count);
  for (int axis = 0; axis < 3; ++axis) size = std::max(size, (high[axis] - low[axis]) / (Grid::kMostCells - 1));
  return size > 0 && std::isfinite(size) ? size : 1;
}

bool overlap(const Box& a, const Box& b) {
  for (int axis = 0; axis < 3; ++axis)
    if (a.high[axis] < b.low[axis] || b.high[axis] < a.low[axis]) return false;
  return true;
}

// The pairs of one mesh, each once: a pair is tested in the one cell that holds the lowest
// corner of where its two boxes overlap.
std::vector<FacePair> crossingsIn(const Mesh& mesh, uint32_t meshNumber) {
  checkMeshForTheWork(mesh);
  if (mesh.faces.empty()) return {};
  const double* xyz = mesh.coordinates();
  const bool parallel = parallelForm(mesh.faces.size() >= kParallelFrom);
  const std::vector<Triangle3> triangles = trianglesOf(mesh, xyz, parallel);
  if (triangles.size() < 2) return {};

  double low[3], high[3], extent = 0;
  const std::vector<Box> boxes = boxesOf(triangles, xyz, low, high, extent);
  // Fewer and larger cells where the triangles would be in too many.
  double size = cellSizeFor(extent, triangles.size(), low, high);
  std::vector<uint64_t> firstEntry(triangles.size() + 1);
  for (;;) {
    const Grid grid(low, size);
    for (size_t t = 0; t < triangles.size(); ++t) firstEntry[t + 1] = firstEntry[t] + grid.cellsOf(boxes[t]);
    if (firstEntry.back() <= 16 * triangles.size()) break;
    size *= 2;
  }
  const Grid grid(low, size);
  std::vector<Entry> entries(firstEntry.back());
  inPieces(parallel, triangles.size(), kPiece, [&](size_t, size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      uint64_t at = firstEntry[t];
      grid.forEachCell(boxes[t], [&](uint64_t key) { entries[at++] = {key, static_cast<uint32_t>(t)}; });
    }
  });
  sortAll(parallel, entries);
  std::vector<size_t> cellStarts;
  for (size_t e = 0; e < entries.size(); ++e)
    if (e == 0 || entries[e].cell != entries[e - 1].cell) cellStarts.push_back(e);
  cellStarts.push_back(entries.size());

  const size_t cells = cellStarts.size() - 1, cellPiece = 1024;
  std::vector<std::vector<FacePair>> found((cells + cellPiece - 1) / cellPiece);
  inPieces(parallel, cells, cellPiece, [&](size_t piece, size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      const uint64_t key = entries[cellStarts[c]].cell;
      for (size_t i = cellStarts[c]; i < cellStarts[c + 1]; ++i) {
        const Triangle3& t = triangles[entries[i].triangle];
        const Box& tb = boxes[entries[i].triangle];
        for (size_t j = i + 1; j < cellStarts[c + 1]; ++j) {
          const Triangle3& u = triangles[entries[j].triangle];
          const Box& ub = boxes[entries[j].triangle];
          if (t.face == u.face || !overlap(tb, ub)) continue;
          const double corner[3] = {std::max(tb.low[0], ub.low[0]), std::max(tb.low[1], ub.low[1]),
                                    std::max(tb.low[2], ub.low[2])};
          if (grid.keyOf(corner) != key || !trianglesCross(xyz, t.v, u.v)) continue;
          found[piece].push_back({meshNumber, std::min(t.face, u.face), std::max(t.face, u.face)});
        }
      }
    }
  });
  std::vector<FacePair> pairs = joined(found);
  // Two polygons may meet through more than one pair of their triangles.
  sortAll(parallel, pairs);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

std::vector<uint32_t> newFacesCrossing(const Mesh& mesh, size_t firstNew) {
  checkFaceIndices(mesh);
  if (firstNew >= mesh.faces.size()) return {};
  const double* xyz = mesh.coordinates();
  const bool parallel = parallelForm(mesh.faces.size() >= kParallelFrom);
  const std::vector<Triangle3> triangles = trianglesOf(mesh, xyz, parallel);
  const auto isNew = [&](const Triangle3& t) { return t.face >= firstNew; };
  std::vector<Triangle3> added;
  for (const Triangle3& t : triangles)
    if (isNew(t)) added.push_back(t);
  if (added.empty()) return {};
  double low[3], high[3], extent = 0;
  const std::vector<Box> addedBoxes = boxesOf(added, xyz, low, high, extent);
  // Cells of the new triangles' size over their bounds; each triangle is tested against the
  // new ones in the cells it reaches, or against every new one whose box it overlaps where it
  // would reach too many.
  const Grid grid(low, cellSizeFor(extent, added.size(), low, high));
  std::vector<Entry> entries;
  for (uint32_t a = 0; a < added.size(); ++a) grid.forEachCell(addedBoxes[a], [&](uint64_t key) { entries.push_back({key, a}); });
  std::sort(entries.begin(), entries.end());
  const Box all{{low[0], low[1], low[2]}, {high[0], high[1], high[2]}};
  std::vector<std::vector<uint32_t>> found((triangles.size() + kPiece - 1) / kPiece);
  inPieces(parallel, triangles.size(), kPiece, [&](size_t piece, size_t begin, size_t end) {
    std::vector<uint32_t> candidates;
    for (size_t i = begin; i < end; ++i) {
      const Triangle3& t = triangles[i];
      const Box tb = boxOf(t, xyz);
      if (!overlap(tb, all)) continue;
      candidates.clear();
      if (grid.cellsOf(tb) > 64) {
        for (uint32_t a = 0; a < added.size(); ++a) candidates.push_back(a);
      } else {
        grid.forEachCell(tb, [&](uint64_t key) {
          for (auto e = std::lower_bound(entries.begin(), entries.end(), Entry{key, 0}); e != entries.end() && e->cell == key; ++e)
            candidates.push_back(e->triangle);
        });
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      }
      for (const uint32_t a : candidates) {
        const Triangle3& u = added[a];
        // A new triangle against a new one once, from the earlier.
        if (t.face == u.face || (isNew(t) && t.face > u.face) || !overlap(tb, addedBoxes[a]) || !trianglesCross(xyz, t.v, u.v)) continue;
        found[piece].push_back(u.face);
        if (isNew(t)) found[piece].push_back(t.face);
      }
    }
  });
  std::vector<uint32_t> faces = joined(found);
  std::sort(faces.begin(), faces.end());
  faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  return faces;
}

Crossings crossingsOf(const Shape& scene, size_t named) {
  Crossings crossings;
  const auto meshes = meshesOf(scene);
  for (uint32_t m = 0; m < meshes.size(); ++m) {
    const std::vector<FacePair> pairs = crossingsIn(*meshes[m], m);
    crossings.pairs += pairs.size();
    for (size_t i = 0; i < pairs.size() && crossings.named.size() < named; ++i) crossings.named.push_back(pairs[i]);
  }
  return crossings;
}

}  // namespace ruruziv
