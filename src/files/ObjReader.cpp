#include "files/ObjReader.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/NumberText.h"
#include "files/TextScan.h"
#include "files/Threads.h"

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

// The corners of a face line with `known` vertices before it; the indices past them go to
// `forward` too.
void readCorners(std::string_view line, size_t pos, int64_t known, Face& corners, std::vector<PendingIndex>& forward) {
  corners.clear();
  for (;;) {
    // The piece of the next field before its first "/", found in one scan of the field.
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    if (pos == line.size()) break;
    const size_t start = pos;
    size_t slash = std::string_view::npos;
    for (; pos < line.size() && !isSpace(line[pos]); ++pos)
      if (line[pos] == '/' && slash == std::string_view::npos) slash = pos;
    const std::string_view piece = line.substr(start, (slash == std::string_view::npos ? pos : slash) - start);
    const int64_t n = parseInteger(piece);
    int64_t index;
    if (n > 0) {
      index = n - 1;
      if (index >= known) forward.push_back({index, piece});
    } else {
      if (n == 0 || n < -known) indexOutOfRange(piece);
      index = known + n;
    }
    corners.push_back(index);
  }
}

PointPtr readVertex(std::string_view line, size_t pos) {
  double xyz[3];
  for (double& coordinate : xyz) {
    const std::string_view field = nextField(line, pos);
    if (field.empty()) throw FormatError("OBJ vertex coordinates expected");
    coordinate = parseNumber(field);
  }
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
  const std::string_view keyword = nextField(line, pos);
  return keyword == "v" ? ObjLine::Vertex : keyword == "f" ? ObjLine::Face : ObjLine::Other;
}

MeshPtr readOnOneThread(std::string_view text, MemoryBudget& budget) {
  budget.charge(charges::kMesh);
  auto mesh = newMesh("");
  std::vector<PendingIndex> forward;
  Face corners;
  forEachLine(text, [&](std::string_view line) {
    size_t pos = 0;
    switch (kindOf(line, pos)) {
      case ObjLine::Vertex:
        budget.charge(charges::kVertex);
        mesh->vertices.push_back(readVertex(line, pos));
        break;
      case ObjLine::Face: {
        const size_t forwardBefore = forward.size();
        readCorners(line, pos, static_cast<int64_t>(mesh->vertices.size()), corners, forward);
        // `corners` is scratch space: the face is stored at its exact size.
        budget.charge((forward.size() - forwardBefore) * charges::kForwardIndex + charges::kFace +
                      corners.size() * charges::kFaceIndex);
        mesh->faces.emplace_back(corners.begin(), corners.end());
        break;
      }
      case ObjLine::Other: break;
    }
  });
  const auto total = static_cast<int64_t>(mesh->vertices.size());
  for (const PendingIndex& p : forward)
    if (p.index >= total) indexOutOfRange(p.piece);
  return mesh;
}

// One piece of the text, ending at a line end, as the parallel reading leaves it.
struct ObjPiece {
  std::string_view text;
  size_t vertices = 0, faces = 0, corners = 0;  // in its lines
  size_t firstVertex = 0, firstFace = 0, firstCorner = 0;  // before it
  std::vector<PendingIndex> forward;
  bool readable = true;
};

// The fields of a face line after its keyword, as readCorners splits them.
size_t fieldCount(std::string_view line, size_t pos) {
  size_t count = 0;
  while (!nextField(line, pos).empty()) ++count;
  return count;
}

// The pieces of about `size` bytes, each ending at a line end.
std::vector<ObjPiece> piecesOf(std::string_view text, size_t size) {
  std::vector<ObjPiece> pieces;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.size(), start + size);
    if (end < text.size()) {
      const size_t lineEnd = text.find('\n', end);
      end = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    }
    pieces.emplace_back().text = text.substr(start, end - start);
    start = end;
  }
  return pieces;
}

constexpr size_t kPieceBytes = size_t{1} << 20;

}  // namespace

// The pieces' lines are counted first, so that each piece knows the vertices before it (for
// negative indices) and writes its vertices and faces in their places.
MeshPtr readObjTextInPieces(std::string_view text, MemoryBudget& budget, size_t pieceBytes) {
  std::vector<ObjPiece> pieces = piecesOf(text, pieceBytes);
  forEachPiece(pieces.size(), 1, [&](size_t p, size_t, size_t) {
    ObjPiece& piece = pieces[p];
    forEachLine(piece.text, [&](std::string_view line) {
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
  });
  size_t vertices = 0, faces = 0, corners = 0;
  for (ObjPiece& piece : pieces) {
    piece.firstVertex = std::exchange(vertices, vertices + piece.vertices);
    piece.firstFace = std::exchange(faces, faces + piece.faces);
    piece.firstCorner = std::exchange(corners, corners + piece.corners);
  }
  budget.charge(charges::kMesh + vertices * charges::kVertex + faces * charges::kFace + corners * charges::kFaceIndex);
  auto mesh = newMesh("");
  mesh->vertices.resize(vertices);
  int64_t* const cornerAt = mesh->faces.growCorners(corners);
  size_t* const faceEnd = mesh->faces.growFaceEnds(faces);
  forEachPiece(pieces.size(), 1, [&](size_t p, size_t, size_t) {
    ObjPiece& piece = pieces[p];
    size_t vertex = piece.firstVertex, face = piece.firstFace, corner = piece.firstCorner;
    Face found;
    try {
      forEachLine(piece.text, [&](std::string_view line) {
        size_t pos = 0;
        switch (kindOf(line, pos)) {
          case ObjLine::Vertex: mesh->vertices[vertex++] = readVertex(line, pos); break;
          case ObjLine::Face:
            readCorners(line, pos, static_cast<int64_t>(vertex), found, piece.forward);
            // The count of the first pass holds the corners; anything else ends this reading.
            if (corner + found.size() > piece.firstCorner + piece.corners) throw FormatError("OBJ corners miscounted");
            std::copy(found.begin(), found.end(), cornerAt + corner);
            corner += found.size();
            faceEnd[face++] = corner;
            break;
          case ObjLine::Other: break;
        }
      });
    } catch (const FormatError&) {
      piece.readable = false;
    }
  });
  size_t forward = 0;
  for (const ObjPiece& piece : pieces) {
    if (!piece.readable) return nullptr;
    for (const PendingIndex& p : piece.forward)
      if (p.index >= static_cast<int64_t>(vertices)) return nullptr;
    forward += piece.forward.size();
  }
  budget.charge(forward * charges::kForwardIndex);
  return mesh;
}

MeshPtr readObjText(std::string_view text, MemoryBudget budget) {
  if (threadsAvailable() > 1 && text.size() >= 4 * kPieceBytes) {
    // The parallel reading's charges are its own: when it gives way, its memory is free again.
    MemoryBudget parallelBudget = budget;
    try {
      if (MeshPtr mesh = readObjTextInPieces(text, parallelBudget, kPieceBytes)) return mesh;
    } catch (const ModelTooLarge&) {
      // The one-thread reading may meet a fault before it runs out of memory.
    }
  }
  return readOnOneThread(text, budget);
}

MeshPtr readObj(const std::string& path) { return readObjText(readWholeFile(path)); }

}  // namespace ruruziv
