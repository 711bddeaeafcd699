// Each step of the repair on small meshes whose damage is known, and what the mended mesh must
// never have: open, non-manifold or reversed edges it did not have, degenerate faces, crossings.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <cmath>

#include "base/Threads.h"
#include "mesh/Crossings.h"
#include "mesh/ModelReport.h"
#include "mesh/Repair.h"

#include "MeshOf.h"

using namespace ruruziv;

namespace {

const std::vector<Xyz> kTetrahedron = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const std::vector<Face> kTetrahedronFaces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

// A box of quads wound outwards, from 0 to `size`.
std::vector<Xyz> boxCorners(double size = 1) {
  std::vector<Xyz> corners;
  for (int i = 0; i < 8; ++i) corners.push_back({i & 1 ? size : 0, i & 2 ? size : 0, i & 4 ? size : 0});
  return corners;
}
const std::vector<Face> kBoxFaces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};

// A closed cylinder of `n` sides about z, its ends fans about a centre, wound outwards.
MeshPtr cylinder(int n) {
  std::vector<Xyz> points = {{0, 0, 0}, {0, 0, 1}};
  std::vector<Face> faces;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    points.push_back({std::cos(a), std::sin(a), 0});
    points.push_back({std::cos(a), std::sin(a), 1});
  }
  for (int i = 0; i < n; ++i) {
    const int64_t b0 = 2 + 2 * i, t0 = b0 + 1, b1 = 2 + 2 * ((i + 1) % n), t1 = b1 + 1;
    faces.push_back({b0, b1, t1});
    faces.push_back({b0, t1, t0});
    faces.push_back({0, b1, b0});
    faces.push_back({1, t0, t1});
  }
  return meshOf(points, faces);
}

struct Mended {
  RepairDone done;
  ModelReport report;
  uint64_t crossings;
};

Mended mend(const MeshPtr& mesh, const RepairChoices& choices = {}) {
  const GroupPtr scene = newGroup({mesh});
  Mended m;
  m.done = repairScene(*scene, choices);
  m.report = reportOf(*scene);
  m.crossings = crossingsOf(*scene).pairs;
  return m;
}

// Closed, wound one way and outwards, of no degenerate face or crossing.
void expectSound(const Mended& m, double volume) {
  EXPECT_EQ(m.report.openEdges, 0u);
  EXPECT_EQ(m.report.nonManifoldEdges, 0u);
  EXPECT_EQ(m.report.reversedEdges, 0u);
  EXPECT_EQ(m.report.degenerateFaces, 0u);
  EXPECT_EQ(m.crossings, 0u);
  ASSERT_TRUE(m.report.volume);
  EXPECT_NEAR(*m.report.volume, volume, 1e-12);
}

TEST(Repair, SoundMeshesStayAsTheyAre) {
  const MeshPtr box = meshOf(boxCorners(), kBoxFaces);
  const Mended m = mend(box);
  EXPECT_TRUE(m.done.changedNothing());
  EXPECT_TRUE(m.done.leftAsItWas.empty());
  EXPECT_EQ(box->faces, kBoxFaces);  // polygons stay polygons
  expectSound(m, 1);
}

TEST(Repair, RemovesDegenerateAndDuplicateFaces) {
  std::vector<Xyz> points = kTetrahedron;
  points.push_back({2, 0, 0});  // on the line through 0 and 1
  std::vector<Face> faces = kTetrahedronFaces;
  faces.insert(faces.begin() + 1, Face{0, 1, 4});  // collinear: no area
  faces.push_back({1, 1, 2});                      // a corner twice
  faces.push_back({2, 1, 0});                      // the first face again, the other way
  faces.push_back({0, 1, 3});                      // the second face again
  faces.push_back({3, 0, 1});                      // and once more, its corners turned round
  const MeshPtr mesh = meshOf(points, faces);
  const Mended m = mend(mesh);
  EXPECT_EQ(m.done.degenerateFaces, 2u);
  EXPECT_EQ(m.done.duplicateFaces, 3u);
  EXPECT_EQ(m.done.facesTurned, 0u);
  EXPECT_EQ(mesh->faces, kTetrahedronFaces);  // the first of each kept, in order
  expectSound(m, 1.0 / 6);
}

TEST(Repair, WindsEachPartOneWayAndClosedPartsOutwards) {
  std::vector<Face> oneTurned = kTetrahedronFaces;
  oneTurned[2] = {0, 2, 3};
  std::vector<Face> inwards;
  for (const Face& f : kTetrahedronFaces) inwards.push_back({f[0], f[2], f[1]});
  std::vector<Face> quadTurned = kBoxFaces;
  quadTurned[3] = {2, 3, 7, 6};
  const struct {
    const char* name;
    MeshPtr mesh;
    uint64_t turned;
    double volume;
  } cases[] = {
      {"one face against three", meshOf(kTetrahedron, oneTurned), 1, 1.0 / 6},
      {"all inwards", meshOf(kTetrahedron, inwards), 4, 1.0 / 6},
      {"a quad", meshOf(boxCorners(), quadTurned), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mended m = mend(c.mesh);
    EXPECT_EQ(m.done.facesTurned, c.turned);
    EXPECT_EQ(m.done.facesAdded, 0u);
    expectSound(m, c.volume);
  }
  // The turned quad is that quad, wound the other way from its first corner.
  const MeshPtr box = meshOf(boxCorners(), quadTurned);
  mend(box);
  std::vector<Face> expected = kBoxFaces;
  expected[3] = {2, 6, 7, 3};
  EXPECT_EQ(box->faces, expected);
  // An open part whose first face is the one against the others: that one turns, not the rest.
  const Mended open = mend(meshOf(kTetrahedron, {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}}), {std::nullopt, false, true, false});
  EXPECT_EQ(open.done.facesTurned, 1u);
  EXPECT_EQ(open.report.reversedEdges, 0u);
  // Without orienting, nothing turns.
  const Mended kept = mend(meshOf(kTetrahedron, inwards), {std::nullopt, false, false, true});
  EXPECT_EQ(kept.done.facesTurned, 0u);
  ASSERT_TRUE(kept.report.volume);
  EXPECT_LT(*kept.report.volume, 0);
}

// A box with a box-shaped hollow inside: the outer wall faces out, the inner wall into the solid
// (its own volume negative), however each came wound.
TEST(Repair, TurnsTheWallOfAHollowInwards) {
  std::vector<Xyz> points = boxCorners(3);
  for (const Xyz& p : boxCorners(1)) points.push_back({p[0] + 1, p[1] + 1, p[2] + 1});
  const auto inner = [](const Face& f, bool out) {
    Face moved;
    for (const int64_t c : f) moved.push_back(c + 8);
    if (!out) std::reverse(moved.begin() + 1, moved.end());
    return moved;
  };
  const auto outer = [](const Face& f, bool out) {
    Face turned = f;
    if (!out) std::reverse(turned.begin() + 1, turned.end());
    return turned;
  };
  for (const auto& [outerOut, innerOut, turned] : {std::tuple{true, false, 0u}, {true, true, 6u}, {false, true, 12u}, {false, false, 6u}}) {
    SCOPED_TRACE(std::string(outerOut ? "outer out, " : "outer in, ") + (innerOut ? "inner out" : "inner in"));
    std::vector<Face> faces;
    for (const Face& f : kBoxFaces) faces.push_back(outer(f, outerOut));
    for (const Face& f : kBoxFaces) faces.push_back(inner(f, innerOut));
    const Mended m = mend(meshOf(points, faces));
    EXPECT_EQ(m.done.facesTurned, turned);
    expectSound(m, 27 - 1);
  }
}

// A strip of four quads with a half twist: no winding runs every edge opposite ways.
TEST(Repair, LeavesATwistedPartAsItWas) {
  std::vector<Xyz> points;
  for (int i = 0; i < 4; ++i) {
    const double a = M_PI * i / 2, t = a / 2;
    const Xyz centre{3 * std::cos(a), 3 * std::sin(a), 0};
    const Xyz across{std::cos(t) * std::cos(a), std::cos(t) * std::sin(a), std::sin(t)};
    points.push_back({centre[0] + across[0], centre[1] + across[1], centre[2] + across[2]});
    points.push_back({centre[0] - across[0], centre[1] - across[1], centre[2] - across[2]});
  }
  // Around the ring: after four steps the two sides have changed places.
  const std::vector<Face> faces = {{0, 2, 3, 1}, {2, 4, 5, 3}, {4, 6, 7, 5}, {6, 1, 0, 7}};
  const MeshPtr strip = meshOf(points, faces);
  const Mended m = mend(strip, {std::nullopt, false, true, false});
  EXPECT_EQ(m.done.facesTurned, 0u);
  ASSERT_EQ(m.done.leftAsItWas.size(), 1u);
  EXPECT_EQ(m.done.leftAsItWas[0], "mesh 1: the part of face 1 (4 faces) cannot be wound one way: left as it was");
  EXPECT_EQ(strip->faces, faces);
}

TEST(Repair, FillsHoles) {
  const struct {
    const char* name;
    MeshPtr mesh;
    uint64_t holes, added, newVertices;
    double volume;
  } cases[] = {
      {"a triangle missing", meshOf(kTetrahedron, {kTetrahedronFaces.begin(), kTetrahedronFaces.end() - 1}), 1, 1, 0, 1.0 / 6},
      {"a quad missing: ear clipping", meshOf(boxCorners(), {kBoxFaces.begin() + 1, kBoxFaces.end()}), 1, 2, 0, 1},
      {"two quads missing, side by side: one hole", meshOf(boxCorners(), {kBoxFaces[1], kBoxFaces[2], kBoxFaces[4], kBoxFaces[5]}), 1, 4, 0, 1},
      {"two quads missing, across", meshOf(boxCorners(), {kBoxFaces[2], kBoxFaces[3], kBoxFaces[4], kBoxFaces[5]}), 2, 4, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mended m = mend(c.mesh);
    EXPECT_EQ(m.done.holesFilled, c.holes);
    EXPECT_EQ(m.done.facesAdded, c.added);
    EXPECT_EQ(m.done.verticesAdded, c.newVertices);
    EXPECT_TRUE(m.done.leftAsItWas.empty());
    expectSound(m, c.volume);
  }
  // The ends of an open cylinder: 12 sides by ear clipping, 300 by a fan about a new centre.
  for (const int sides : {12, 300}) {
    SCOPED_TRACE(std::to_string(sides) + " sides");
    const MeshPtr closed = cylinder(sides);
    const double volume = *reportOf(*newGroup({closed})).volume;
    MeshPtr open = newMesh("");
    open->vertices = closed->vertices;
    for (size_t f = 0; f < closed->faces.size(); f += 4) open->faces.push_back(closed->faces[f]), open->faces.push_back(closed->faces[f + 1]);
    const Mended m = mend(open);
    EXPECT_EQ(m.done.holesFilled, 2u);
    EXPECT_EQ(m.done.verticesAdded, sides > 256 ? 2u : 0u);
    EXPECT_EQ(m.done.facesAdded, sides > 256 ? 2u * sides : 2u * (sides - 2));
    expectSound(m, volume);
  }
  // Without filling, the holes stay.
  EXPECT_EQ(mend(meshOf(boxCorners(), {kBoxFaces.begin() + 1, kBoxFaces.end()}), {std::nullopt, false, true, false}).report.openEdges, 4u);
}

// Two holes through one vertex make no single loop there: named and left open. A loop that is
// one face's outline alone would be closed by that face's back, which touches it all over:
// named and left open too.
TEST(Repair, LeavesHolesItCannotCloseOpen) {
  const MeshPtr closed = cylinder(12);
  MeshPtr bowTie = newMesh("");
  bowTie->vertices = closed->vertices;
  for (size_t f = 0; f < closed->faces.size(); ++f)
    if (f != 2 && f != 26) bowTie->faces.push_back(closed->faces[f]);  // two faces of the fan about vertex 0
  const Mended m = mend(bowTie);
  EXPECT_EQ(m.done.holesFilled, 0u);
  EXPECT_EQ(m.report.openEdges, 6u);
  EXPECT_EQ(m.report.nonManifoldEdges, 0u);
  EXPECT_EQ(m.done.leftAsItWas,
            std::vector<std::string>{"mesh 1: the open edges at vertex 1 make no single loop (2 start there, 2 end there): its holes are left open"});

  const Mended lone = mend(meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}));
  EXPECT_EQ(lone.done.holesFilled, 0u);
  EXPECT_EQ(lone.report.openEdges, 3u);
  EXPECT_EQ(lone.crossings, 0u);
  EXPECT_EQ(lone.done.leftAsItWas,
            std::vector<std::string>{"mesh 1: the hole of 3 edges at vertex 1 would be closed by faces that cross others: left open"});
}

TEST(Repair, MergesNearbyVerticesAndRemovesUnconnectedFaces) {
  // The box with each face's corners its own, 1e-7 apart: 24 vertices that are 8.
  std::vector<Xyz> points;
  std::vector<Face> faces;
  const std::vector<Xyz> corners = boxCorners(2);
  for (size_t f = 0; f < kBoxFaces.size(); ++f) {
    Face face;
    for (const int64_t c : kBoxFaces[f]) {
      face.push_back(static_cast<int64_t>(points.size()));
      points.push_back({corners[c][0] + 1e-7 * f, corners[c][1], corners[c][2] - 1e-7 * f});
    }
    faces.push_back(face);
  }
  points.push_back({5, 5, 5}), points.push_back({6, 5, 5}), points.push_back({5, 6, 5});
  faces.push_back({24, 25, 26});  // alone
  const MeshPtr mesh = meshOf(points, faces);
  const Mended m = mend(mesh, {1e-6, true, true, true});
  EXPECT_EQ(m.done.verticesMerged, 16u);
  EXPECT_EQ(m.done.unconnectedFaces, 1u);
  EXPECT_EQ(m.done.facesAdded, 0u);
  EXPECT_EQ(mesh->vertices.size(), 8u + 3u);
  EXPECT_NEAR(*m.report.volume, 8, 1e-5);
  // Within no tolerance, only vertices at the very same place are one.
  const Mended exact = mend(meshOf(points, faces), {0.0, false, true, false});
  EXPECT_EQ(exact.done.verticesMerged, 0u);
}

// A torus large enough for every step to run in pieces on several threads, damaged: the same
// mesh whatever the threads and the strategy.
TEST(Repair, InParallelAsOnOneThread) {
  const int n = 150;
  std::vector<Xyz> points;
  std::vector<Face> faces;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double a = 2 * M_PI * i / n, b = 2 * M_PI * j / n;
      points.push_back({(3 + std::cos(b)) * std::cos(a), (3 + std::cos(b)) * std::sin(a), std::sin(b)});
      const auto at = [&](int di, int dj) { return int64_t{(i + di) % n * n + (j + dj) % n}; };
      const bool turned = (i * n + j) % 97 == 0, gone = (i * n + j) % 211 == 5;
      if (!gone) faces.push_back(turned ? Face{at(0, 0), at(1, 1), at(1, 0)} : Face{at(0, 0), at(1, 0), at(1, 1)});
      faces.push_back({at(0, 0), at(1, 1), at(0, 1)});
      if ((i * n + j) % 89 == 0) faces.push_back({at(0, 0), at(0, 1), at(1, 1)});  // twice, the other way
    }
  std::string first;
  for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel})
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const ChosenStrategy chosen(strategy);
      const MeshPtr mesh = meshOf(points, faces);
      Mended m;
      tbb::task_arena(threads).execute([&] { m = mend(mesh); });
      EXPECT_GT(m.done.facesTurned, 100u);
      EXPECT_GT(m.done.holesFilled, 50u);
      EXPECT_GT(m.done.duplicateFaces, 100u);
      expectSound(m, *m.report.volume);
      EXPECT_GT(*m.report.volume, 0);
      std::ostringstream all;
      all << mesh->faces;
      if (first.empty()) first = all.str();
      EXPECT_EQ(all.str(), first);
    }
}

}  // namespace
