// STL text of every shape type. Polygons are written as triangles, since STL readers take
// only triangular facets; faces of fewer than three indices are left out.
#include <string>

#include "files/Errors.h"
#include "files/NumberText.h"
#include "files/Triangulate.h"
#include "model/Shape.h"

namespace ruruziv {

void Shape::appendStl(std::string& out) const { out += '!'; }

std::string Shape::toStl() const {
  std::string out;
  appendStl(out);
  return out;
}

void Point::appendStl(std::string& out) const {
  out += "vertex ";
  appendNumberText(out, x);
  out += ' ';
  appendNumberText(out, y);
  out += ' ';
  appendNumberText(out, z);
}

namespace {

void appendFacet(std::string& out, const Mesh& mesh, int64_t a, int64_t b, int64_t c) {
  out += "facet normal 0 0 0\n\touter loop\n";
  for (int64_t i : {a, b, c}) {
    out += "\t\t";
    mesh.vertices[i]->appendStl(out);
    out += '\n';
  }
  out += "\tendloop\nendfacet\n";
}

}  // namespace

void Mesh::appendStl(std::string& out) const {
  const auto count = static_cast<int64_t>(vertices.size());
  out += "solid ";
  out += name;
  out += '\n';
  std::vector<Triangle> triangles;
  for (const Face& face : faces) {
    for (int64_t i : face)
      if (i < 0 || i >= count) throw FormatError("face index out of range");
    if (face.size() == 3) {
      appendFacet(out, *this, face[0], face[1], face[2]);
    } else if (face.size() > 3) {
      triangulate(*this, face, triangles);
      for (const Triangle& t : triangles) appendFacet(out, *this, t[0], t[1], t[2]);
    }
  }
  out += "endsolid ";
  out += name;
}

// Members with one line feed between each two and none after the last: a saved scene has
// no blank lines.
void Group::appendStl(std::string& out) const {
  bool first = true;
  for (const ShapePtr& m : members) {
    if (!first) out += '\n';
    first = false;
    m->appendStl(out);
  }
}

}  // namespace ruruziv
