// Triangles that cover a polygonal face, for formats that hold triangles only.
#pragma once

#include <array>
#include <vector>

#include "model/Shape.h"

namespace ruruziv {

using Triangle = std::array<int64_t, 3>;

// Ear clipping in the polygon's plane, keeping its winding; a fan where the polygon has no
// plane (collinear or coincident points) or no ear is left. Indices must name vertices.
void triangulate(const Mesh& mesh, FaceView face, std::vector<Triangle>& out);

// FormatError "face index out of range" unless every index of every face names a vertex.
void checkFaceIndices(const Mesh& mesh);

// `visit(a, b, c)` for each triangle a writer stores of the faces [first, end), in order: a
// triangle face as it is, a polygon as triangulate covers it; faces of fewer than three
// indices give none. The indices must have been checked.
template <class Visit>
void forEachTriangle(const Mesh& mesh, size_t first, size_t end, Visit visit) {
  std::vector<Triangle> triangles;
  mesh.faces.forEachFace(first, end, [&](const auto face) {
    if (face.size() == 3) {
      visit(face[0], face[1], face[2]);
    } else if (face.size() > 3) {
      triangulate(mesh, face, triangles);
      for (const Triangle& t : triangles) visit(t[0], t[1], t[2]);
    }
  });
}

template <class Visit>
void forEachTriangle(const Mesh& mesh, Visit visit) {
  forEachTriangle(mesh, 0, mesh.faces.size(), visit);
}

}  // namespace ruruziv
