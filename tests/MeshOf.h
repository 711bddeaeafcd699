// Meshes made from lists of points and faces, as the tests of the mesh work and the writers
// build their models.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/Shape.h"

namespace ruruziv {

using Xyz = std::array<double, 3>;

inline MeshPtr meshOf(const std::vector<Xyz>& points, const std::vector<Face>& faces) {
  MeshPtr mesh = newMesh("");
  for (const Xyz& p : points) mesh->vertices.push_back(newPoint(p[0], p[1], p[2]));
  for (const Face& f : faces) mesh->faces.push_back(f);
  return mesh;
}

struct PointsAndFaces {
  std::vector<Xyz> points;
  std::vector<Face> faces;
};

// A torus of n × n quads about the z axis, of radii 3 and 1, each quad split into two
// triangles (faces 2q and 2q + 1 of quad q): closed, one part, facing out.
inline PointsAndFaces torusOfQuads(int n) {
  PointsAndFaces torus;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double a = 2 * M_PI * i / n, b = 2 * M_PI * j / n;
      torus.points.push_back({(3 + std::cos(b)) * std::cos(a), (3 + std::cos(b)) * std::sin(a), std::sin(b)});
      const auto at = [&](int di, int dj) { return int64_t{(i + di) % n * n + (j + dj) % n}; };
      torus.faces.push_back({at(0, 0), at(1, 0), at(1, 1)});
      torus.faces.push_back({at(0, 0), at(1, 1), at(0, 1)});
    }
  return torus;
}

}  // namespace ruruziv
