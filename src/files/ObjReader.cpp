#include "files/ObjReader.h"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/NumberText.h"
#include "files/TextScan.h"
#include "base/Threads.h"

namespace ruruziv {

namespace {

[[noreturn]] void indexOutOfRange(std::string_view piece) {
  throw FormatError("OBJ face index out of range: " + fieldInMessage(piece));
}

// Optional sign, a digit, further digits; underscores may follow any digit.
int64_t parseInteger(std::string_view piece) {
  // The common form: up to 18 plain digits, which cannot overflow.
  if (!piece.empty() && piece.size() <= 18) {
    int64_t value = 0;
    size_t i = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) value = value * 10 + (piece[i] - '0');
    if (i == piece.size()) return value;
  }
  size_t i = 0;
  const bool negative = !piece.empty() && piece[0] == '-';
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) ++i;
  if (i >= piece.size() || piece[i] < '0' || piece[i] > '9')
    throw FormatError("invalid integer: " + fieldInMessage(piece));
  // Accumulated as a negative number, which reaches the smallest 64-bit value too.
  int64_t value = 0;
  bool overflow = false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '_') continue;  // after a digit: the first character after the sign is one
    if (c < '0' || c > '9') throw FormatError("invalid integer: " + fieldInMessage(piece));
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) overflow = true;
    else value = value * 10 - digit;
  }
  if (overflow || (!negative && value == kMin)) throw FormatError("Parsed integer outside of valid range");
  return negative ? value : -value;
}

// A face index as the file gives it, resolved: positive counts from 1, negative counts back
// from the vertices read so far. Forward references are checked once the file is read.
struct PendingIndex {
  int64_t index;
  std::string_view piece;  // in the text, which outlives the reading
};

// An index ahead of its vertex, kept until the end of the file in a list that doubles.
constexpr uint64_t kForwardIndex = charges::kGrowing * sizeof(PendingIndex);

// The piece of the field at `p` before its first "/", parsed, with `p` moved past the field.
// Plain digits, the common form, are read in the one scan that finds the field's end.
int64_t fieldIndex(const char*& p, const char* end, std::string_view& piece) {
  const char* const start = p;
  uint64_t digits = 0;
  for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
  // Up to 18 digits, which cannot overflow, ending the piece.
  if (p > start && p - start <= 18 && (p == end || isSpace(*p) || *p == '/')) {
    piece = std::string_view(start, static_cast<size_t>(p - start));
    while (p < end && !isSpace(*p)) ++p;
    return static_cast<int64_t>(digits);
  }
  p = start;
  const char* slash = nullptr;
  for (; p < end && !isSpace(*p); ++p)
    if (*p == '/' && !slash) slash = p;
  piece = std::string_view(start, static_cast<size_t>((slash ? slash : p) - start));
  return parseInteger(piece);
}

// The corners of a face line with `known` vertices before it, each to `corner(index)`; those
// past the known vertices go to `ahead(index, piece)` too.
template <class Corner, class Ahead>
void readCorners(std::string_view line, size_t pos, int64_t known, Corner&& corner, Ahead&& ahead) {
  const char* p = line.data() + pos;
  const char* const end = line.data() + line.size();
  for (;;) {
    while (p < end && isSpace(*p)) ++p;
    if (p == end) break;
    std::string_view piece;
    const int64_t n = fieldIndex(p, end, piece);
    int64_t index;
    if (n > 0) {
      index = n - 1;
      if (index >= known) ahead(index, piece);
    } else {
      if (n == 0 || n < -known) indexOutOfRange(piece);
      index = known + n;
    }
    corner(index);
  }
}

// The next coordinate of a vertex line at or after `pos`.
double readCoordinate(std::string_view line, size_t& pos) {
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  // The common plain form straight from the line, when from_chars stops at the field's end:
  // it then reads what parseNumber reads of the field alone.
  const char* const p = line.data() + pos;
  const char* const end = line.data() + line.size();
  const char* const first = p < end && *p == '-' ? p + 1 : p;
  if (first < end && static_cast<unsigned char>(*first - '0') < 10) {
    double value = 0;
    const auto r = std::from_chars(p, end, value);
    if (r.ec == std::errc() && (r.ptr == end || isSpace(*r.ptr))) {
      pos = static_cast<size_t>(r.ptr - line.data());
      return value;
    }
  }
  const std::string_view field = nextField(line, pos);
  if (field.empty()) throw FormatError("OBJ vertex coordinates expected");
  return parseNumber(field);
}

PointPtr readVertex(std::string_view line, size_t pos) {
  double xyz[3];
  for (double& coordinate : xyz) coordinate = readCoordinate(line, pos);
  return newPoint(xyz[0], xyz[1], xyz[2]);
}

// Calls `take(line)` for each line of the text: lines end at LF, and a CR right before it goes
// with it. A lone CR is an ordinary byte.
template <class Take>
void forEachLine(std::string_view text, Take take) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    take(text.substr(start, end - start));
    start = end + 1;
  }
}

enum class ObjLine { Vertex, Face, Other };

// The line's kind, and in `pos` where its fields begin.
ObjLine kindOf(std::string_view line, size_t& pos) {
  // The common form: the keyword at the line's start, a blank after it.
  if (line.size() >= 2 && isSpace(line[1]) && (line[0] == 'v' || line[0] == 'f')) {
    pos = 1;
    return line[0] == 'v' ? ObjLine::Vertex : ObjLine::Face;
  }
  const std::string_view keyword = nextField(line, pos);
  return keyword == "v" ? ObjLine::Vertex : keyword == "f" ? ObjLine::Face : ObjLine::Other;
}

// The bytes parsed go to `progress` a megabyte at a time.
MeshPtr readOnOneThread(std::string_view text, MemoryBudget& budget, Progress* progress = nullptr) {
  budget.charge(charges::kMesh);
  auto mesh = newMesh("");
  std::vector<PendingIndex> forward;
  Face corners;
  size_t counted = 0;
  forEachLine(text, [&](std::string_view line) {
    const auto parsed = static_cast<size_t>(line.data() - text.data());
    if (progress && parsed - counted >= (size_t{1} << 20)) progress->add(parsed - std::exchange(counted, parsed));
    size_t pos = 0;
    switch (kindOf(line, pos)) {
      case ObjLine::Vertex:
        budget.charge(charges::kPoint);
        growCharged(budget, mesh->vertices, 1, [&] { mesh->vertices.push_back(readVertex(line, pos)); });
        break;
      case ObjLine::Face: {
        const size_t forwardBefore = forward.size();
        corners.clear();
        readCorners(
            line, pos, static_cast<int64_t>(mesh->vertices.size()), [&](int64_t index) { corners.push_back(index); },
            [&](int64_t index, std::string_view piece) { forward.push_back({index, piece}); });
        // `corners` is scratch space: the face is stored at its exact size.
        budget.charge((forward.size() - forwardBefore) * kForwardIndex + mesh->faces.startGrowthBytes(corners.size()));
        growCharged(budget, mesh->faces.cornerGrowthBytes(corners.size()), mesh->faces.cornerBytes(),
                    [&] { mesh->faces.emplace_back(corners.begin(), corners.end()); });
        break;
      }
      case ObjLine::Other: break;
    }
  });
  const auto total = static_cast<int64_t>(mesh->vertices.size());
  for (const PendingIndex& p : forward)
    if (p.index >= total) indexOutOfRange(p.piece);
  if (progress) progress->add(text.size() - counted);
  chargePicture(budget, mesh->vertices.size());
  return mesh;
}

// One piece of the text: the lines that begin in its share of the bytes.
struct ObjPiece {
  size_t vertices = 0, faces = 0, corners = 0;  // in its lines
  size_t firstVertex = 0, firstFace = 0, firstCorner = 0;  // before it
  size_t forward = 0;        // its indices ahead of their vertices
  int64_t lastForward = -1;  // the largest of them
};

// The fields of a face line after its keyword, as readCorners splits them.
size_t fieldCount(std::string_view line, size_t pos) {
  // Each field begins where a blank (or the keyword's end, which a blank follows) ends.
  size_t count = 0;
  bool afterBlank = true;
  for (; pos < line.size(); ++pos) {
    const bool blank = isSpace(line[pos]);
    count += afterBlank && !blank;
    afterBlank = blank;
  }
  return count;
}

void countLines(std::string_view text, ObjPiece& piece) {
  forEachLine(text, [&](std::string_view line) {
    size_t pos = 0;
    switch (kindOf(line, pos)) {
      case ObjLine::Vertex: ++piece.vertices; break;
      case ObjLine::Face:
        ++piece.faces;
        piece.corners += fieldCount(line, pos);
        break;
      case ObjLine::Other: break;
    }
  });
}

// Writes the piece's vertices and faces in their places; false at a fault, or when its lines
// are not those counted (a file that changed in between).
template <class Index>
bool fillPiece(std::string_view text, ObjPiece& piece, Mesh& mesh, Index* cornerAt, size_t* faceEnd) {
  const size_t vertexLimit = piece.firstVertex + piece.vertices, faceLimit = piece.firstFace + piece.faces,
               cornerLimit = piece.firstCorner + piece.corners;
  size_t vertex = piece.firstVertex, face = piece.firstFace, corner = piece.firstCorner;
  const auto put = [&](int64_t index) {
    if (corner == cornerLimit) throw FormatError("OBJ faces miscounted");
    cornerAt[corner++] = static_cast<Index>(index);
  };
  const auto ahead = [&](int64_t index, std::string_view) {
    ++piece.forward;
    piece.lastForward = std::max(piece.lastForward, index);
  };
  try {
    forEachLine(text, [&](std::string_view line) {
      size_t pos = 0;
      switch (kindOf(line, pos)) {
        case ObjLine::Vertex:
          if (vertex == vertexLimit) throw FormatError("OBJ vertices miscounted");
          mesh.vertices[vertex++] = readVertex(line, pos);
          break;
        case ObjLine::Face:
          if (face == faceLimit) throw FormatError("OBJ faces miscounted");
          readCorners(line, pos, static_cast<int64_t>(vertex), put, ahead);
          faceEnd[face++] = corner;
          break;
        case ObjLine::Other: break;
      }
    });
  } catch (const FormatError&) {
    return false;  // the one-thread reading tells which fault comes first
  }
  return vertex == vertexLimit && face == faceLimit && corner == cornerLimit;
}

// The pieces of a text, where `linesOf(p, buffer)` gives piece p's lines (nullopt when they
// cannot be had whole), each read twice: its lines are counted first, so that each piece
// knows the vertices before it (for negative indices) and writes its vertices and faces in
// their places.
template <class LinesOf>
MeshPtr readPieces(size_t count, MemoryBudget& budget, const LinesOf& linesOf) {
  budget.charge(count * sizeof(ObjPiece));
  std::vector<ObjPiece> pieces(count);
  tbb::enumerable_thread_specific<std::vector<char>> buffers;
  // The pieces not yet begun are passed over from the first that cannot be had.
  std::atomic<bool> whole = true;
  forEachPiece(count, 1, [&](size_t p, size_t, size_t) {
    if (!whole) return;
    const std::optional<std::string_view> text = linesOf(p, buffers.local());
    if (text) countLines(*text, pieces[p]);
    else whole = false;
  });
  if (!whole) return nullptr;
  size_t vertices = 0, faces = 0, corners = 0;
  for (ObjPiece& piece : pieces) {
    piece.firstVertex = std::exchange(vertices, vertices + piece.vertices);
    piece.firstFace = std::exchange(faces, faces + piece.faces);
    piece.firstCorner = std::exchange(corners, corners + piece.corners);
  }
  budget.charge(charges::kMesh + vertices * charges::kVertex + faces * charges::kFace + corners * charges::kFaceIndex);
  auto mesh = newMesh("");
  mesh->vertices.resize(vertices);
  size_t* const faceEnd = mesh->faces.growFaceEnds(faces);
  const auto fillPieces = [&](auto* cornerAt) {
    forEachPiece(count, 1, [&](size_t p, size_t, size_t) {
      if (!whole) return;
      const std::optional<std::string_view> text = linesOf(p, buffers.local());
      if (!text || !fillPiece(*text, pieces[p], *mesh, cornerAt, faceEnd)) whole = false;
    });
  };
  // Every corner kept names one of the vertices (the others are faults), so 32 bits hold them
  // when there are no more than 2^32 vertices.
  if (vertices <= size_t{UINT32_MAX} + 1) fillPieces(mesh->faces.growNarrowCorners(corners));
  else fillPieces(mesh->faces.growCorners(corners));
  if (!whole) return nullptr;
  mesh->faces.dropStartsIfOneSize();
  size_t forward = 0;
  for (const ObjPiece& piece : pieces) {
    if (piece.lastForward >= static_cast<int64_t>(vertices)) return nullptr;
    forward += piece.forward;
  }
  budget.charge(forward * kForwardIndex);
  chargePicture(budget, mesh->vertices.size());
  return mesh;
}

size_t pieceCount(uint64_t size, size_t pieceBytes) { return static_cast<size_t>((size + pieceBytes - 1) / pieceBytes); }

}  // namespace

bool worthReadingInPieces(uint64_t size) { return parallelForm(threadsAvailable() > 1 && size >= (uint64_t{4} << 20)); }

Reading readObjTextInPieces(std::string_view text, MemoryBudget budget, size_t pieceBytes) {
  return readingOf(readPieces(pieceCount(text.size(), pieceBytes), budget, [&](size_t p, std::vector<char>&) {
    return std::optional(linesBeginningIn(text, p * pieceBytes, std::min(text.size(), (p + 1) * pieceBytes)));
  }));
}

Reading readObjFileInPieces(int fd, uint64_t size, MemoryBudget budget, Progress* progress, size_t pieceBytes) {
  // Each thread's buffer holds a piece and a line that runs on past it by up to a piece.
  budget.charge(static_cast<uint64_t>(threadsAvailable()) * (3 * uint64_t{pieceBytes} + (64 << 10)));
  MeshPtr mesh = readPieces(pieceCount(size, pieceBytes), budget, [&](size_t p, std::vector<char>& buffer) {
    const uint64_t begin = uint64_t{p} * pieceBytes, end = std::min<uint64_t>(size, begin + pieceBytes);
    if (progress) progress->add((end - begin) / 2);  // each piece is read twice
    if (beforeReadingForTests) beforeReadingForTests(begin);
    return readLinesBeginningIn(fd, begin, end, size, buffer, pieceBytes);
  });
  return readingOf(mesh && endsAt(fd, size) ? mesh : nullptr);
}

MeshPtr readObjText(std::string_view text, MemoryBudget budget) { return readOnOneThread(text, budget); }

MeshPtr readObjFile(ReadableFile& file, MemoryBudget budget, Progress* progress) {
  const FileBytes bytes = file.readAll(budget);
  return readOnOneThread(bytes, budget, progress);
}

MeshPtr readObj(const std::string& path) {
  ReadableFile file(path);
  return readObjFile(file);
}

}  // namespace ruruziv
