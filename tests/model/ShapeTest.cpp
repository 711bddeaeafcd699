/*
 * Checks shapes through one rule: whatever a transform does to a lone point, it does to each
 * vertex reached through a mesh or nested groups, once for each time the vertex is reached. From
 * there the tests cover corners, counts and deep copies, where shared points, empty shapes, NaN
 * and signed zeros matter. The large meshes run inside task arenas of different sizes, so that
 * results and point lifetimes can be checked with several threads allowed.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/Shape.h"

using namespace ruruziv;

namespace {

// The double nearest to π/2. Its cosine is about 6.1e-17, which is why the expected coordinates
// below carry that value instead of 0.
constexpr double kHalfPi = 1.5707963267948966;

void expectPoint(const Point& p, double x, double y, double z) {
  EXPECT_EQ(p.x, x);
  EXPECT_EQ(p.y, y);
  EXPECT_EQ(p.z, z);
}

// The transform takes a Shape&, so one lambda can be run on a point, a mesh and a group alike.
struct TransformCase {
  const char* name;
  Point start;
  std::function<void(Shape&)> transform;
  Point expected;
};

TEST(Point, TransformsGiveTheExactCoordinates) {
  // The rotate row fixes the order of the turns: about y, (1, 0, 0) becomes (6.1e-17, 0, 1), then
  // about z its x becomes 6.1e-17 squared, or 3.7e-33. In the second taperX row x = -2 lies 2 from
  // zero, so y is multiplied by 0.5 * 2 and z by 1 * 2, giving 3 and 8; with x = 0 both collapse
  // to 0.
  const TransformCase cases[] = {
      {"moveX", {1, 1, 1}, [](Shape& p) { p.moveX(2); }, {3, 1, 1}},
      {"rotateZ", {1, 0, 0}, [](Shape& p) { p.rotateZ(kHalfPi); }, {6.123233995736766e-17, 1, 0}},
      {"rotateY +x", {1, 0, 0}, [](Shape& p) { p.rotateY(kHalfPi); }, {6.123233995736766e-17, 0, 1}},
      {"rotateY +z", {0, 0, 1}, [](Shape& p) { p.rotateY(kHalfPi); }, {-1, 0, 6.123233995736766e-17}},
      {"rotateX", {0, 1, 0}, [](Shape& p) { p.rotateX(kHalfPi); }, {0, 6.123233995736766e-17, 1}},
      {"rotate", {1, 0, 0}, [](Shape& p) { p.rotate(0, kHalfPi, kHalfPi); },
       {3.749399456654644e-33, 6.123233995736766e-17, 1}},
      {"shearX", {0, 2, 3}, [](Shape& p) { p.shearX(1, 0); }, {2, 2, 3}},
      {"taperX zero", {0, 3, 4}, [](Shape& p) { p.taperX(1, 1); }, {0, 0, 0}},
      {"taperX", {-2, 3, 4}, [](Shape& p) { p.taperX(0.5, 1); }, {-2, 3, 8}},
      {"scale", {1, 2, 3}, [](Shape& p) { p.scale(2, 3, 4); }, {2, 6, 12}},
      {"move", {1, 2, 3}, [](Shape& p) { p.move(1, -2, 0.5); }, {2, 0, 3.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Point p = c.start;
    c.transform(p);
    expectPoint(p, c.expected.x, c.expected.y, c.expected.z);

    // A mesh, and a group around it, move each vertex as the point moves.
    auto mesh = newMesh("");
    // Two separate points with equal coordinates: one point listed twice would be moved twice and
    // miss the expected value.
    mesh->vertices = {newPoint(c.start.x, c.start.y, c.start.z), newPoint(c.start.x, c.start.y, c.start.z)};
    c.transform(*mesh);
    for (const PointPtr& v : mesh->vertices) expectPoint(*v, c.expected.x, c.expected.y, c.expected.z);
    auto inner = newMesh("");
    inner->vertices = {newPoint(c.start.x, c.start.y, c.start.z)};
    auto group = newGroup({newGroup({inner})});
    c.transform(*group);
    expectPoint(*inner->vertices[0], c.expected.x, c.expected.y, c.expected.z);
  }
}

// Every transform of a mesh or a group gives each vertex what the point's own transform gives.
TEST(Shape, MeshesAndGroupsTransformEachVertexAsAPoint) {
  const std::pair<const char*, std::function<void(Shape&)>> transforms[] = {
      {"moveX", [](Shape& s) { s.moveX(1.5); }},          {"moveY", [](Shape& s) { s.moveY(-2.25); }},
      {"moveZ", [](Shape& s) { s.moveZ(3); }},             {"move", [](Shape& s) { s.move(1, 2, 3); }},
      {"scaleX", [](Shape& s) { s.scaleX(2); }},           {"scaleY", [](Shape& s) { s.scaleY(-3); }},
      {"scaleZ", [](Shape& s) { s.scaleZ(0.5); }},         {"scale", [](Shape& s) { s.scale(2, 3, 4); }},
      {"rotateX", [](Shape& s) { s.rotateX(0.3); }},       {"rotateY", [](Shape& s) { s.rotateY(-1.1); }},
      {"rotateZ", [](Shape& s) { s.rotateZ(2.5); }},       {"rotate", [](Shape& s) { s.rotate(0.1, 0.2, 0.3); }},
      {"shearX", [](Shape& s) { s.shearX(0.5, -1); }},     {"shearY", [](Shape& s) { s.shearY(2, 0.25); }},
      {"shearZ", [](Shape& s) { s.shearZ(-0.75, 3); }},    {"taperX", [](Shape& s) { s.taperX(0.5, 1); }},
      {"taperY", [](Shape& s) { s.taperY(-0.25, 2); }},    {"taperZ", [](Shape& s) { s.taperZ(1.5, -0.5); }},
  };
  const Point starts[] = {{1, 2, 3}, {-4.5, 0.25, 7}};
  for (const auto& [name, transform] : transforms) {
    SCOPED_TRACE(name);
    auto mesh = newMesh("");
    for (const Point& p : starts) mesh->vertices.push_back(newPoint(p.x, p.y, p.z));
    auto inner = newMesh("");
    for (const Point& p : starts) inner->vertices.push_back(newPoint(p.x, p.y, p.z));
    auto group = newGroup({newGroup({inner})});
    transform(*mesh);
    transform(*group);
    for (size_t i = 0; i < 2; ++i) {
      Point alone = starts[i];
      transform(alone);
      expectPoint(*mesh->vertices[i], alone.x, alone.y, alone.z);
      expectPoint(*inner->vertices[i], alone.x, alone.y, alone.z);
      // A transform that did nothing would pass both comparisons above, so the point must also
      // have left its start.
      EXPECT_FALSE(alone.x == starts[i].x && alone.y == starts[i].y && alone.z == starts[i].z);
    }
  }
}

TEST(Shape, TransformsReturnTheReceiverAndChain) {
  auto group = newGroup({});
  EXPECT_EQ(&group->moveX(1), group.get());
  auto mesh = newMesh("m");
  mesh->vertices.push_back(newPoint(0, 0, 0));
  // The chain keeps the static type Mesh&. The order shows in the result: z goes 0 + 3 = 3, then 3
  // * 2 = 6, whereas scaling first would end at 3.
  Mesh& same = mesh->moveZ(3).scale(2, 2, 2).rotateZ(0);
  EXPECT_EQ(&same, mesh.get());
  expectPoint(*mesh->vertices[0], 0, 0, 6);
}

TEST(Shape, AMeshTwiceInAGroupMovesAndCountsTwice) {
  auto mesh = newMesh("");
  mesh->vertices.push_back(newPoint(0, 0, 0));
  mesh->faces.push_back({0, 0, 0});
  auto inner = newGroup({mesh});
  auto root = newGroup({mesh, inner});
  // The mesh is reached directly and again through the inner group, so x goes up by 1 twice. The
  // counts below follow the same walk and do not look for duplicates.
  root->moveX(1);
  EXPECT_EQ(mesh->vertices[0]->x, 2);
  EXPECT_EQ(root->vertexCount(), 2);
  EXPECT_EQ(root->faceCount(), 2);
}

TEST(Shape, CornersAndCounts) {
  auto empty = newMesh("");
  auto spanning = newMesh("");
  spanning->vertices = {newPoint(4, 5, 6), newPoint(6, 4, 5), newPoint(5, 6, 4)};
  auto group = newGroup({empty, spanning});
  // An empty mesh reports the origin as its corner, and the group takes that in: the minimum is 0,
  // although the only real vertices start at 4.
  expectPoint(*group->minCorner(), 0, 0, 0);
  expectPoint(*group->maxCorner(), 6, 6, 6);
  expectPoint(*newGroup({})->minCorner(), 0, 0, 0);
  expectPoint(*empty->maxCorner(), 0, 0, 0);

  // Of equal coordinates the first stays: +0 before -0 keeps +0 as either corner.
  auto zeros = newMesh("");
  zeros->vertices = {newPoint(0.0, 0.0, 0.0), newPoint(-0.0, -0.0, -0.0)};
  EXPECT_FALSE(std::signbit(zeros->maxCorner()->x));
  EXPECT_FALSE(std::signbit(zeros->minCorner()->y));
  EXPECT_FALSE(std::signbit(newGroup({zeros})->maxCorner()->z));

  auto withNan = newMesh("");
  // A NaN in the first vertex must not stick: y takes 5 from the second vertex for both corners.
  withNan->vertices = {newPoint(1, std::nan(""), 0), newPoint(2, 5, -1)};
  expectPoint(*withNan->minCorner(), 1, 5, -1);
  expectPoint(*withNan->maxCorner(), 2, 5, 0);

  auto signedZeros = newMesh("");
  signedZeros->vertices = {newPoint(0.0, 0, 0), newPoint(-0.0, 0, 0)};
  EXPECT_FALSE(std::signbit(signedZeros->minCorner()->x));

  auto point = newPoint(1, 2, 3);
  auto corner = point->minCorner();
  // The corner of a point is a new point, so writing to it leaves the original alone.
  EXPECT_NE(corner.get(), point.get());
  corner->x = 9;
  EXPECT_EQ(point->x, 1);
  auto points = newGroup({newPoint(0, 0, 0), point});
  EXPECT_EQ(points->vertexCount(), 2);
  EXPECT_EQ(points->faceCount(), 0);
}

// The corners of a large mesh, taken on several threads, with NaN and both zeros in pieces of
// their own: the same bits as on one.
TEST(ShapeInParallel, CornersAsOnOneThread) {
  auto large = newMesh("");
  // Here x runs from -3 to 3, y from 1 to 6 and z from -4 to 0, since the remainder of -i keeps
  // its sign. The special vertices set below therefore decide the lowest x and both extremes of y.
  for (int i = 0; i < 300000; ++i) large->vertices.push_back(newPoint(i % 7 - 3, 1 + 0.5 * (i % 11), -i % 5));
  large->vertices[70000] = newPoint(std::nan(""), -0.0, 0.0);
  large->vertices[140000] = newPoint(-3.0, -0.0, std::nan(""));
  large->vertices[0] = newPoint(std::nan(""), 0.0, -0.0);
  large->vertices[299999] = newPoint(-5.0, 9.0, -4.0);
  // Compares bit patterns, because == would take -0 for +0 and would never match a NaN.
  const auto bits = [](const PointPtr& p) {
    std::vector<uint64_t> words(3);
    std::memcpy(words.data(), &p->x, 8);
    std::memcpy(&words[1], &p->y, 8);
    std::memcpy(&words[2], &p->z, 8);
    return words;
  };
  std::vector<uint64_t> oneLow, oneHigh, manyLow, manyHigh;
  // The arena size caps how many threads may join the work. execute returns only when the lambda
  // is done, so capturing locals by reference holds.
  tbb::task_arena(1).execute([&] { oneLow = bits(large->minCorner()), oneHigh = bits(large->maxCorner()); });
  tbb::task_arena(6).execute([&] { manyLow = bits(large->minCorner()), manyHigh = bits(large->maxCorner()); });
  EXPECT_EQ(manyLow, oneLow);
  EXPECT_EQ(manyHigh, oneHigh);
  expectPoint(*large->minCorner(), -5, 0, -4);
  EXPECT_FALSE(std::signbit(large->minCorner()->y));  // the +0 of the first vertex
}

// A large mesh lets go of its points on several threads; a point held elsewhere too stays.
TEST(ShapeInParallel, ALargeMeshLetsGoOfItsPoints) {
  // Declared outside the arena so that it outlives the mesh, which is destroyed at the end of the
  // lambda, still inside the arena.
  std::vector<PointPtr> kept;
  tbb::task_arena(6).execute([&] {
    auto mesh = newMesh("");
    for (int i = 0; i < 300000; ++i) mesh->vertices.push_back(newPoint(i, 0, 0));
    for (int i = 0; i < 300000; i += 1000) kept.push_back(mesh->vertices[static_cast<size_t>(i)]);
    mesh->vertices.push_back(kept.front());  // one point twice in the mesh
  });
  ASSERT_EQ(kept.size(), 300u);
  for (size_t k = 0; k < kept.size(); ++k) {
    // Exactly one owner must be left. A higher count means the mesh failed to drop a handle, and
    // for the first point it had two to drop.
    EXPECT_EQ(kept[k].use_count(), 1);
    EXPECT_EQ(kept[k]->x, static_cast<double>(k * 1000));
  }
}

TEST(DeepCopy, KeepsTheSharingPatternAndSharesNothingWithTheSource) {
  auto mesh = newMesh("name");
  mesh->vertices = {newPoint(1, 2, 3), newPoint(4, 5, 6)};
  mesh->vertices.push_back(mesh->vertices[0]);  // one Point twice
  mesh->faces = {{0, 1, 2}};
  auto source = newGroup({mesh, mesh});

  auto copy = std::static_pointer_cast<Group>(deepCopy(source));
  ASSERT_EQ(copy->members.size(), 2u);
  // One mesh listed twice in the source must be one new mesh listed twice in the copy, not two
  // equal meshes.
  EXPECT_EQ(copy->members[0], copy->members[1]);
  EXPECT_NE(copy->members[0], source->members[0]);
  auto copiedMesh = std::static_pointer_cast<Mesh>(copy->members[0]);
  EXPECT_EQ(copiedMesh->name, "name");
  EXPECT_EQ(copiedMesh->faces, mesh->faces);
  EXPECT_EQ(copiedMesh->vertices[0], copiedMesh->vertices[2]);
  EXPECT_NE(copiedMesh->vertices[0], mesh->vertices[0]);

  copiedMesh->moveX(10);  // the shared point moves twice, in the copy only
  // Index 0 and index 2 hold the same point: 1 + 10 + 10 = 21. The point at index 1 is listed
  // once: 4 + 10 = 14.
  EXPECT_EQ(copiedMesh->vertices[0]->x, 21);
  EXPECT_EQ(copiedMesh->vertices[1]->x, 14);
  EXPECT_EQ(mesh->vertices[0]->x, 1);
  EXPECT_EQ(deepCopy(nullptr), nullptr);
}

}  // namespace
