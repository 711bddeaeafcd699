/*
 * Pins the exact vertices, face lists and bounds that the primitive builders and the default scene
 * give. Nearly all coordinates are compared without tolerance, so changing how an angle or corner
 * is computed can fail a test though the shape looks the same.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/Primitives.h"

using namespace ruruziv;

namespace {

// Exact equality takes -0 and +0 as the same, so a test that cares about the sign of a zero has to
// ask std::signbit.
void expectPoint(const Point& p, double x, double y, double z) {
  EXPECT_EQ(p.x, x);
  EXPECT_EQ(p.y, y);
  EXPECT_EQ(p.z, z);
}

TEST(Primitives, ConeOfFourHasTheExactRing) {
  auto c = cone(4, 2, 1);
  ASSERT_EQ(c->vertices.size(), 5u);
  expectPoint(*c->vertices[0], 0, 0, 1);
  expectPoint(*c->vertices[1], 1, 0, -1);
  // 6.123233995736766e-17 is the cosine of the double nearest to a quarter turn, not a true zero.
  expectPoint(*c->vertices[2], 6.123233995736766e-17, 1, -1);
  expectPoint(*c->vertices[3], -1, 1.2246467991473532e-16, -1);
  expectPoint(*c->vertices[4], -1.8369701987210297e-16, -1, -1);
  EXPECT_EQ(c->faces, (std::vector<Face>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}}));
}

TEST(Primitives, ConeOfTwelveUsesTheRunningAngleSum) {
  auto c = cone(12, 2, 1);
  expectPoint(*c->vertices[2], 0.8660254037844387, 0.49999999999999994, -1);
  EXPECT_EQ(c->faces.back(), (Face{0, 12, 1}));
  EXPECT_EQ(cone(24, 1, 1)->vertices.size(), 25u);
}

TEST(Primitives, DiscKeepsItsNegativeZeros) {
  auto d = disc(12, 1);
  d->scale(5, 5, 1);
  EXPECT_FALSE(std::signbit(d->vertices[0]->z));
  // Scaling z by 1 must keep each rim vertex at -0, while the centre stays +0.
  for (size_t k = 1; k < d->vertices.size(); ++k) EXPECT_TRUE(std::signbit(d->vertices[k]->z));
}

TEST(Primitives, BoxAndCylinder) {
  auto b = box(4, 2, 6);
  expectPoint(*b->minCorner(), -2, -1, -3);
  expectPoint(*b->maxCorner(), 2, 1, 3);
  auto unit = box(2, 2, 2);
  expectPoint(*unit->vertices[5], 1, -1, 1);
  EXPECT_EQ(unit->faces.size(), 12u);

  auto c = cylinder(12, 2, 1);
  ASSERT_EQ(c->vertices.size(), 24u);
  EXPECT_EQ(c->vertices[0]->z, -1);
  EXPECT_EQ(c->vertices[12]->z, 1);
  ASSERT_EQ(c->faces.size(), 24u);
  // Side k joins bottom vertices 0-11 to top vertices 12-23 with {k, k+1, k+13} and {k, k+13,
  // k+12}; side 11 wraps round to 0 and 12.
  EXPECT_EQ(c->faces[0], (Face{0, 1, 13}));
  EXPECT_EQ(c->faces[1], (Face{0, 13, 12}));
  EXPECT_EQ(c->faces[22], (Face{11, 0, 12}));
  EXPECT_EQ(c->faces[23], (Face{11, 12, 23}));
}

TEST(Primitives, TreeSpansItsHeight) {
  auto t = tree();
  expectPoint(*t->minCorner(), -1, -1, 0);
  expectPoint(*t->maxCorner(), 1, 1, 5);
  expectPoint(*t->members[0]->maxCorner(), 0.2, 0.2, 2);
}

TEST(DefaultScene, HasItsCountsAndBounds) {
  auto scene = defaultScene();
  EXPECT_EQ(scene->vertexCount(), 137);
  EXPECT_EQ(scene->faceCount(), 136);
  expectPoint(*scene->minCorner(), -5, -5, 0);
  expectPoint(*scene->maxCorner(), 5, 5, 5);
  ASSERT_EQ(scene->members.size(), 5u);
  const double treeCentres[3][2] = {{3, 1}, {-1, -2}, {-3, 3}};
  for (int k = 0; k < 3; ++k) {
    auto lo = scene->members[k + 1]->minCorner(), hi = scene->members[k + 1]->maxCorner();
    EXPECT_EQ((lo->x + hi->x) / 2, treeCentres[k][0]);
    EXPECT_EQ((lo->y + hi->y) / 2, treeCentres[k][1]);
  }
  EXPECT_EQ(scene->members[4]->vertexCount(), 13);
  EXPECT_EQ(scene->members[4]->faceCount(), 16);
  auto houseTop = scene->members[4]->maxCorner();
  // These two approximate the square root of one half, hence the tolerance.
  EXPECT_NEAR(houseTop->x, 0.7071, 1e-4);
  EXPECT_NEAR(houseTop->y, 0.7071, 1e-4);
  EXPECT_EQ(houseTop->z, 2);
}

}  // namespace
