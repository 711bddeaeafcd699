// STL text of every shape type. Polygons are written as triangles, since STL readers take
// only triangular facets; faces of fewer than three indices are left out.
#include <algorithm>
#include <string>
#include <string_view>

#include "files/Errors.h"
#include "files/LargeBlocks.h"
#include "files/NumberText.h"
#include "files/Triangulate.h"
#include "model/Shape.h"

namespace ruruziv {

void Shape::appendStl(StlText& out) const { out += '!'; }

StlText Shape::toStl() const {
  StlText out;
  appendStl(out);
  return out;
}

namespace {

// "x y z" in number text; `out` has room for 3 × kMaxNumberText bytes.
char* writeCoordinates(char* out, const Point& p) {
  out = writeNumberText(out, p.x);
  *out++ = ' ';
  out = writeNumberText(out, p.y);
  *out++ = ' ';
  return writeNumberText(out, p.z);
}

}  // namespace

void Point::appendStl(StlText& out) const {
  char buf[3 * kMaxNumberText];
  out += "vertex ";
  out.append(buf, writeCoordinates(buf, *this));
}

namespace {

constexpr std::string_view kFacetStart = "facet normal 0 0 0\n\touter loop\n";
constexpr std::string_view kFacetEnd = "\tendloop\nendfacet\n";

// The "vertex x y z" line of every vertex, made once: a vertex is written once for each
// face corner that names it, six times in a typical closed mesh.
class VertexLines {
 public:
  explicit VertexLines(const Mesh& mesh) {
    starts_.reserve(mesh.vertices.size() + 1);
    text_.reserve(mesh.vertices.size() * 40);
    char buf[3 * kMaxNumberText + 16];
    constexpr std::string_view kKeyword = "\t\tvertex ";
    for (const PointPtr& p : mesh.vertices) {
      starts_.push_back(text_.size());
      char* out = writeCoordinates(std::copy(kKeyword.begin(), kKeyword.end(), buf), *p);
      *out++ = '\n';
      text_.append(buf, out);
    }
    starts_.push_back(text_.size());
  }
  size_t totalSize() const { return text_.size(); }
  std::string_view operator[](int64_t i) const {
    return std::string_view(text_.data() + starts_[i], starts_[i + 1] - starts_[i]);
  }

 private:
  StlText text_;
  std::vector<size_t> starts_;
};

void appendFacet(StlText& out, const VertexLines& lines, int64_t a, int64_t b, int64_t c) {
  out += kFacetStart;
  out += lines[a];
  out += lines[b];
  out += lines[c];
  out += kFacetEnd;
}

}  // namespace

void Mesh::appendStl(StlText& out) const {
  checkFaceIndices(*this);

  const VertexLines lines(*this);
  // The size first, so that a large text is built without being moved: exact for triangles,
  // and for a polygon of k corners k − 2 facets of vertex lines of the average length.
  const size_t averageLine = vertices.empty() ? 0 : lines.totalSize() / vertices.size();
  constexpr size_t kFacetFrame = kFacetStart.size() + kFacetEnd.size();
  size_t size = out.size() + 2 * (6 + name.size()) + 1;
  for (const FaceView face : faces) {
    if (face.size() == 3)
      size += kFacetFrame + lines[face[0]].size() + lines[face[1]].size() + lines[face[2]].size();
    else if (face.size() > 3)
      size += (face.size() - 2) * (kFacetFrame + 3 * averageLine);
  }
  out.reserve(size);

  out += "solid ";
  out += name;
  out += '\n';
  forEachTriangle(*this, [&](int64_t a, int64_t b, int64_t c) { appendFacet(out, lines, a, b, c); });
  out += "endsolid ";
  out += name;
}

// Members with one line feed between each two and none after the last: a saved scene has
// no blank lines.
void Group::appendStl(StlText& out) const {
  bool first = true;
  for (const ShapePtr& m : members) {
    if (!first) out += '\n';
    first = false;
    m->appendStl(out);
  }
}

}  // namespace ruruziv
