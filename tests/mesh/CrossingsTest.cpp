// Crossing faces: the exact predicates against integer arithmetic, the pair test on crafted
// pairs, and the grid search against a test of every pair, on one thread and on several.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <random>

#include "base/Threads.h"
#include "mesh/Crossings.h"
#include "mesh/Predicates.h"

#include "MeshOf.h"

using namespace ruruziv;

namespace {

__extension__ typedef __int128 Int128;

int sign128(Int128 v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Points on a plane or line far from zero, moved by a unit or none: the plain double
// determinant rounds such products, the exact one must not.
TEST(Predicates, AgreeWithIntegerArithmetic) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int64_t> big(-(int64_t{1} << 30), int64_t{1} << 30), nudge(-1, 1), small(-3, 3);
  for (int trial = 0; trial < 20000; ++trial) {
    const int64_t o[3] = {big(random), big(random), big(random)};
    int64_t u[3], v[3];
    for (int k = 0; k < 3; ++k) u[k] = small(random) * (int64_t{1} << 20), v[k] = small(random) * (int64_t{1} << 20);
    int64_t p[4][3];
    for (int i = 0; i < 4; ++i) {
      const int64_t s = small(random), t = small(random);
      for (int k = 0; k < 3; ++k) p[i][k] = o[k] + s * u[k] + t * v[k] + nudge(random) * (trial % 3 == 0);
    }
    double d[4][3];
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) d[i][k] = static_cast<double>(p[i][k]);
    Int128 m[3][3];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) m[i][k] = p[i][k] - p[3][k];
    const Int128 det3 = m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]) +
                          m[1][2] * (m[2][0] * m[0][1] - m[0][0] * m[2][1]) +
                          m[2][2] * (m[0][0] * m[1][1] - m[1][0] * m[0][1]);
    ASSERT_EQ(orient3d(d[0], d[1], d[2], d[3]), sign128(det3)) << trial;
    const Int128 det2 = Int128(p[0][0] - p[2][0]) * (p[1][1] - p[2][1]) - Int128(p[0][1] - p[2][1]) * (p[1][0] - p[2][0]);
    ASSERT_EQ(orient2d(d[0], d[1], d[2]), sign128(det2)) << trial;
  }
  // Far from one, in either direction: the scale changes no sign.
  const double a[3] = {1e-300, 0, 0}, b[3] = {0, 1e-300, 0}, c[3] = {0, 0, 1e-300}, below[3] = {0, 0, 0};
  EXPECT_EQ(orient3d(a, b, c, below), 1);
  const double A[3] = {1e300, 0, 0}, B[3] = {0, 1e300, 0}, C[3] = {0, 0, 1e300}, on[3] = {1e300 / 3, 1e300 / 3, 1e300 / 3};
  EXPECT_EQ(orient3d(A, B, C, below), 1);
  EXPECT_NE(orient3d(A, B, C, on), 2);  // any sign, no failure
}

struct PairCase {
  const char* name;
  std::vector<Xyz> points;
  std::array<uint32_t, 3> t, u;
  bool cross;
};

TEST(Crossings, PairsOfTriangles) {
  const Xyz o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0};
  const PairCase cases[] = {
      {"apart in parallel planes", {o, x, y, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {0, 1, 2}, {3, 4, 5}, false},
      {"one through the other", {o, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 1}, {1, -1, 0.5}}, {0, 1, 2}, {3, 4, 5}, true},
      {"a corner on the other's inside", {o, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 1}, {1, 1, 1}}, {0, 1, 2}, {3, 4, 5}, true},
      {"a corner just off the other", {o, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 1e-300}, {0.5, 0.5, 1}, {1, 1, 1}}, {0, 1, 2}, {3, 4, 5}, false},
      {"edges touching in a point", {o, {2, 0, 0}, {0, 2, 0}, {1, 1, 0}, {2, 2, 1}, {2, 2, -1}}, {0, 1, 2}, {3, 4, 5}, true},
      {"edge along edge, other planes", {o, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}, {3, 0, 0}, {1, 0, 1}}, {0, 1, 2}, {3, 4, 5}, true},
      {"one plane, apart", {o, x, y, {2, 2, 0}, {3, 2, 0}, {2, 3, 0}}, {0, 1, 2}, {3, 4, 5}, false},
      {"one plane, overlapping", {o, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0}, {3, 0.5, 0}, {0.5, 3, 0}}, {0, 1, 2}, {3, 4, 5}, true},
      {"one plane, one inside the other", {o, {4, 0, 0}, {0, 4, 0}, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}}, {0, 1, 2}, {3, 4, 5}, true},
      {"a shared corner only", {o, x, y, {0, 0, 1}, {-1, 0, 1}}, {0, 1, 2}, {0, 3, 4}, false},
      {"a shared corner, one plane, apart", {o, x, y, {-1, 0, 0}, {0, -1, 0}}, {0, 1, 2}, {0, 3, 4}, false},
      {"a shared corner and a crossing", {o, {2, 0, 0}, {0, 2, 0}, {1, 1, -1}, {1, 1, 1}}, {0, 1, 2}, {0, 3, 4}, true},
      {"a shared corner, one plane, overlapping", {o, {2, 0, 0}, {0, 2, 0}, {1, 0.5, 0}, {0.5, 1, 0}}, {0, 1, 2}, {0, 3, 4}, true},
      {"a shared edge, a fold", {o, x, y, {0, 0, 1}}, {0, 1, 2}, {1, 0, 3}, false},
      {"a shared edge, flat", {o, x, y, {1, -1, 0}}, {0, 1, 2}, {1, 0, 3}, false},
      {"a shared edge, folded onto itself", {o, x, y, {0.5, 0.5, 0}}, {0, 1, 2}, {1, 0, 3}, true},
      {"the same corners", {o, x, y}, {0, 1, 2}, {2, 1, 0}, true},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> xyz;
    for (const Xyz& p : c.points) xyz.insert(xyz.end(), p.begin(), p.end());
    const uint32_t t[3] = {c.t[0], c.t[1], c.t[2]}, u[3] = {c.u[0], c.u[1], c.u[2]};
    EXPECT_EQ(trianglesCross(xyz.data(), t, u), c.cross);
    EXPECT_EQ(trianglesCross(xyz.data(), u, t), c.cross);
  }
}

// A box from `low` to `high` as 8 corners (after `first` others) and 6 quads wound outwards.
void addBox(std::vector<Xyz>& points, std::vector<Face>& faces, Xyz low, Xyz high) {
  const auto first = static_cast<int64_t>(points.size());
  for (int i = 0; i < 8; ++i) points.push_back({i & 1 ? high[0] : low[0], i & 2 ? high[1] : low[1], i & 4 ? high[2] : low[2]});
  for (const Face& f : std::vector<Face>{{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}}) {
    Face moved;
    for (const int64_t c : f) moved.push_back(c + first);
    faces.push_back(moved);
  }
}

// A torus of n × n quads split into triangles, closed and clean, lying in z = 0 at `dz` = 0.
void addTorus(std::vector<Xyz>& points, std::vector<Face>& faces, int n, double r, Xyz at) {
  const auto first = static_cast<int64_t>(points.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double a = 2 * M_PI * i / n, b = 2 * M_PI * j / n;
      points.push_back({at[0] + (r + std::cos(b)) * std::cos(a), at[1] + (r + std::cos(b)) * std::sin(a), at[2] + std::sin(b)});
      const auto v = [&](int di, int dj) { return first + (i + di) % n * n + (j + dj) % n; };
      faces.push_back({v(0, 0), v(1, 0), v(1, 1)});
      faces.push_back({v(0, 0), v(1, 1), v(0, 1)});
    }
}

// Every pair of faces tested, as the reference for the grid.
uint64_t everyPair(const Mesh& mesh) {
  const double* xyz = mesh.coordinates();
  uint64_t count = 0;
  for (size_t f = 0; f < mesh.faces.size(); ++f)
    for (size_t g = f + 1; g < mesh.faces.size(); ++g) {
      const Face a = mesh.faces[f], b = mesh.faces[g];
      bool cross = false;
      // Fans of quads and triangles: the faces here are convex.
      for (size_t i = 1; i + 1 < a.size() && !cross; ++i)
        for (size_t j = 1; j + 1 < b.size() && !cross; ++j) {
          const uint32_t t[3] = {uint32_t(a[0]), uint32_t(a[i]), uint32_t(a[i + 1])};
          const uint32_t u[3] = {uint32_t(b[0]), uint32_t(b[j]), uint32_t(b[j + 1])};
          cross = trianglesCross(xyz, t, u);
        }
      count += cross;
    }
  return count;
}

// On one thread and on several, each form of the search, against the known count and the
// test of every pair.
void expectCount(const MeshPtr& mesh, uint64_t expected, bool checkEveryPair = true) {
  if (checkEveryPair) {
    EXPECT_EQ(everyPair(*mesh), expected);
  }
  const GroupPtr scene = newGroup({mesh});
  std::vector<FacePair> first;
  for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel})
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + (strategy == Strategy::Parallel ? " threads, parallel" : " threads, one-thread form"));
      const ChosenStrategy chosen(strategy);
      Crossings c;
      tbb::task_arena(threads).execute([&] { c = crossingsOf(*scene, 100); });
      EXPECT_EQ(c.pairs, expected);
      if (first.empty()) first = c.named;
      EXPECT_EQ(c.named, first);
      EXPECT_TRUE(std::is_sorted(c.named.begin(), c.named.end()));
    }
}

TEST(Crossings, CraftedModels) {
  {
    SCOPED_TRACE("two boxes through each other: each upper face of one crosses two lower faces of the other");
    std::vector<Xyz> points;
    std::vector<Face> faces;
    addBox(points, faces, {0, 0, 0}, {2, 2, 2});
    addBox(points, faces, {1, 1, 1}, {3, 3, 3});
    expectCount(meshOf(points, faces), 6);
  }
  {
    SCOPED_TRACE("a sheet folded flat onto itself along a shared edge, and a face that its fold reaches");
    expectCount(meshOf({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, 0}, {3, 3, 1}}, {{0, 1, 2}, {1, 0, 3}, {1, 4, 2}}), 2);
  }
  {
    SCOPED_TRACE("a tetrahedron whose apex touches another's base: its three faces there");
    expectCount(meshOf({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, -4}, {1, 1, 0}, {2, 1, 2}, {1, 2, 2}, {2, 2, 2}},
                       {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}, {4, 5, 6}, {4, 6, 7}, {4, 7, 5}, {5, 7, 6}}),
                3);
  }
  {
    SCOPED_TRACE("a face twice");
    expectCount(meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 1}}), 1);
  }
  {
    SCOPED_TRACE("faces of no area and corners that are not finite are passed over");
    expectCount(meshOf({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {NAN, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1, 4}, {3, 1, 4}, {0, 0, 4}}), 0, false);
  }
}

// Large enough for cells in pieces on every thread: a clean torus has none; two tori through
// each other (one turned about x) have the same count on every form, that of every pair.
TEST(Crossings, InParallelAsOnOneThread) {
  std::vector<Xyz> points;
  std::vector<Face> faces;
  addTorus(points, faces, 160, 3, {0, 0, 0});
  expectCount(meshOf(points, faces), 0, false);
  std::vector<Xyz> two;
  std::vector<Face> twoFaces;
  addTorus(two, twoFaces, 40, 3, {0, 0, 0});
  const size_t half = two.size();
  addTorus(two, twoFaces, 40, 1.5, {3, 0, 0});
  for (size_t i = half; i < two.size(); ++i) std::swap(two[i][1], two[i][2]);  // stood up through the first
  const MeshPtr crossing = meshOf(two, twoFaces);
  const uint64_t reference = everyPair(*crossing);
  EXPECT_GT(reference, 50u);
  expectCount(crossing, reference, false);
}

}  // namespace
