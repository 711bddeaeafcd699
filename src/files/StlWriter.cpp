// STL text of every shape type. Polygons are written as triangles, since STL readers take
// only triangular facets; faces of fewer than three indices are left out.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "files/Errors.h"
#include "base/LargeBlocks.h"
#include "files/NumberText.h"
#include "base/Threads.h"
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

// Pieces of vertices or faces written by one task; the text does not depend on them.
constexpr size_t kPiece = 16384;

// The "vertex x y z" line of every vertex, made once: a vertex is written once for each
// face corner that names it, six times in a typical closed mesh. Pieces of vertices are
// written on their own, then put one after another.
class VertexLines {
 public:
  explicit VertexLines(const Mesh& mesh) : starts_(mesh.vertices.size() + 1) {
    const size_t count = mesh.vertices.size();
    std::vector<StlText> pieces((count + kPiece - 1) / kPiece);
    forEachPiece(count, kPiece, [&](size_t piece, size_t begin, size_t end) {
      StlText& text = pieces[piece];
      text.reserve((end - begin) * 40);
      char buf[3 * kMaxNumberText + 16];
      constexpr std::string_view kKeyword = "\t\tvertex ";
      for (size_t i = begin; i < end; ++i) {
        starts_[i] = text.size();  // within the piece for now
        char* out = writeCoordinates(std::copy(kKeyword.begin(), kKeyword.end(), buf), *mesh.vertices[i]);
        *out++ = '\n';
        text.append(buf, out);
      }
    });
    size_t size = 0;
    for (const StlText& text : pieces) size += text.size();
    text_.resize(size);
    std::vector<size_t> pieceStart(pieces.size() + 1, 0);
    for (size_t p = 0; p < pieces.size(); ++p) pieceStart[p + 1] = pieceStart[p] + pieces[p].size();
    forEachPiece(count, kPiece, [&](size_t piece, size_t begin, size_t end) {
      std::copy(pieces[piece].begin(), pieces[piece].end(), text_.begin() + static_cast<ptrdiff_t>(pieceStart[piece]));
      for (size_t i = begin; i < end; ++i) starts_[i] += pieceStart[piece];
      StlText().swap(pieces[piece]);
    });
    starts_[count] = size;
  }
  std::string_view operator[](int64_t i) const {
    return std::string_view(text_.data() + starts_[i], starts_[i + 1] - starts_[i]);
  }

 private:
  StlText text_;
  std::vector<size_t> starts_;
};

constexpr std::string_view kFacetStart = "facet normal 0 0 0\n\touter loop\n";
constexpr std::string_view kFacetEnd = "\tendloop\nendfacet\n";

// Each facet of the faces [begin, end), handed to `facet` as its three vertex lines.
template <class Facet>
void forEachFacet(const Mesh& mesh, const VertexLines& lines, size_t begin, size_t end, Facet facet) {
  forEachTriangle(mesh, begin, end, [&](int64_t a, int64_t b, int64_t c) { facet(lines[a], lines[b], lines[c]); });
}

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

// The facets, appended to `out`: the size of each piece of faces first, then each piece
// written in its place. `tail` more bytes are to follow.
void appendFacets(StlText& out, const Mesh& mesh, const VertexLines& lines, size_t tail) {
  const size_t faces = mesh.faces.size();
  std::vector<size_t> pieceStart((faces + kPiece - 1) / kPiece + 1, 0);
  forEachPiece(faces, kPiece, [&](size_t piece, size_t begin, size_t end) {
    size_t size = 0;
    forEachFacet(mesh, lines, begin, end, [&](std::string_view a, std::string_view b, std::string_view c) {
      size += kFacetStart.size() + a.size() + b.size() + c.size() + kFacetEnd.size();
    });
    pieceStart[piece + 1] = size;
  });
  for (size_t p = 1; p < pieceStart.size(); ++p) pieceStart[p] += pieceStart[p - 1];
  const size_t base = out.size();
  // Room for the tail too, so that a few bytes more do not move the whole text again: at 1M
  // facets that was a copy of 235 MB, in twice its memory. Growth stays geometric for a text
  // of many meshes.
  const size_t needed = base + pieceStart.back() + tail;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out.resize(base + pieceStart.back());
  forEachPiece(faces, kPiece, [&](size_t piece, size_t begin, size_t end) {
    char* to = out.data() + base + pieceStart[piece];
    forEachFacet(mesh, lines, begin, end, [&](std::string_view a, std::string_view b, std::string_view c) {
      to = put(put(put(put(put(to, kFacetStart), a), b), c), kFacetEnd);
    });
  });
}

}  // namespace

void Mesh::appendStl(StlText& out) const {
  checkFaceIndices(*this);
  const VertexLines lines(*this);
  constexpr std::string_view kEnd = "endsolid ";
  out.reserve(out.size() + 2 * (9 + name.size()));
  out += "solid ";
  out.append(name.data(), name.size());
  out += '\n';
  // The end line, and the line feed that follows a mesh in a group or a saved file.
  appendFacets(out, *this, lines, kEnd.size() + name.size() + 1);
  out.append(kEnd.data(), kEnd.size());
  out.append(name.data(), name.size());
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
