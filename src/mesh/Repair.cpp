#include "mesh/Repair.h"

#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>

#include "base/LargeBlocks.h"
#include "base/Threads.h"
#include "files/Errors.h"
#include "files/write/Triangulate.h"
#include "mesh/Crossings.h"
#include "mesh/Edges.h"
#include "mesh/ModelReport.h"

namespace ruruziv {

namespace {

constexpr size_t kPiece = 16384;
constexpr uint32_t kNone = UINT32_MAX;
// Loops longer than this are closed by a fan about their centre: ear clipping costs up to a
// cubic number of tests.
constexpr size_t kMostEarClipped = 256;

using Side = EdgeTable::Side;

std::string vertexName(uint32_t v) { return "vertex " + std::to_string(uint64_t{v} + 1); }
std::string faceName(uint32_t f) { return "face " + std::to_string(uint64_t{f} + 1); }

struct Vector3 {
  double x, y, z;
};
Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 cross(const Vector3& a, const Vector3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 at(const Mesh& mesh, uint32_t v) { return {mesh.vertices[v]->x, mesh.vertices[v]->y, mesh.vertices[v]->z}; }

// Why a face is gone; kUnfilled for a face added to close a hole and taken out again.
enum Removed : uint8_t { kKept = 0, kDegenerate, kDuplicate, kUnconnected, kUnfilled };

// A mesh's faces while it is mended: every corner in a row and where each face starts, each
// face kept or removed.
struct Faces {
  // Filled in place by the threads, on huge pages where the system has them.
  std::vector<uint32_t, FillInPlaceAllocator<uint32_t>> corners;
  std::vector<size_t, FillInPlaceAllocator<size_t>> starts{0};
  std::vector<uint8_t> removed;  // per face
  size_t count() const { return starts.size() - 1; }
  FaceView operator[](size_t f) const { return {corners.data() + starts[f], corners.data() + starts[f + 1]}; }
  void add(const std::vector<uint32_t>& face) {
    corners.insert(corners.end(), face.begin(), face.end());
    starts.push_back(corners.size());
    removed.push_back(0);
  }
  // Wound the other way, its first corner first still.
  void turn(size_t f) { std::reverse(corners.begin() + static_cast<std::ptrdiff_t>(starts[f] + 1), corners.begin() + static_cast<std::ptrdiff_t>(starts[f + 1])); }
  // The table of the faces kept.
  EdgeTable edges(size_t vertexCount) const {
    return EdgeTable(vertexCount, count(), [&](size_t begin, size_t end, const auto& visit) {
      for (size_t f = begin; f < end; ++f)
        if (!removed[f]) visit(static_cast<uint32_t>(f), (*this)[f]);
    });
  }
};

// Union-find that threads join in at once: a root is only ever put under a lower root, by a
// compare-and-swap that fails where it stopped being a root meanwhile, so that each group's
// root is its least index, whatever the order of the joins.
class SharedRoots {
 public:
  explicit SharedRoots(size_t n) : parent_(n) {
    for (size_t i = 0; i < n; ++i) parent_[i].store(static_cast<uint32_t>(i), std::memory_order_relaxed);
  }
  uint32_t root(uint32_t x) {
    for (;;) {
      uint32_t p = parent_[x].load(std::memory_order_relaxed);
      if (p == x) return x;
      const uint32_t up = parent_[p].load(std::memory_order_relaxed);
      if (up != p) parent_[x].compare_exchange_weak(p, up, std::memory_order_relaxed);  // halving, where it holds
      x = up;
    }
  }
  void join(uint32_t a, uint32_t b) {
    for (;;) {
      a = root(a), b = root(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      uint32_t expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_relaxed)) return;
    }
  }

 private:
  std::vector<std::atomic<uint32_t>> parent_;
};

// The mesh's faces into `faces`, in pieces on every thread: each piece's corners are counted,
// then put in their place.
void copyFaces(const Mesh& mesh, Faces& faces) {
  const size_t count = mesh.faces.size(), pieces = (count + kPiece - 1) / kPiece;
  std::vector<size_t> firstCorner(pieces + 1, 0);
  forEachPiece(count, kPiece, [&](size_t piece, size_t begin, size_t end) {
    size_t corners = 0;
    mesh.faces.forEachFace(begin, end, [&](const auto face) { corners += face.size(); });
    firstCorner[piece + 1] = corners;
  });
  for (size_t p = 0; p < pieces; ++p) firstCorner[p + 1] += firstCorner[p];
  faces.corners.resize(firstCorner[pieces]);
  faces.starts.resize(count + 1);
  forEachPiece(count, kPiece, [&](size_t piece, size_t begin, size_t end) {
    size_t at = firstCorner[piece], f = begin;
    mesh.faces.forEachFace(begin, end, [&](const auto face) {
      faces.starts[f++] = at;
      for (const auto c : face) faces.corners[at++] = static_cast<uint32_t>(c);
    });
  });
  faces.starts[count] = firstCorner[pieces];
  faces.removed.assign(count, kKept);
}

// ---- merging nearby vertices

// Union-find whose root is the least index of each group.
struct LeastRoots {
  explicit LeastRoots(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), uint32_t{0}); }
  uint32_t root(uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(uint32_t a, uint32_t b) {
    a = root(a), b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  std::vector<uint32_t> parent;
};

// For each vertex, the first vertex of its group: vertices within `tolerance` of each other
// are joined, found through cells of that size (by exact place where it is 0).
std::vector<uint32_t> nearbyGroups(const Mesh& mesh, double tolerance) {
  const size_t n = mesh.vertices.size();
  struct Placed {
    std::array<int64_t, 3> cell;
    uint32_t vertex;
    bool operator<(const Placed& o) const { return cell != o.cell ? cell < o.cell : vertex < o.vertex; }
  };
  const double limit = 0x1p62;
  const auto cellOf = [&](double x) {
    const double c = tolerance > 0 ? std::floor(x / tolerance) : x;
    return static_cast<int64_t>(std::clamp(c, -limit, limit));
  };
  std::vector<Placed> placed;
  placed.reserve(n);
  for (uint32_t v = 0; v < n; ++v) {
    const Point& p = *mesh.vertices[v];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    if (tolerance > 0) {
      placed.push_back({{cellOf(p.x), cellOf(p.y), cellOf(p.z)}, v});
    } else {
      // By exact place: the bits of each coordinate, -0 as 0.
      const auto bits = [](double x) {
        int64_t b = 0;
        if (x != 0) std::memcpy(&b, &x, sizeof b);
        return b;
      };
      placed.push_back({{bits(p.x), bits(p.y), bits(p.z)}, v});
    }
  }
  tbb::parallel_sort(placed.begin(), placed.end());
  LeastRoots groups(n);
  const double squared = tolerance * tolerance;
  const auto near = [&](uint32_t a, uint32_t b) {
    const Point &p = *mesh.vertices[a], &q = *mesh.vertices[b];
    const double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    return dx * dx + dy * dy + dz * dz <= squared;
  };
  for (size_t i = 0; i < placed.size();) {
    size_t j = i;
    while (j < placed.size() && placed[j].cell == placed[i].cell) ++j;
    if (tolerance == 0) {
      for (size_t k = i + 1; k < j; ++k) groups.join(placed[i].vertex, placed[k].vertex);
    } else {
      // This cell against itself and the 13 neighbours after it, each pair once.
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dz = -1; dz <= 1; ++dz) {
            const std::array<int64_t, 3> other = {placed[i].cell[0] + dx, placed[i].cell[1] + dy, placed[i].cell[2] + dz};
            if (other < placed[i].cell) continue;
            const bool same = other == placed[i].cell;
            auto first = same ? placed.begin() + static_cast<std::ptrdiff_t>(i)
                              : std::lower_bound(placed.begin(), placed.end(), Placed{other, 0});
            for (size_t a = i; a < j; ++a)
              for (auto b = same ? placed.begin() + static_cast<std::ptrdiff_t>(a + 1) : first;
                   b != placed.end() && b->cell == other; ++b)
                if (near(placed[a].vertex, b->vertex)) groups.join(placed[a].vertex, b->vertex);
          }
    }
    i = j;
  }
  std::vector<uint32_t> to(n);
  for (uint32_t v = 0; v < n; ++v) to[v] = groups.root(v);
  return to;
}

// ---- removing faces


void removeDegenerate(const Mesh& mesh, Faces& faces) {
  forEachPiece(faces.count(), kPiece, [&](size_t, size_t begin, size_t end) {
    std::vector<Triangle> scratch;
    for (size_t f = begin; f < end; ++f)
      if (degenerateFace(mesh, faces[f], scratch)) faces.removed[f] = kDegenerate;
  });
}

// Whether two faces have the same corners, in any order.
bool sameCorners(const Faces& faces, uint32_t f, uint32_t g) {
  const size_t n = faces.starts[f + 1] - faces.starts[f];
  if (faces.starts[g + 1] - faces.starts[g] != n) return false;
  if (n == 3) {
    // Triangles, the common case, without a list of their own.
    const auto sorted = [&](uint32_t face) {
      const uint32_t* c = faces.corners.data() + faces.starts[face];
      std::array<uint32_t, 3> t{c[0], c[1], c[2]};
      std::sort(t.begin(), t.end());
      return t;
    };
    return sorted(f) == sorted(g);
  }
  std::vector<uint32_t> a(faces.corners.begin() + static_cast<std::ptrdiff_t>(faces.starts[f]),
                          faces.corners.begin() + static_cast<std::ptrdiff_t>(faces.starts[f + 1]));
  std::vector<uint32_t> b(faces.corners.begin() + static_cast<std::ptrdiff_t>(faces.starts[g]),
                          faces.corners.begin() + static_cast<std::ptrdiff_t>(faces.starts[g + 1]));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// What the table's edges say, found on every thread in one pass: the faces whose corners an
// earlier face on one of their edges has (faces of the same corners share every edge),
// whether some edge of two faces is run the same way by both, and the open edges (their lower
// index and their one side), in order.
struct Survey {
  std::vector<uint32_t> duplicates;
  bool reversed = false;
  std::vector<std::pair<uint32_t, Side>> open;
};

Survey surveyOf(const Faces& faces, const EdgeTable& table) {
  std::vector<Survey> pieces((table.vertexCount() + kPiece - 1) / kPiece);
  forEachPiece(table.vertexCount(), kPiece, [&](size_t piece, size_t begin, size_t end) {
    Survey& s = pieces[piece];
    table.forEachEdge(begin, end, [&](uint32_t lower, const Side* first, const Side* last) {
      if (last - first == 1) s.open.push_back({lower, *first});
      if (last - first == 2 && EdgeTable::downwards(first[0]) == EdgeTable::downwards(first[1])) s.reversed = true;
      for (const Side* a = first; a != last; ++a)
        for (const Side* b = a + 1; b != last; ++b) {
          const uint32_t f = EdgeTable::faceOf(*a), g = EdgeTable::faceOf(*b);
          if (f != g && sameCorners(faces, f, g)) s.duplicates.push_back(std::max(f, g));
        }
    });
  });
  Survey all;
  for (Survey& s : pieces) {
    all.duplicates.insert(all.duplicates.end(), s.duplicates.begin(), s.duplicates.end());
    all.reversed = all.reversed || s.reversed;
    all.open.insert(all.open.end(), s.open.begin(), s.open.end());
  }
  return all;
}

// True when some face was removed.
bool removeUnconnected(Faces& faces, const EdgeTable& table) {
  std::vector<uint8_t> shares(faces.count(), 0);
  table.forEachEdge(0, table.vertexCount(), [&](uint32_t, const Side* first, const Side* last) {
    if (last - first > 1)
      for (const Side* s = first; s != last; ++s) shares[EdgeTable::faceOf(*s)] = 1;
  });
  bool removed = false;
  for (size_t f = 0; f < faces.count(); ++f)
    if (!faces.removed[f] && !shares[f]) faces.removed[f] = kUnconnected, removed = true;
  return removed;
}

// ---- orienting

// Each face's neighbours across the edges of exactly two faces, and whether the two run the
// edge the same way (one of them must turn).
struct Neighbours {
  std::vector<uint32_t> start, face;
  std::vector<uint8_t> same;
};

Neighbours neighboursOf(const EdgeTable& table, size_t faceCount) {
  Neighbours n;
  n.start.assign(faceCount + 1, 0);
  const auto pairs = [&](const auto& visit) {
    table.forEachEdge(0, table.vertexCount(), [&](uint32_t, const Side* first, const Side* last) {
      if (last - first == 2) visit(first[0], first[1]);
    });
  };
  pairs([&](Side a, Side b) { ++n.start[EdgeTable::faceOf(a) + 1], ++n.start[EdgeTable::faceOf(b) + 1]; });
  for (size_t f = 0; f < faceCount; ++f) n.start[f + 1] += n.start[f];
  n.face.resize(n.start[faceCount]);
  n.same.resize(n.start[faceCount]);
  std::vector<uint32_t> next(n.start.begin(), n.start.end() - 1);
  pairs([&](Side a, Side b) {
    const uint32_t fa = EdgeTable::faceOf(a), fb = EdgeTable::faceOf(b);
    const uint8_t same = EdgeTable::downwards(a) == EdgeTable::downwards(b);
    n.face[next[fa]] = fb, n.same[next[fa]++] = same;
    n.face[next[fb]] = fa, n.same[next[fb]++] = same;
  });
  return n;
}

// The faces to turn so that each part runs its shared edges opposite ways: per part, reached
// from its first face, the fewer of the two windings.
std::vector<uint8_t> windingTurns(const Faces& faces, const EdgeTable& table, uint32_t meshNumber, RepairDone& done) {
  const Neighbours n = neighboursOf(table, faces.count());
  std::vector<uint8_t> turn(faces.count(), 0), reached(faces.count(), 0);
  std::vector<uint32_t> part;
  for (uint32_t seed = 0; seed < faces.count(); ++seed) {
    if (faces.removed[seed] || reached[seed]) continue;
    part.assign(1, seed);
    reached[seed] = 1;
    bool twisted = false;
    for (size_t i = 0; i < part.size(); ++i) {
      const uint32_t f = part[i];
      for (uint32_t k = n.start[f]; k < n.start[f + 1]; ++k) {
        const uint32_t g = n.face[k];
        const uint8_t wanted = turn[f] ^ n.same[k];
        if (!reached[g]) {
          reached[g] = 1;
          turn[g] = wanted;
          part.push_back(g);
        } else if (turn[g] != wanted) {
          twisted = true;
        }
      }
    }
    size_t turned = 0;
    for (const uint32_t f : part) turned += turn[f];
    if (twisted) {
      for (const uint32_t f : part) turn[f] = 0;
      done.leftAsItWas.push_back("mesh " + std::to_string(meshNumber + 1) + ": the part of " + faceName(seed) + " (" +
                                 std::to_string(part.size()) + " faces) cannot be wound one way: left as it was");
    } else if (2 * turned > part.size()) {
      for (const uint32_t f : part) turn[f] ^= 1;
    }
  }
  return turn;
}

// ---- filling holes

// An open edge as its face runs it.
struct OpenEdge {
  uint32_t from, to;
};

// Each loop of open edges, its vertices in the order its faces run them; the vertices where
// open edges do not make one loop (more or fewer than one starts or ends there) are named.
std::vector<std::vector<uint32_t>> holeLoops(const Survey& survey, const std::vector<uint8_t>& turned,
                                             size_t vertexCount, uint32_t meshNumber, RepairDone& done) {
  std::vector<OpenEdge> open;
  for (const auto& [lower, side] : survey.open) {
    const uint32_t higher = EdgeTable::higherOf(side);
    const bool down = EdgeTable::downwards(side) != (turned[EdgeTable::faceOf(side)] != 0);
    open.push_back(down ? OpenEdge{higher, lower} : OpenEdge{lower, higher});
  }
  if (open.empty()) return {};
  std::vector<uint32_t> starting(vertexCount, kNone);
  std::vector<uint32_t> starts(vertexCount, 0), ends(vertexCount, 0);
  for (uint32_t e = 0; e < open.size(); ++e) {
    starting[open[e].from] = e;
    ++starts[open[e].from];
    ++ends[open[e].to];
  }
  const auto good = [&](uint32_t v) { return starts[v] == 1 && ends[v] == 1; };
  std::vector<uint32_t> tangled;
  for (const OpenEdge& e : open)
    if (!good(e.from)) tangled.push_back(e.from);
  std::sort(tangled.begin(), tangled.end());
  tangled.erase(std::unique(tangled.begin(), tangled.end()), tangled.end());
  for (const uint32_t v : tangled)
    done.leftAsItWas.push_back("mesh " + std::to_string(meshNumber + 1) + ": the open edges at " + vertexName(v) +
                               " make no single loop (" + std::to_string(starts[v]) + " start there, " +
                               std::to_string(ends[v]) + " end there): its holes are left open");
  std::vector<uint8_t> walked(open.size(), 0);
  std::vector<std::vector<uint32_t>> loops;
  for (uint32_t e = 0; e < open.size(); ++e) {
    if (walked[e]) continue;
    std::vector<uint32_t> loop;
    bool closed = false;
    for (uint32_t at = e; !walked[at];) {
      walked[at] = 1;
      loop.push_back(open[at].from);
      const uint32_t to = open[at].to;
      if (!good(to) || !good(open[at].from)) break;
      at = starting[to];
      if (at == e) {
        closed = true;
        break;
      }
    }
    if (closed && loop.size() >= 3) loops.push_back(std::move(loop));
  }
  return loops;
}

// The triangles that close a hole whose faces run `loop`: each runs the loop's edges the other
// way. Ear clipping in the loop's best-fitting plane, where it projects simply and no diagonal
// is an edge already; else a fan about a new vertex at its centre (`centre` set). Empty where
// neither gives triangles of area.
std::vector<Triangle> closingTriangles(const Mesh& mesh, const EdgeTable& table, const std::vector<uint32_t>& loop,
                                       bool& centre, Vector3& middle) {
  std::vector<int64_t> polygon(loop.rbegin(), loop.rend());  // wound as the faces around it
  const size_t n = polygon.size();
  middle = {0, 0, 0};
  Vector3 normal{0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    const Vector3 p = at(mesh, static_cast<uint32_t>(polygon[i])), q = at(mesh, static_cast<uint32_t>(polygon[(i + 1) % n]));
    middle = {middle.x + p.x / static_cast<double>(n), middle.y + p.y / static_cast<double>(n), middle.z + p.z / static_cast<double>(n)};
    normal = {normal.x + (p.y - q.y) * (p.z + q.z), normal.y + (p.z - q.z) * (p.x + q.x), normal.z + (p.x - q.x) * (p.y + q.y)};
  }
  const double size = std::sqrt(dot(normal, normal));
  const auto hasArea = [&](const Vector3& a, const Vector3& b, const Vector3& c) {
    const Vector3 k = cross(b - a, c - a);
    return dot(k, k) > 0 && std::isfinite(dot(k, k));
  };
  std::vector<Triangle> triangles;
  centre = false;
  if (size > 0 && std::isfinite(size) && n <= kMostEarClipped) {
    // The plane's axes: u across the normal, v = normal × u, so that the loop turns
    // counter-clockwise seen on them.
    const Vector3 w{normal.x / size, normal.y / size, normal.z / size};
    const Vector3 other = std::fabs(w.x) < 0.9 ? Vector3{1, 0, 0} : Vector3{0, 1, 0};
    Vector3 u = cross(other, w);
    const double ul = std::sqrt(dot(u, u));
    u = {u.x / ul, u.y / ul, u.z / ul};
    const Vector3 v = cross(w, u);
    std::vector<PlanePoint> points;
    for (const int64_t c : polygon) {
      const Vector3 d = at(mesh, static_cast<uint32_t>(c)) - middle;
      points.push_back({dot(d, u), dot(d, v)});
    }
    // Simply: no two edges that are not neighbours meet.
    bool simple = true;
    const auto side = [](PlanePoint o, PlanePoint a, PlanePoint b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
    for (size_t i = 0; i < n && simple; ++i)
      for (size_t j = i + 2; j < n && simple; ++j) {
        if (i == 0 && j == n - 1) continue;
        const PlanePoint a = points[i], b = points[(i + 1) % n], c = points[j], d = points[(j + 1) % n];
        const double s1 = side(a, b, c), s2 = side(a, b, d), s3 = side(c, d, a), s4 = side(c, d, b);
        if (s1 * s2 <= 0 && s3 * s4 <= 0) simple = false;
      }
    std::vector<int64_t> corners = polygon;
    if (simple && clipEars(corners, points, triangles)) {
      bool fits = true;
      for (const Triangle& t : triangles) {
        fits = fits && hasArea(at(mesh, uint32_t(t[0])), at(mesh, uint32_t(t[1])), at(mesh, uint32_t(t[2])));
        for (int k = 0; k < 3 && fits; ++k) {
          const auto a = static_cast<uint32_t>(t[k]), b = static_cast<uint32_t>(t[(k + 1) % 3]);
          const auto i = std::find(polygon.begin(), polygon.end(), a) - polygon.begin();
          const bool onLoop = polygon[(static_cast<size_t>(i) + 1) % n] == b || polygon[(static_cast<size_t>(i) + n - 1) % n] == b;
          if (!onLoop && table.joins(a, b)) fits = false;  // a diagonal that is an edge already
        }
      }
      if (fits) return triangles;
    }
  }
  triangles.clear();
  const auto mid = static_cast<int64_t>(mesh.vertices.size());  // the new vertex's index
  for (size_t i = 0; i < n; ++i) {
    if (!hasArea(middle, at(mesh, uint32_t(polygon[i])), at(mesh, uint32_t(polygon[(i + 1) % n])))) return {};
    triangles.push_back({mid, polygon[i], polygon[(i + 1) % n]});
  }
  centre = true;
  return triangles;
}

// Each hole closed, as far as it can be without a crossing: the faces of a hole that cross or
// touch another face are taken out again, and the hole named. The new centres are returned,
// and are on the end of the mesh's vertices (for the volumes) until it is rebuilt; a centre
// left unused is null.
std::vector<PointPtr> fillHoles(Mesh& mesh, Faces& faces, const EdgeTable& edges, const Survey& survey,
                                const std::vector<uint8_t>& turned, uint32_t meshNumber, RepairDone& done) {
  const size_t vertexCount = mesh.vertices.size(), firstAdded = faces.count();
  const std::string meshName = "mesh " + std::to_string(meshNumber + 1) + ": ";
  struct Hole {
    size_t firstFace, endFace;
    std::optional<size_t> centre;  // in `added`
    std::string name;
  };
  std::vector<Hole> holes;
  std::vector<PointPtr> added;
  for (const std::vector<uint32_t>& loop : holeLoops(survey, turned, vertexCount, meshNumber, done)) {
    const std::string name = "the hole of " + std::to_string(loop.size()) + " edges at " + vertexName(loop[0]);
    bool centre = false;
    Vector3 middle{};
    const std::vector<Triangle> triangles = closingTriangles(mesh, edges, loop, centre, middle);
    if (triangles.empty()) {
      done.leftAsItWas.push_back(meshName + name + " has no triangles of area to close it: left open");
      continue;
    }
    // A centre takes the next index past the vertices and those added before it.
    const auto centreIndex = static_cast<uint32_t>(vertexCount + added.size());
    Hole hole{faces.count(), 0, std::nullopt, name};
    for (const Triangle& t : triangles)
      faces.add({centre ? centreIndex : static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1]), static_cast<uint32_t>(t[2])});
    hole.endFace = faces.count();
    if (centre) {
      hole.centre = added.size();
      added.push_back(newPoint(middle.x, middle.y, middle.z));
      mesh.vertices.push_back(added.back());
    }
    holes.push_back(std::move(hole));
  }
  if (holes.empty()) return added;
  // The faces kept and added, in a mesh of their own for the test.
  Mesh filled;
  filled.vertices = mesh.vertices;
  std::vector<uint32_t> numberOf(faces.count(), kNone);
  for (size_t f = 0; f < faces.count(); ++f) {
    if (faces.removed[f]) continue;
    numberOf[f] = static_cast<uint32_t>(filled.faces.size());
    filled.faces.emplace_back(faces[f].begin(), faces[f].end());
  }
  const std::vector<uint32_t> crossing = newFacesCrossing(filled, numberOf[firstAdded]);
  for (const Hole& hole : holes) {
    const bool crosses = std::any_of(crossing.begin(), crossing.end(), [&](uint32_t f) {
      return f >= numberOf[hole.firstFace] && f < numberOf[hole.firstFace] + (hole.endFace - hole.firstFace);
    });
    if (!crosses) {
      ++done.holesFilled;
      done.facesAdded += hole.endFace - hole.firstFace;
      done.verticesAdded += hole.centre.has_value();
      continue;
    }
    for (size_t f = hole.firstFace; f < hole.endFace; ++f) faces.removed[f] = kUnfilled;
    if (hole.centre) added[*hole.centre] = nullptr;
    done.leftAsItWas.push_back(meshName + hole.name + " would be closed by faces that cross others: left open");
  }
  return added;
}

// ---- turning closed parts outwards

// How many times the closed faces `faces` (their triangles) wind about `p`: ±1 inside, 0
// outside, by the solid angle each triangle takes as seen from p.
double windingAbout(const Mesh& mesh, const Faces& faces, const std::vector<uint32_t>& part, const Vector3& p) {
  double angles = 0;
  std::vector<Triangle> scratch;
  for (const uint32_t f : part) {
    auto add = [&](int64_t ia, int64_t ib, int64_t ic) {
      const Vector3 a = at(mesh, uint32_t(ia)) - p, b = at(mesh, uint32_t(ib)) - p, c = at(mesh, uint32_t(ic)) - p;
      const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
      angles += 2 * std::atan2(dot(a, cross(b, c)), la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la);
    };
    forEachTriangleOf(mesh, faces[f], scratch, add);
  }
  return angles / (4 * M_PI);
}

// For each closed part (by its root), whether it is the wall of a hollow: inside an odd number
// of the other closed parts, so that its faces face into the part around it (a vertex of it
// tested against the parts whose bounds hold its bounds).
std::vector<uint8_t> wallsOfHollows(const Mesh& mesh, const Faces& faces, const std::vector<uint32_t, FillInPlaceAllocator<uint32_t>>& root,
                                    const std::vector<uint8_t>& partOpen) {
  std::vector<uint8_t> inwards(faces.count(), 0);
  struct Part {
    uint32_t root;
    std::vector<uint32_t> faces;
    Vector3 low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
  };
  std::vector<Part> parts;
  std::vector<uint32_t> placeOf(faces.count(), kNone);
  for (uint32_t f = 0; f < faces.count(); ++f) {
    if (faces.removed[f] || partOpen[root[f]]) continue;
    if (placeOf[root[f]] == kNone) placeOf[root[f]] = static_cast<uint32_t>(parts.size()), parts.push_back({root[f], {}});
    Part& part = parts[placeOf[root[f]]];
    part.faces.push_back(f);
    for (const int64_t c : faces[f]) {
      const Vector3 v = at(mesh, static_cast<uint32_t>(c));
      part.low = {std::min(part.low.x, v.x), std::min(part.low.y, v.y), std::min(part.low.z, v.z)};
      part.high = {std::max(part.high.x, v.x), std::max(part.high.y, v.y), std::max(part.high.z, v.z)};
    }
  }
  if (parts.size() < 2) return inwards;
  const auto holds = [](const Part& outer, const Part& inner) {
    return outer.low.x <= inner.low.x && outer.low.y <= inner.low.y && outer.low.z <= inner.low.z &&
           outer.high.x >= inner.high.x && outer.high.y >= inner.high.y && outer.high.z >= inner.high.z;
  };
  for (const Part& inner : parts) {
    const Vector3 p = at(mesh, faces.corners[faces.starts[inner.faces[0]]]);
    int around = 0;
    for (const Part& outer : parts)
      if (&outer != &inner && holds(outer, inner) && std::fabs(windingAbout(mesh, faces, outer.faces, p)) > 0.5) ++around;
    inwards[inner.root] = around % 2;
  }
  return inwards;
}

// The faces of each part, joined through edges of exactly two faces (`table`, of the faces as
// they are wound now), turned where the part is closed (each edge of its faces joins exactly
// two, run opposite ways) and its volume is negative, or, for the wall of a hollow, positive.
void turnClosedPartsOutwards(const Mesh& mesh, Faces& faces, const EdgeTable& table, std::vector<uint8_t>& turned) {
  SharedRoots parts(faces.count());
  std::vector<std::atomic<uint8_t>> open(faces.count());
  forEachPiece(table.vertexCount(), kPiece, [&](size_t, size_t begin, size_t end) {
    table.forEachEdge(begin, end, [&](uint32_t, const Side* first, const Side* last) {
      const bool sound = last - first == 2 && EdgeTable::downwards(first[0]) != EdgeTable::downwards(first[1]);
      if (sound) parts.join(EdgeTable::faceOf(first[0]), EdgeTable::faceOf(first[1]));
      else
        for (const Side* s = first; s != last; ++s) open[EdgeTable::faceOf(*s)].store(1, std::memory_order_relaxed);
    });
  });
  std::vector<uint32_t, FillInPlaceAllocator<uint32_t>> root(faces.count());
  forEachPiece(faces.count(), kPiece, [&](size_t, size_t begin, size_t end) {
    for (size_t f = begin; f < end; ++f) root[f] = parts.root(static_cast<uint32_t>(f));
  });
  // About a vertex of the mesh, so that coordinates far from zero lose no more digits than they
  // must: only each part's sign counts.
  Point origin;
  if (!mesh.vertices.empty()) origin = *mesh.vertices[0];
  if (!std::isfinite(origin.x) || !std::isfinite(origin.y) || !std::isfinite(origin.z)) origin = Point();
  // Six times each face's volume about the origin, then each part's as their sum in order.
  std::vector<double, FillInPlaceAllocator<double>> faceVolume(faces.count());
  forEachPiece(faces.count(), kPiece, [&](size_t, size_t begin, size_t end) {
    std::vector<Triangle> scratch;
    for (size_t f = begin; f < end; ++f) {
      faceVolume[f] = 0;
      if (faces.removed[f]) continue;
      auto add = [&](int64_t a, int64_t b, int64_t c) {
        const Point p = *mesh.vertices[a] - origin, q = *mesh.vertices[b] - origin, r = *mesh.vertices[c] - origin;
        faceVolume[f] += dot({p.x, p.y, p.z}, cross({q.x, q.y, q.z}, {r.x, r.y, r.z}));
      };
      forEachTriangleOf(mesh, faces[f], scratch, add);
    }
  });
  std::vector<double> volume(faces.count(), 0);
  std::vector<uint8_t> partOpen(faces.count(), 0);
  for (uint32_t f = 0; f < faces.count(); ++f) {
    if (faces.removed[f]) continue;
    partOpen[root[f]] |= open[f].load(std::memory_order_relaxed);
    volume[root[f]] += faceVolume[f];
  }
  size_t closedParts = 0;
  for (uint32_t f = 0; f < faces.count(); ++f) closedParts += !faces.removed[f] && root[f] == f && !partOpen[f];
  // Only a part among others can be the wall of a hollow.
  const std::vector<uint8_t> inwards =
      closedParts > 1 ? wallsOfHollows(mesh, faces, root, partOpen) : std::vector<uint8_t>(faces.count(), 0);
  for (uint32_t f = 0; f < faces.count(); ++f) {
    const uint32_t part = root[f];
    if (faces.removed[f] || partOpen[part] || !(volume[part] < 0 || volume[part] > 0)) continue;
    if ((volume[part] < 0) == (inwards[part] != 0)) continue;
    faces.turn(f);
    turned[f] ^= 1;
  }
}

// ---- the whole

// The mesh rebuilt from the faces kept and added, and from the vertices that stayed themselves
// and were added, in order.
void rebuild(Mesh& mesh, const Faces& faces, const std::vector<uint32_t>& to, std::vector<PointPtr> added) {
  const size_t n = to.size();
  std::vector<uint32_t> place(n + added.size());
  decltype(mesh.vertices) vertices;
  vertices.reserve(n + added.size());
  for (uint32_t v = 0; v < n; ++v) {
    if (to[v] != v) continue;
    place[v] = static_cast<uint32_t>(vertices.size());
    vertices.push_back(mesh.vertices[v]);
  }
  for (size_t a = 0; a < added.size(); ++a) {
    if (!added[a]) continue;  // the centre of a hole left open
    place[n + a] = static_cast<uint32_t>(vertices.size());
    vertices.push_back(std::move(added[a]));
  }
  FaceList list;
  list.reserve(faces.corners.size());
  std::vector<uint32_t> face;
  for (size_t f = 0; f < faces.count(); ++f) {
    if (faces.removed[f]) continue;
    face.clear();
    for (const int64_t c : faces[f]) face.push_back(place[static_cast<size_t>(c)]);
    list.emplace_back(face.begin(), face.end());
  }
  mesh.vertices = std::move(vertices);
  mesh.faces = std::move(list);
  mesh.verticesChanged();
}

void repairMesh(Mesh& mesh, const RepairChoices& choices, uint32_t meshNumber, RepairDone& done) {
  checkMeshForTheWork(mesh);
  const size_t vertexCount = mesh.vertices.size();
  Faces faces;
  copyFaces(mesh, faces);
  const size_t originalFaces = faces.count();

  std::vector<uint32_t> to(vertexCount);
  std::iota(to.begin(), to.end(), uint32_t{0});
  if (choices.mergeNearby) {
    to = nearbyGroups(mesh, *choices.mergeNearby);
    for (uint32_t v = 0; v < vertexCount; ++v) done.verticesMerged += to[v] != v;
    for (uint32_t& c : faces.corners) c = to[c];
  }
  removeDegenerate(mesh, faces);
  // The table, and what it says, made again only where faces went.
  std::optional<EdgeTable> edges(faces.edges(vertexCount));
  Survey survey = surveyOf(faces, *edges);
  bool again = !survey.duplicates.empty();
  for (const uint32_t f : survey.duplicates) faces.removed[f] = kDuplicate;
  if (choices.removeUnconnected) again = removeUnconnected(faces, *edges) || again;
  if (again) {
    edges.emplace(faces.edges(vertexCount));
    survey = surveyOf(faces, *edges);
  }
  std::vector<uint8_t> turned(faces.count(), 0);
  std::vector<PointPtr> added;
  if (choices.orient || choices.fillHoles) {
    if (choices.orient && survey.reversed) turned = windingTurns(faces, *edges, meshNumber, done);
    if (choices.fillHoles) added = fillHoles(mesh, faces, *edges, survey, turned, meshNumber, done);
    bool turnedAny = false;
    for (size_t f = 0; f < originalFaces; ++f)
      if (turned[f]) faces.turn(f), turnedAny = true;
    turned.resize(faces.count(), 0);
    if (choices.orient) {
      // The table is that of the faces as they are wound now: made again where they changed.
      if (turnedAny || faces.count() > originalFaces) edges.emplace(faces.edges(mesh.vertices.size()));
      turnClosedPartsOutwards(mesh, faces, *edges, turned);
    }
    mesh.vertices.resize(vertexCount);
  }
  bool changed = faces.count() > originalFaces || !added.empty();
  for (size_t f = 0; f < originalFaces; ++f) {
    changed = changed || faces.removed[f] || turned[f];
    done.degenerateFaces += faces.removed[f] == kDegenerate;
    done.duplicateFaces += faces.removed[f] == kDuplicate;
    done.unconnectedFaces += faces.removed[f] == kUnconnected;
    done.facesTurned += !faces.removed[f] && turned[f];
  }
  for (uint32_t v = 0; v < vertexCount; ++v) changed = changed || to[v] != v;
  if (changed) rebuild(mesh, faces, to, std::move(added));
}

}  // namespace

RepairDone repairScene(Shape& scene, const RepairChoices& choices) {
  RepairDone done;
  const auto meshes = meshesOf(scene);
  for (uint32_t m = 0; m < meshes.size(); ++m) repairMesh(*meshes[m], choices, m, done);
  return done;
}

}  // namespace ruruziv
