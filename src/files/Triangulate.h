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

}  // namespace ruruziv
