#include "files/ObjReader.h"

#include <limits>
#include <vector>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/NumberText.h"
#include "files/TextScan.h"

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

// `corners` is scratch space: the face is stored at its exact size.
void readFace(std::string_view line, size_t pos, Mesh& mesh, Face& corners, std::vector<PendingIndex>& forward,
              MemoryBudget& budget) {
  corners.clear();
  const auto known = static_cast<int64_t>(mesh.vertices.size());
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
      if (index >= known) {
        budget.charge(charges::kForwardIndex);
        forward.push_back({index, piece});
      }
    } else {
      if (n == 0 || n < -known) indexOutOfRange(piece);
      index = known + n;
    }
    corners.push_back(index);
  }
  budget.charge(charges::kFace + corners.size() * charges::kFaceIndex);
  mesh.faces.emplace_back(corners.begin(), corners.end());
}

void readVertex(std::string_view line, size_t pos, Mesh& mesh, MemoryBudget& budget) {
  double xyz[3];
  for (double& coordinate : xyz) {
    const std::string_view field = nextField(line, pos);
    if (field.empty()) throw FormatError("OBJ vertex coordinates expected");
    coordinate = parseNumber(field);
  }
  budget.charge(charges::kVertex);
  mesh.vertices.push_back(newPoint(xyz[0], xyz[1], xyz[2]));
}

}  // namespace

MeshPtr readObjText(std::string_view text, MemoryBudget budget) {
  budget.charge(charges::kMesh);
  auto mesh = newMesh("");
  std::vector<PendingIndex> forward;
  Face corners;
  size_t start = 0;
  while (start < text.size()) {
    // Lines end at LF; a CR right before it goes with it. A lone CR is an ordinary byte.
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t pos = 0;
    const std::string_view keyword = nextField(line, pos);
    if (keyword == "v") readVertex(line, pos, *mesh, budget);
    else if (keyword == "f") readFace(line, pos, *mesh, corners, forward, budget);
  }
  const auto total = static_cast<int64_t>(mesh->vertices.size());
  for (const PendingIndex& p : forward)
    if (p.index >= total) indexOutOfRange(p.piece);
  return mesh;
}

MeshPtr readObj(const std::string& path) { return readObjText(readWholeFile(path)); }

}  // namespace ruruziv
