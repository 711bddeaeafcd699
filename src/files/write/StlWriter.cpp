// STL text of every shape type. Polygons are written as triangles, since STL readers take
// only triangular facets; faces of fewer than three indices are left out.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/Errors.h"
#include "base/LargeBlocks.h"
#include "files/NumberText.h"
#include "files/write/StlInParts.h"
#include "base/Threads.h"
#include "files/write/Triangulate.h"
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

// Vertices of one piece of vertex lines, and faces of one part of facets: a few hundred KiB
// of text, so that a stretch of a save holds many parts. The text does not depend on them.
constexpr size_t kVertexPiece = 16384;
constexpr size_t kFacetPart = 4096;

// The "vertex x y z" line of every vertex, made once: a vertex is written once for each
// face corner that names it, six times in a typical closed mesh. Each piece of vertices is
// written on its own, and stays where it was written.
class VertexLines {
 public:
  explicit VertexLines(const Mesh& mesh) : pieces_((mesh.vertices.size() + kVertexPiece - 1) / kVertexPiece) {
    forEachPiece(mesh.vertices.size(), kVertexPiece, [&](size_t piece, size_t begin, size_t end) {
      Piece& lines = pieces_[piece];
      lines.text.reserve((end - begin) * 40);
      lines.starts.reserve(end - begin + 1);
      char buf[3 * kMaxNumberText + 16];
      constexpr std::string_view kKeyword = "\t\tvertex ";
      for (size_t i = begin; i < end; ++i) {
        lines.starts.push_back(static_cast<uint32_t>(lines.text.size()));
        char* out = writeCoordinates(std::copy(kKeyword.begin(), kKeyword.end(), buf), *mesh.vertices[i]);
        *out++ = '\n';
        lines.text.append(buf, out);
      }
      lines.starts.push_back(static_cast<uint32_t>(lines.text.size()));
    });
  }
  std::string_view operator[](int64_t i) const {
    const Piece& lines = pieces_[static_cast<size_t>(i) / kVertexPiece];
    const size_t at = static_cast<size_t>(i) % kVertexPiece;
    return std::string_view(lines.text.data() + lines.starts[at], lines.starts[at + 1] - lines.starts[at]);
  }

 private:
  struct Piece {
    StlText text;
    std::vector<uint32_t> starts;  // of each line within the text, then its end
  };
  std::vector<Piece> pieces_;
};

constexpr std::string_view kFacetStart = "facet normal 0 0 0\n\touter loop\n";
constexpr std::string_view kFacetEnd = "\tendloop\nendfacet\n";

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

const Mesh& checked(const Mesh& mesh) {
  checkFaceIndices(mesh);
  return mesh;
}

// A mesh's facets in parts of kFacetPart faces: the vertex lines and the size of every part
// are made first, so that each part can then be written on its own, in its place.
class MeshFacets {
 public:
  explicit MeshFacets(const Mesh& mesh)
      : mesh_(checked(mesh)), lines_(mesh), starts_((mesh.faces.size() + kFacetPart - 1) / kFacetPart + 1, 0) {
    forEachPiece(mesh.faces.size(), kFacetPart, [&](size_t part, size_t begin, size_t end) {
      uint64_t size = 0;
      forEachFacet(begin, end, [&](std::string_view a, std::string_view b, std::string_view c) {
        size += kFacetStart.size() + a.size() + b.size() + c.size() + kFacetEnd.size();
      });
      starts_[part + 1] = size;
    });
    for (size_t p = 1; p < starts_.size(); ++p) starts_[p] += starts_[p - 1];
  }
  size_t parts() const { return starts_.size() - 1; }
  uint64_t start(size_t part) const { return starts_[part]; }
  uint64_t size() const { return starts_.back(); }
  void make(size_t part, char* to) const {
    forEachFacet(part * kFacetPart, std::min(mesh_.faces.size(), (part + 1) * kFacetPart),
                 [&](std::string_view a, std::string_view b, std::string_view c) {
                   to = put(put(put(put(put(to, kFacetStart), a), b), c), kFacetEnd);
                 });
  }

 private:
  // Each facet of the faces [begin, end), handed to `facet` as its three vertex lines.
  template <class Facet>
  void forEachFacet(size_t begin, size_t end, Facet facet) const {
    forEachTriangle(mesh_, begin, end, [&](int64_t a, int64_t b, int64_t c) { facet(lines_[a], lines_[b], lines_[c]); });
  }

  const Mesh& mesh_;
  const VertexLines lines_;
  std::vector<uint64_t> starts_;  // of each part, then the end
};

constexpr std::string_view kSolid = "solid ", kEndSolid = "endsolid ";

// The text of `shape` and then `tail`, as the runs of text between meshes' facets and the
// facets' parts.
class StlParts final : public BytesInParts {
 public:
  StlParts(const Shape& shape, std::string_view tail) {
    add(shape);
    text_.append(tail.data(), tail.size());
    endText();
  }
  size_t parts() const override { return parts_.size(); }
  uint64_t start(size_t part) const override { return starts_[part]; }
  void make(size_t part, char* to) const override {
    const Part& p = parts_[part];
    if (p.facets) return p.facets->make(p.index, to);
    std::copy(texts_[p.index].begin(), texts_[p.index].end(), to);
  }

 private:
  struct Part {
    const MeshFacets* facets;  // or none: texts_[index]
    size_t index;
  };

  // As appendStl adds it.
  void add(const Shape& shape) {
    if (const auto* group = dynamic_cast<const Group*>(&shape)) {
      for (size_t m = 0; m < group->members.size(); ++m) {
        if (m > 0) text_ += '\n';
        add(*group->members[m]);
      }
    } else if (const auto* mesh = dynamic_cast<const Mesh*>(&shape)) {
      text_.append(kSolid.data(), kSolid.size()).append(mesh->name.data(), mesh->name.size()) += '\n';
      const MeshFacets& facets = *meshes_.emplace_back(std::make_unique<MeshFacets>(*mesh));
      if (facets.parts() > 0) endText();
      for (size_t p = 0; p < facets.parts(); ++p) push({&facets, p}, facets.start(p + 1) - facets.start(p));
      text_.append(kEndSolid.data(), kEndSolid.size()).append(mesh->name.data(), mesh->name.size());
    } else {
      shape.appendStl(text_);
    }
  }
  void endText() {
    if (text_.empty()) return;
    push({nullptr, texts_.size()}, text_.size());
    texts_.push_back(std::move(text_));
    text_ = StlText();
  }
  void push(Part part, uint64_t size) {
    parts_.push_back(part);
    starts_.push_back(starts_.back() + size);
  }

  std::vector<std::unique_ptr<MeshFacets>> meshes_;
  std::vector<StlText> texts_;
  StlText text_;  // the text since the last part
  std::vector<Part> parts_;
  std::vector<uint64_t> starts_{0};
};

}  // namespace

std::unique_ptr<BytesInParts> stlInParts(const Shape& shape, std::string_view tail) {
  return std::make_unique<StlParts>(shape, tail);
}

void Mesh::appendStl(StlText& out) const {
  const MeshFacets facets(*this);
  out.append(kSolid.data(), kSolid.size()).append(name.data(), name.size()) += '\n';
  // Room for the end line too, and the line feed that follows a mesh in a group or a saved
  // file, so that a few bytes more do not move the whole text again: at 1M facets that was a
  // copy of 235 MB, in twice its memory. Growth stays geometric for a text of many meshes.
  const size_t base = out.size();
  const size_t needed = base + facets.size() + kEndSolid.size() + name.size() + 1;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out.resize(base + facets.size());
  forEachPiece(facets.parts(), 1, [&](size_t part, size_t, size_t) { facets.make(part, out.data() + base + facets.start(part)); });
  out.append(kEndSolid.data(), kEndSolid.size()).append(name.data(), name.size());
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
