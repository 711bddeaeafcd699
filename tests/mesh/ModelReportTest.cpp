// The model report on small meshes whose figures are known by hand.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <limits>

#include "mesh/ModelReport.h"
#include "files/Errors.h"

#include "MeshOf.h"

using namespace ruruziv;

namespace {

ModelReport reportOfMeshes(std::vector<ShapePtr> meshes) { return reportOf(*newGroup(std::move(meshes))); }

// The unit tetrahedron, its faces wound outwards: volume 1/6.
const std::vector<Xyz> kTetrahedron = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const std::vector<Face> kTetrahedronFaces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

// A box from `low` to `high` as 8 corners and 6 quads wound outwards.
MeshPtr box(Xyz low, Xyz high) {
  std::vector<Xyz> corners;
  for (int i = 0; i < 8; ++i) corners.push_back({i & 1 ? high[0] : low[0], i & 2 ? high[1] : low[1], i & 4 ? high[2] : low[2]});
  return meshOf(corners, {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}});
}

TEST(ModelReport, ClosedSolids) {
  const struct {
    const char* name;
    MeshPtr mesh;
    double area, volume;
    uint64_t edges;
  } cases[] = {
      {"tetrahedron", meshOf(kTetrahedron, kTetrahedronFaces), 1.5 + std::sqrt(3.0) / 2, 1.0 / 6, 6},
      {"box of quads", box({0, 0, 0}, {1, 2, 3}), 22, 6, 12},
      // About its own middle, a box far from zero keeps every digit of its volume.
      {"far box", box({1e8, -1e8, 1e8}, {1e8 + 1, -1e8 + 2, 1e8 + 3}), 22, 6, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelReport r = reportOfMeshes({c.mesh});
    EXPECT_NEAR(r.area, c.area, 1e-12);
    ASSERT_TRUE(r.volume);
    EXPECT_NEAR(*r.volume, c.volume, 1e-12);
    EXPECT_TRUE(r.closed());
    EXPECT_EQ(r.edges, c.edges);
    EXPECT_EQ(r.openEdges, 0u);
    EXPECT_EQ(r.nonManifoldEdges, 0u);
    EXPECT_EQ(r.reversedEdges, 0u);
    EXPECT_EQ(r.degenerateFaces, 0u);
    EXPECT_EQ(r.parts, 1u);
  }
  const ModelReport size = reportOfMeshes({box({-1, 2, 3}, {1, 5, 7})});
  EXPECT_EQ(size.size, (std::array<double, 3>{2, 3, 4}));
}

// Wound inwards, the volume is negative; one face against the others leaves no volume.
TEST(ModelReport, WindingDecidesTheVolume) {
  std::vector<Face> inwards;
  for (const Face& f : kTetrahedronFaces) inwards.push_back({f[0], f[2], f[1]});
  const ModelReport in = reportOfMeshes({meshOf(kTetrahedron, inwards)});
  ASSERT_TRUE(in.volume);
  EXPECT_NEAR(*in.volume, -1.0 / 6, 1e-15);

  std::vector<Face> oneFlipped = kTetrahedronFaces;
  oneFlipped[3] = {1, 3, 2};
  const ModelReport flipped = reportOfMeshes({meshOf(kTetrahedron, oneFlipped)});
  EXPECT_TRUE(flipped.closed());
  EXPECT_EQ(flipped.reversedEdges, 3u);
  EXPECT_FALSE(flipped.volume);
}

TEST(ModelReport, OpenAndNonManifoldEdges) {
  // Three faces of the tetrahedron: the missing one's three sides are open.
  const ModelReport open = reportOfMeshes({meshOf(kTetrahedron, {kTetrahedronFaces.begin(), kTetrahedronFaces.end() - 1})});
  EXPECT_EQ(open.edges, 6u);
  EXPECT_EQ(open.openEdges, 3u);
  EXPECT_FALSE(open.closed());
  EXPECT_FALSE(open.volume);

  // Three fins on the edge 0-1: one non-manifold edge, and each fin's other two sides open.
  const ModelReport fins = reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, -1, 0}}, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}})});
  EXPECT_EQ(fins.nonManifoldEdges, 1u);
  EXPECT_EQ(fins.openEdges, 6u);
  EXPECT_FALSE(fins.volume);

  // Edges go by index: two meshes that each hold one triangle of the same corners are two
  // open triangles, not one closed pair.
  const MeshPtr a = meshOf(kTetrahedron, {{0, 1, 2}}), b = meshOf(kTetrahedron, {{0, 2, 1}});
  const ModelReport two = reportOfMeshes({a, b});
  EXPECT_EQ(two.openEdges, 6u);
  EXPECT_EQ(two.parts, 2u);
  EXPECT_EQ(reportOfMeshes({meshOf(kTetrahedron, {{0, 1, 2}, {0, 2, 1}})}).openEdges, 0u);
}

TEST(ModelReport, DegenerateFaces) {
  const std::vector<Xyz> points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 1e-200, 0}};
  const struct {
    const char* name;
    Face face;
    bool degenerate;
  } cases[] = {
      {"a triangle", {0, 1, 3}, false},
      {"a corner twice", {0, 1, 0}, true},
      {"a quad with a corner twice", {0, 1, 3, 1}, true},
      {"collinear corners", {0, 1, 2}, true},
      {"two corners", {0, 1}, true},
      {"one corner", {3}, true},
      {"a thin triangle has an area", {0, 1, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportOfMeshes({meshOf(points, {c.face})}).degenerateFaces, c.degenerate ? 1u : 0u);
  }
}

// Polygons are measured as the writers triangulate them: a concave quad's fan from its first
// corner would cover 8, its ear clipping covers its true area of 4.
TEST(ModelReport, PolygonAreaIsThatOfTheWrittenTriangles) {
  const ModelReport r = reportOfMeshes({meshOf({{0, 0, 0}, {2, 1, 0}, {4, 0, 0}, {2, 3, 0}}, {{0, 1, 2, 3}})});
  EXPECT_DOUBLE_EQ(r.area, 4);
  EXPECT_EQ(r.edges, 4u);
  EXPECT_EQ(r.openEdges, 4u);
}

TEST(ModelReport, PartsAreJoinedBySharedVertices) {
  std::vector<Xyz> twoApart = kTetrahedron;
  for (const Xyz& p : kTetrahedron) twoApart.push_back({p[0] + 5, p[1], p[2]});
  std::vector<Face> faces = kTetrahedronFaces;
  for (const Face& f : kTetrahedronFaces) faces.push_back({f[0] + 4, f[1] + 4, f[2] + 4});
  EXPECT_EQ(reportOfMeshes({meshOf(twoApart, faces)}).parts, 2u);

  // Touching at one shared vertex: one part. At a vertex of the same place but another index:
  // two, as the reader shared none.
  EXPECT_EQ(reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, {{0, 1, 2}, {0, 3, 4}})}).parts, 1u);
  EXPECT_EQ(reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {-1, 0, 0}, {0, -1, 0}}, {{0, 1, 2}, {3, 4, 5}})}).parts, 2u);
  // A vertex of no face is no part; a line is one.
  EXPECT_EQ(reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9}}, {{0, 1, 2}})}).parts, 1u);
  EXPECT_EQ(reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9}}, {{0, 1, 2}, {3, 0}})}).parts, 1u);
  // Joined through a chain of faces in any order.
  EXPECT_EQ(reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 1, 0}},
                                   {{4, 5, 3}, {0, 1, 5}, {2, 3, 1}})}).parts, 1u);
}

TEST(ModelReport, EmptyAndNotFinite) {
  const ModelReport empty = reportOfMeshes({newMesh("")});
  EXPECT_FALSE(empty.size);
  EXPECT_EQ(empty.area, 0);
  EXPECT_FALSE(empty.closed());
  EXPECT_FALSE(empty.volume);
  EXPECT_EQ(empty.parts, 0u);

  const ModelReport nan = reportOfMeshes({meshOf({{0, 0, 0}, {1, 0, 0}, {std::nan(""), 1, 0}}, {{0, 1, 2}})});
  EXPECT_TRUE(std::isnan(nan.area));
  EXPECT_EQ(nan.degenerateFaces, 0u);  // no area known to be zero

  EXPECT_THROW(reportOfMeshes({meshOf(kTetrahedron, {{0, 1, 7}})}), FormatError);
}

// A mesh large enough to be walked in pieces on several threads gives the one-thread figures
// to the bit.
TEST(ModelReport, ThreadsChangeNoFigure) {
  // A torus of n × n quads, split into triangles: closed, one part.
  const int n = 200;
  std::vector<Xyz> points;
  std::vector<Face> faces;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double a = 2 * M_PI * i / n, b = 2 * M_PI * j / n;
      points.push_back({(3 + std::cos(b)) * std::cos(a), (3 + std::cos(b)) * std::sin(a), std::sin(b)});
      const auto at = [&](int di, int dj) { return int64_t{(i + di) % n * n + (j + dj) % n}; };
      faces.push_back({at(0, 0), at(1, 0), at(1, 1)});
      faces.push_back({at(0, 0), at(1, 1), at(0, 1)});
    }
  const MeshPtr torus = meshOf(points, faces);
  ModelReport one;
  tbb::task_arena(1).execute([&] { one = reportOfMeshes({torus}); });
  ModelReport many;
  tbb::task_arena(8).execute([&] { many = reportOfMeshes({torus}); });
  EXPECT_EQ(one.area, many.area);
  ASSERT_TRUE(one.volume && many.volume);
  EXPECT_EQ(*one.volume, *many.volume);
  EXPECT_NEAR(std::fabs(*one.volume), 2 * M_PI * M_PI * 3, 0.01 * 2 * M_PI * M_PI * 3);
  EXPECT_EQ(many.edges, 3u * n * n);
  EXPECT_EQ(many.parts, 1u);
  EXPECT_EQ(many.openEdges, 0u);
}

}  // namespace
