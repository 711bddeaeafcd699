#include "model/Primitives.h"

#include <cmath>

namespace ruruziv {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kQuarterPi = 0.7853981633974483;

// n points of radius r at height z, counter-clockwise from +x seen from +z. The angle is a
// running sum, not k·step, which differs in the last bit for some k.
void appendRing(Mesh& mesh, int64_t n, double r, double z) {
  const double step = kTwoPi / static_cast<double>(n);
  double angle = 0;
  for (int64_t k = 0; k < n; ++k) {
    mesh.vertices.push_back(newPoint(std::cos(angle) * r, std::sin(angle) * r, z));
    angle = angle + step;
  }
}

}  // namespace

MeshPtr box(double sx, double sy, double sz) {
  auto mesh = newMesh("");
  static const double corners[8][3] = {{-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1},
                                       {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  for (const auto& c : corners) mesh->vertices.push_back(newPoint(c[0], c[1], c[2]));
  mesh->faces = {{0, 1, 3}, {1, 2, 3}, {4, 5, 7}, {5, 6, 7}, {0, 3, 4}, {3, 5, 4},
                 {1, 7, 2}, {2, 7, 6}, {0, 4, 1}, {1, 4, 7}, {2, 6, 5}, {2, 5, 3}};
  mesh->scale(sx * 0.5, 0.5 * sy, sz * 0.5);
  return mesh;
}

MeshPtr cone(int64_t n, double h, double r) {
  auto mesh = newMesh("");
  mesh->vertices.push_back(newPoint(0, 0, h * 0.5));
  appendRing(*mesh, n, r, -(h * 0.5));
  for (int64_t k = 1; k < n; ++k) mesh->faces.push_back({0, k, k + 1});
  mesh->faces.push_back({0, n, 1});
  return mesh;
}

MeshPtr disc(int64_t n, double r) { return cone(n, 0, r); }

MeshPtr frustum(int64_t n, double h, double rTop, double rBottom) {
  auto mesh = newMesh("");
  const double bottom = h * (-0.5);
  appendRing(*mesh, n, rBottom, bottom);
  appendRing(*mesh, n, rTop, -bottom);
  for (int64_t k = 0; k + 1 < n; ++k) {
    mesh->faces.push_back({k, k + 1, n + k + 1});
    mesh->faces.push_back({k, n + k + 1, n + k});
  }
  mesh->faces.push_back({n - 1, 0, n});
  mesh->faces.push_back({n - 1, n, 2 * n - 1});
  return mesh;
}

MeshPtr cylinder(int64_t n, double h, double r) { return frustum(n, h, r, r); }

GroupPtr tree() {
  auto group = newGroup({});
  auto trunk = cylinder(12, 2, 1);
  trunk->moveZ(1).scale(0.2, 0.2, 1);
  addMember(*group, trunk);
  auto crown = cone(12, 2, 1);
  crown->moveZ(1).scaleZ(1.5).moveZ(2);
  addMember(*group, crown);
  return group;
}

GroupPtr defaultScene() {
  auto body = box(2, 2, 2);
  body->moveZ(1);
  auto house = newGroup({body});
  auto roof = cone(4, 2, 1);
  roof->moveZ(3).scale(2, 2, 1).rotateZ(kQuarterPi);
  addMember(*house, roof);

  auto scene = newGroup({});
  auto ground = disc(12, 1);
  ground->scale(5, 5, 1);
  addMember(*scene, ground);
  const double treePlaces[3][2] = {{3, 1}, {-1, -2}, {-3, 3}};
  for (const auto& place : treePlaces) {
    auto t = tree();
    t->move(place[0], place[1], 0);
    addMember(*scene, t);
  }
  house->scale(0.5, 0.5, 0.5);
  addMember(*scene, house);
  return scene;
}

}  // namespace ruruziv
