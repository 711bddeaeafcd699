// A mesh made from a list of points and faces, as the tests of the mesh work and the writers
// build their small models.
#pragma once

#include <array>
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

}  // namespace ruruziv
