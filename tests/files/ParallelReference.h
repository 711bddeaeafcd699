// What the parallel readings are held to, shared by the tests and the fuzz targets: the meshes
// of the one-thread reading bit for bit, and the few texts the STL text windows may hand back
// to it though it reads them.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "model/Shape.h"

namespace ruruziv::test {

inline bool sameMesh(const Mesh& p, const Mesh& q) {
  if (p.vertices.size() != q.vertices.size() || !(p.faces == q.faces)) return false;
  for (size_t i = 0; i < p.vertices.size(); ++i) {
    const Point &u = *p.vertices[i], &v = *q.vertices[i];
    if (std::memcmp(&u.x, &v.x, 8) || std::memcmp(&u.y, &v.y, 8) || std::memcmp(&u.z, &v.z, 8)) return false;
  }
  return true;
}

inline bool sameMeshes(const std::vector<MeshPtr>& a, const std::vector<MeshPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t m = 0; m < a.size(); ++m)
    if (!sameMesh(*a[m], *b[m])) return false;
  return true;
}

// A line longer than a window (less the room of a byte order mark), or a last line with no line
// end that is not blank, which the one-thread reader passes over after a solid.
inline bool windowsMayHandBack(std::string_view bytes, size_t windowBytes) {
  for (size_t start = 0, end; start < bytes.size(); start = end + 1) {
    end = std::min(bytes.find('\n', start), bytes.size());
    if (end + 1 - start > windowBytes - 3) return true;
  }
  const size_t lastEnd = bytes.find_last_of("\r\n");
  const std::string_view last = bytes.substr(lastEnd == std::string_view::npos ? 0 : lastEnd + 1);
  return last.find_first_not_of(" \t\v\f") != std::string_view::npos;
}

}  // namespace ruruziv::test
