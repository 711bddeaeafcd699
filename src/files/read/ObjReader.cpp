#include "files/read/ObjReader.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/io/LineSpans.h"
#include "files/NumberText.h"
#include "files/TextScan.h"
#include "base/Threads.h"

namespace ruruziv {

namespace {

[[noreturn]] void indexOutOfRange(std::string_view indexText) {
  throw FormatError("OBJ face index out of range: " + fieldInMessage(indexText));
}

// Optional sign, a digit, further digits; underscores may follow any digit.
int64_t parseInteger(std::string_view text) {
  // The common form: up to 18 plain digits, which cannot overflow.
  if (!text.empty() && text.size() <= 18) {
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    if (i == text.size()) return value;
  }
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9')
    throw FormatError("invalid integer: " + fieldInMessage(text));
  // Accumulated as a negative number, which reaches the smallest 64-bit value too.
  int64_t value = 0;
  bool overflow = false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') continue;  // after a digit: the first character after the sign is one
    if (c < '0' || c > '9') throw FormatError("invalid integer: " + fieldInMessage(text));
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
  std::string_view indexText;  // in the text, which outlives the reading
};

// An index ahead of its vertex, kept until the end of the file in a list that doubles.
constexpr uint64_t kForwardIndex = charges::kGrowing * sizeof(PendingIndex);

// The index at `p`, the part of the field before its first "/", parsed, with its text in
// `indexText` and `p` moved past the field. Plain digits, the common form, are read in the one
// scan that finds the field's end.
int64_t fieldIndex(const char*& p, const char* end, std::string_view& indexText) {
  // Scanned with a pointer of its own, which stays in a register: `p` is moved once.
  const char* const start = p;
  const char* q = start;
  uint64_t digits = 0;
  for (; q < end && static_cast<unsigned char>(*q - '0') < 10; ++q) digits = digits * 10 + static_cast<unsigned>(*q - '0');
  // Up to 18 digits, which cannot overflow, ending the index.
  if (q > start && q - start <= 18 && (q == end || isSpace(*q) || *q == '/')) {
    indexText = std::string_view(start, static_cast<size_t>(q - start));
    while (q < end && !isSpace(*q)) ++q;
    p = q;
    return static_cast<int64_t>(digits);
  }
  const char* slash = nullptr;
  for (q = start; q < end && !isSpace(*q); ++q)
    if (*q == '/' && !slash) slash = q;
  p = q;
  indexText = std::string_view(start, static_cast<size_t>((slash ? slash : q) - start));
  return parseInteger(indexText);
}

// Each field of a face line at or after `pos`, to `take(index, indexText)` with the index as the
// file gives it.
template <class Take>
void forEachIndex(std::string_view line, size_t pos, Take&& take) {
  const char* p = line.data() + pos;
  const char* const end = line.data() + line.size();
  for (;;) {
    while (p < end && isSpace(*p)) ++p;
    if (p == end) break;
    std::string_view indexText;
    const int64_t n = fieldIndex(p, end, indexText);
    take(n, indexText);
  }
}

// The corners of a face line with `known` vertices before it, each to `corner(index)`; those
// past the known vertices go to `ahead(index, indexText)` too.
template <class Corner, class Ahead>
void readCorners(std::string_view line, size_t pos, int64_t known, Corner&& corner, Ahead&& ahead) {
  forEachIndex(line, pos, [&](int64_t n, std::string_view indexText) {
    int64_t index;
    if (n > 0) {
      index = n - 1;
      if (index >= known) ahead(index, indexText);
    } else {
      if (n == 0 || n < -known) indexOutOfRange(indexText);
      index = known + n;
    }
    corner(index);
  });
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

enum class ObjLine { Vertex, Face, Object, Other };

// The line's kind, and in `pos` where its fields begin.
ObjLine kindOf(std::string_view line, size_t& pos) {
  // The common form: the keyword at the line's start, a blank after it.
  if (line.size() >= 2 && isSpace(line[1]) && (line[0] == 'v' || line[0] == 'f')) {
    pos = 1;
    return line[0] == 'v' ? ObjLine::Vertex : ObjLine::Face;
  }
  const std::string_view keyword = nextField(line, pos);
  if (keyword == "o") return ObjLine::Object;
  return keyword == "v" ? ObjLine::Vertex : keyword == "f" ? ObjLine::Face : ObjLine::Other;
}

// The name an "o" line gives its object: the rest of the line, trimmed. The mesh keeps no
// name (what Save writes names none); the names go beside it.
std::string objectName(std::string_view line, size_t pos) { return std::string(trim(line.substr(pos))); }

// The bytes parsed go to `progress`, and the time is checked, a megabyte at a time; the
// objects' names to `names`.
MeshPtr readOnOneThread(std::string_view text, MemoryBudget& budget, Progress* progress = nullptr,
                        std::vector<std::string>* names = nullptr) {
  budget.charge(charges::kMesh);
  auto mesh = newMesh("");
  std::vector<PendingIndex> forward;
  Face corners;  // a face line's, charged as it grows: one line may hold every corner of the text
  size_t counted = 0;
  forEachLine(text.substr(byteOrderMarkBytes(text)), [&](std::string_view line) {
    const auto parsed = static_cast<size_t>(line.data() - text.data());
    if (parsed - counted >= (size_t{1} << 20)) {
      budget.checkTime();
      if (progress) progress->add(parsed - counted);
      counted = parsed;
    }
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
            line, pos, static_cast<int64_t>(mesh->vertices.size()),
            [&](int64_t index) { pushCharged(corners, index, budget); },
            [&](int64_t index, std::string_view indexText) { forward.push_back({index, indexText}); });
        // `corners` is scratch space: the face is stored at its exact size.
        budget.charge((forward.size() - forwardBefore) * kForwardIndex + mesh->faces.startGrowthBytes(corners.size()));
        growCharged(budget, mesh->faces.cornerGrowthBytes(corners.size()), mesh->faces.cornerBytes(),
                    [&] { mesh->faces.emplace_back(corners.begin(), corners.end()); });
        break;
      }
      case ObjLine::Object:
        if (names) {
          names->push_back(objectName(line, pos));
          budget.charge(names->back().size() + sizeof(std::string));
        }
        break;
      case ObjLine::Other: break;
    }
  });
  const auto total = static_cast<int64_t>(mesh->vertices.size());
  for (const PendingIndex& p : forward)
    if (p.index >= total) indexOutOfRange(p.indexText);
  if (progress) progress->add(text.size() - counted);
  chargePicture(budget, mesh->vertices.size());
  return mesh;
}

// ---- in pieces

// The points a piece charges at a time, before it makes them.
constexpr size_t kPointsCharged = 4096;

// What a piece's lines say, read before the vertices in the pieces before it are counted.
// Its corners are the file's indices less one; a negative index is kept aside as the piece's
// own vertices before it plus the index, made whole when the piece takes its place. Each on
// cache lines of its own: the threads fill neighbouring pieces at once.
struct alignas(64) ParsedPiece {
  struct Relative {
    size_t corner;
    int64_t offset;
  };
  // From `corner` on, the faces have `known` of the piece's vertices before them.
  struct Run {
    size_t corner;
    int64_t known;
  };

  std::vector<PointPtr> points;
  std::vector<uint32_t> corners;  // 0 where a relative index goes
  std::vector<Relative> relative;
  std::vector<Run> runs;
  std::vector<size_t> faceEnds;  // kept from the first face of another size on
  std::vector<std::string> names;  // of its "o" lines
  size_t faces = 0, faceSize = 0;
  bool mixed = false;  // faces of more than one size
  // The corners at or past the piece's vertices before them, any of which may be ahead of its
  // vertex: how many, the least and greatest distance past, and the greatest index.
  size_t ahead = 0;
  int64_t leastPast = std::numeric_limits<int64_t>::max(), mostPast = -1, largest = -1;
  size_t vertexBytes = 0, faceBytes = 0;  // of its vertex lines, and of its face lines
  bool sound = false;  // false at a fault, or when its lines could not be had

  // Empties the lists, keeping their room for the next piece.
  void clear() {
    points.clear();
    corners.clear();
    relative.clear();
    runs.clear();
    faceEnds.clear();
    names.clear();
    faces = faceSize = ahead = vertexBytes = faceBytes = 0;
    mixed = sound = false;
    leastPast = std::numeric_limits<int64_t>::max();
    mostPast = largest = -1;
  }
  size_t faceEnd(size_t face) const { return mixed ? faceEnds[face] : (face + 1) * faceSize; }
};

// An index past 32 bits, which the one-thread reading takes.
struct WideIndex {};

void readFace(std::string_view line, size_t pos, ParsedPiece& piece, LockedBudget& budget) {
  const size_t first = piece.corners.size();
  const auto known = static_cast<int64_t>(piece.points.size());
  if (piece.runs.empty() || piece.runs.back().known != known) pushCharged(piece.runs, ParsedPiece::Run{first, known}, budget);
  // Kept here for the line, where they stay in registers.
  size_t ahead = 0;
  int64_t leastPast = piece.leastPast, mostPast = piece.mostPast, largest = piece.largest;
  forEachIndex(line, pos, [&](int64_t n, std::string_view field) {
    if (n > 0) {
      const int64_t index = n - 1;
      if (index > int64_t{UINT32_MAX}) throw WideIndex();
      if (index >= known) {
        ++ahead;
        leastPast = std::min(leastPast, index - known);
        mostPast = std::max(mostPast, index - known);
        largest = std::max(largest, index);
      }
      pushCharged(piece.corners, static_cast<uint32_t>(index), budget);
      return;
    }
    if (n == 0) indexOutOfRange(field);
    pushCharged(piece.relative, ParsedPiece::Relative{piece.corners.size(), known + n}, budget);
    pushCharged(piece.corners, uint32_t{0}, budget);
  });
  piece.ahead += ahead;
  piece.leastPast = leastPast;
  piece.mostPast = mostPast;
  piece.largest = largest;
  const size_t size = piece.corners.size() - first;
  if (piece.faces == 0) {
    piece.faceSize = size;
  } else if (!piece.mixed && size != piece.faceSize) {
    piece.mixed = true;
    for (size_t f = 0; f < piece.faces; ++f) pushCharged(piece.faceEnds, (f + 1) * piece.faceSize, budget);
  }
  if (piece.mixed) pushCharged(piece.faceEnds, piece.corners.size(), budget);
  ++piece.faces;
}

// Reads the lines of a piece into `piece`; false at a fault, which the one-thread reading then
// tells, or at an index past 32 bits.
bool readPiece(std::string_view text, ParsedPiece& piece, LockedBudget& budget) {
  piece.clear();
  size_t pointsCharged = 0;
  bool sound = true;
  try {
    forEachLine(text, [&](std::string_view line) {
      size_t pos = 0;
      switch (kindOf(line, pos)) {
        case ObjLine::Vertex:
          if (piece.points.size() == pointsCharged) {
            budget.charge(kPointsCharged * charges::kPoint);
            pointsCharged += kPointsCharged;
          }
          pushCharged(piece.points, readVertex(line, pos), budget);
          piece.vertexBytes += line.size() + 1;
          break;
        case ObjLine::Face:
          readFace(line, pos, piece, budget);
          piece.faceBytes += line.size() + 1;
          break;
        case ObjLine::Object:
          pushCharged(piece.names, objectName(line, pos), budget);
          budget.charge(piece.names.back().size());
          break;
        case ObjLine::Other: break;
      }
    });
  } catch (const FormatError&) {
    sound = false;
  } catch (const WideIndex&) {
    sound = false;
  }
  budget.refund((pointsCharged - piece.points.size()) * charges::kPoint);
  return sound;
}

// The room a list filled piece by piece takes when it must grow to hold `needed` items, the
// piece's `added` from its lines of `lineBytes`: as many more as the bytes after the piece
// would hold in such lines alone, and a quarter. It is mapped as it is touched, and seldom
// moves.
size_t roomFor(size_t needed, size_t added, size_t lineBytes, uint64_t bytesAfter) {
  if (lineBytes == 0) return needed;
  const double more = 1.25 * static_cast<double>(added) * static_cast<double>(bytesAfter) / static_cast<double>(lineBytes);
  return needed + static_cast<size_t>(more);
}

// Puts each piece, in the text's order, after the ones before it into one mesh.
class Placing {
 public:
  Placing(Mesh& mesh, LockedBudget& budget) : mesh_(mesh), budget_(budget) {}

  // False where the piece's indices do not hold: a negative one before the first vertex, or
  // one past 32 bits.
  bool put(ParsedPiece& piece, uint64_t bytesAfter) {
    const auto firstVertex = static_cast<int64_t>(mesh_.vertices.size());
    for (const ParsedPiece::Relative& r : piece.relative)
      if (firstVertex + r.offset < 0 || firstVertex + r.offset > int64_t{UINT32_MAX}) return false;
    putVertices(piece, bytesAfter);
    const uint32_t* corners = putCorners(piece, firstVertex, bytesAfter);
    countAhead(piece, firstVertex, corners);
    putFaces(piece);
    std::move(piece.names.begin(), piece.names.end(), std::back_inserter(names_));
    return true;
  }
  std::vector<std::string>& names() { return names_; }
  // The corners ahead of their vertex so far, and the greatest index of any.
  size_t forward() const { return forward_; }
  int64_t largestForward() const { return largest_; }

 private:
  void putVertices(ParsedPiece& piece, uint64_t bytesAfter) {
    auto& vertices = mesh_.vertices;
    const size_t needed = vertices.size() + piece.points.size();
    if (needed > vertices.capacity()) {
      const size_t room = roomFor(needed, piece.points.size(), piece.vertexBytes, bytesAfter);
      const uint64_t before = vertices.capacity() * sizeof(PointPtr);
      budget_.charge(room * sizeof(PointPtr));
      vertices.reserve(room);
      budget_.refund(before);
    }
    vertices.insert(vertices.end(), std::make_move_iterator(piece.points.begin()),
                    std::make_move_iterator(piece.points.end()));
  }

  const uint32_t* putCorners(const ParsedPiece& piece, int64_t firstVertex, uint64_t bytesAfter) {
    FaceList& faces = mesh_.faces;
    const size_t count = piece.corners.size(), needed = faces.cornerCount() + count;
    if (needed * sizeof(uint32_t) > faces.cornerBytes()) {
      const size_t room = roomFor(needed, count, piece.faceBytes, bytesAfter);
      const uint64_t before = faces.cornerBytes();
      budget_.charge(room * sizeof(uint32_t));
      faces.reserve(room);
      budget_.refund(before);
    }
    uint32_t* const out = faces.growNarrowCorners(count);
    std::copy(piece.corners.begin(), piece.corners.end(), out);
    for (const ParsedPiece::Relative& r : piece.relative) out[r.corner] = static_cast<uint32_t>(firstVertex + r.offset);
    return out;
  }

  // The corners of the piece at or past the vertices before them in the file: all, none, or
  // those found in `corners` (the piece's, placed) where they lie on either side.
  void countAhead(const ParsedPiece& piece, int64_t firstVertex, const uint32_t* corners) {
    if (piece.ahead == 0 || piece.mostPast < firstVertex) return;
    largest_ = std::max(largest_, piece.largest);
    if (piece.leastPast >= firstVertex) {
      forward_ += piece.ahead;
      return;
    }
    const auto& runs = piece.runs;
    for (size_t r = 0; r < runs.size(); ++r) {
      const size_t end = r + 1 < runs.size() ? runs[r + 1].corner : piece.corners.size();
      const int64_t known = firstVertex + runs[r].known;
      for (size_t c = runs[r].corner; c < end; ++c) forward_ += corners[c] >= known;
    }
  }

  // The faces of one size, as the list has them so far, are closed at once; others one by
  // one, charged as the one-thread reading charges them.
  void putFaces(const ParsedPiece& piece) {
    FaceList& faces = mesh_.faces;
    if (piece.faces == 0) return;
    const bool sameSize = !piece.mixed && !mixed_ && (faces.empty() || faceSize_ == piece.faceSize);
    if (sameSize) {
      faces.closeFacesOfSize(piece.faces, piece.faceSize);
      faceSize_ = piece.faceSize;
      return;
    }
    mixed_ = true;
    for (size_t f = 0, start = 0; f < piece.faces; ++f) {
      const size_t end = piece.faceEnd(f);
      budget_.charge(faces.startGrowthBytes(end - start));
      faces.closeFacesOfSize(1, end - start);
      start = end;
    }
  }

  Mesh& mesh_;
  LockedBudget& budget_;
  size_t forward_ = 0;
  int64_t largest_ = -1;
  bool mixed_ = false;  // the faces placed differ in size
  size_t faceSize_ = 0;   // the size of each, while they do not
  std::vector<std::string> names_;  // of the objects, in order
};

// The pieces of a text, where `linesOf(p, buffer)` gives piece p's lines (nullopt when they
// cannot be had whole; the first with no byte-order mark), each read once: a piece is read on
// any thread into lists of its own,
// then put in its place after the pieces before it, in order, which tells it the vertices
// before it (for negative indices). The objects' names go to `names` where given.
template <class LinesOf>
MeshPtr readPieces(size_t count, uint64_t textBytes, size_t pieceBytes, MemoryBudget& budget, std::vector<std::string>* names,
                   const LinesOf& linesOf) {
  budget.charge(charges::kMesh);
  auto mesh = newMesh("");
  // Enough pieces in hand that the threads read on while one waits for its place.
  const size_t inHand = static_cast<size_t>(threadsAvailable()) + 2;
  budget.charge(inHand * sizeof(ParsedPiece));
  std::vector<ParsedPiece> pieces(inHand);
  tbb::enumerable_thread_specific<FileBytes> buffers;  // for the pieces read from a file
  LockedBudget shared(budget);  // seldom charged: as the pieces' lists grow, and for kPointsCharged points at a time
  Placing placing(*mesh, shared);
  std::atomic<bool> whole = true;  // false from the first piece that cannot be had or placed
  size_t next = 0;
  std::atomic<size_t> through{0};  // the pieces put, or passed over
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_pipeline(
        inHand,
        tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& control) -> size_t {
                                         if (next == count || !whole) control.stop();
                                         return next++;
                                       }) &
            tbb::make_filter<size_t, size_t>(tbb::filter_mode::parallel,
                                             [&](size_t p) {
                                               // No more pieces are in flight than in hand, and they
                                               // leave in order, so the one before in this place is
                                               // through: `through` hands over what it wrote.
                                               if (p >= inHand && through.load(std::memory_order_acquire) <= p - inHand)
                                                 throw std::logic_error("OBJ piece taken again before it is put");
                                               ParsedPiece& piece = pieces[p % inHand];
                                               if (!whole) return p;
                                               const std::optional<std::string_view> text = linesOf(p, buffers.local());
                                               piece.sound = text && readPiece(*text, piece, shared);
                                               return p;
                                             }) &
            tbb::make_filter<size_t, void>(tbb::filter_mode::serial_in_order, [&](size_t p) {
              shared.checkTime();
              ParsedPiece& piece = pieces[p % inHand];
              const uint64_t bytesAfter = textBytes - std::min<uint64_t>(textBytes, uint64_t{p + 1} * pieceBytes);
              if (whole && !(piece.sound && placing.put(piece, bytesAfter))) whole = false;
              through.store(p + 1, std::memory_order_release);
            }));
  });
  if (!whole || placing.largestForward() >= static_cast<int64_t>(mesh->vertices.size())) return nullptr;
  budget.charge(placing.forward() * kForwardIndex);
  chargePicture(budget, mesh->vertices.size());
  if (names) *names = std::move(placing.names());
  return mesh;
}

size_t pieceCount(uint64_t size, size_t pieceBytes) { return static_cast<size_t>((size + pieceBytes - 1) / pieceBytes); }

}  // namespace

Reading readObjTextInPieces(std::string_view text, MemoryBudget budget, size_t pieceBytes, std::vector<std::string>* names) {
  return readingOf(readPieces(pieceCount(text.size(), pieceBytes), text.size(), pieceBytes, budget, names,
                              [&](size_t p, FileBytes&) {
                                std::string_view lines =
                                    linesBeginningIn(text, p * pieceBytes, std::min(text.size(), (p + 1) * pieceBytes));
                                // The first piece begins where the text does.
                                if (p == 0) lines.remove_prefix(byteOrderMarkBytes(lines));
                                return std::optional(lines);
                              }));
}

Reading readObjFileInPieces(int fd, uint64_t size, MemoryBudget budget, Progress* progress, size_t pieceBytes,
                            std::vector<std::string>* names) {
  // Each thread's buffer holds a piece and the end of its last line, shorter than a piece: at
  // most twice the room it is made with.
  budget.charge(static_cast<uint64_t>(threadsAvailable()) * (3 * uint64_t{pieceBytes} + (64 << 10)));
  const LineSpans pieces(fd, size, pieceBytes, {LineEnds::LineFeed, pieceBytes}, nullptr, progress);
  MeshPtr mesh = readPieces(pieces.count(), size, pieceBytes, budget, names, [&](size_t p, FileBytes& buffer) {
    if (beforeReadingForTests) beforeReadingForTests(pieces.begin(p));
    const std::optional<SpanLines> lines = pieces.read(p, buffer);
    return lines ? std::optional(lines->text) : std::nullopt;
  });
  return readingOf(mesh && endsAt(fd, size) ? mesh : nullptr);
}

MeshPtr readObjText(std::string_view text, MemoryBudget budget, std::vector<std::string>* names) {
  return readOnOneThread(text, budget, nullptr, names);
}

MeshPtr readObjFile(ReadableFile& file, MemoryBudget budget, Progress* progress, std::vector<std::string>* names) {
  const FileBytes bytes = file.readAll(budget);
  return readOnOneThread(bytes, budget, progress, names);
}

MeshPtr readObj(const std::string& path) {
  ReadableFile file(path);
  return readObjFile(file);
}

}  // namespace ruruziv
