#include "files/StlReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "files/Errors.h"
#include "files/NumberText.h"
#include "files/TextScan.h"

namespace ruruziv {

// ---- VertexIndex

namespace {

uint64_t hashText(std::string_view s) {
  // Eight bytes at a time, multiplied and folded: vertex lines are short and differ late.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

}  // namespace

int64_t VertexIndex::findOrInsert(std::string_view key, int64_t candidate) {
  if ((keys_.size() + 1) * 10 > slots_.size() * 7) resize(slots_.empty() ? 1024 : slots_.size() * 2);
  const uint64_t h = hashText(key);
  const auto high = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.index == kEmpty) {
      if (candidate >= kEmpty) throw std::length_error("too many vertices in one solid");
      slot = {high, static_cast<uint32_t>(candidate)};
      keys_.push_back(key);
      return -1;
    }
    if (slot.hashHigh == high && keys_[slot.index] == key) return slot.index;
  }
}

void VertexIndex::resize(size_t size) {
  slots_.assign(size, Slot{});
  const size_t mask = size - 1;
  for (size_t index = 0; index < keys_.size(); ++index) {
    const uint64_t h = hashText(keys_[index]);
    size_t i = h & mask;
    while (slots_[i].index != kEmpty) i = (i + 1) & mask;
    slots_[i] = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(index)};
  }
}

void VertexIndex::reserve(size_t expected) {
  size_t size = 1024;
  while (size * 7 < expected * 10) size *= 2;
  if (size > slots_.size()) resize(size);
}

void VertexIndex::clear() {
  if (keys_.size() * 8 < slots_.size()) {
    // Few keys in a large table: empty just their slots. Every slot of each probe run goes,
    // so no run is cut short for a key that stays.
    const size_t mask = slots_.size() - 1;
    for (std::string_view key : keys_)
      for (size_t i = hashText(key) & mask; slots_[i].index != kEmpty; i = (i + 1) & mask) slots_[i] = Slot{};
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  keys_.clear();
}

// ---- lines

namespace {

bool isBlank(std::string_view line) { return line.empty(); }  // lines are kept trimmed

// Takes the line that starts at reader.nextStart: a line ends at LF, CR LF or a lone CR.
// The next LF is remembered, so that a text of lone CRs is not searched again per line.
void takeLine(StlReader& r) {
  const std::string_view text = r.text;
  const size_t start = r.nextStart;
  if (!r.lineFeedKnown || (r.nextLineFeed != std::string_view::npos && r.nextLineFeed < start)) {
    r.lineFeedKnown = true;
    const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
    r.nextLineFeed = lf ? static_cast<const char*>(lf) - text.data() : std::string_view::npos;
  }
  const size_t limit = r.nextLineFeed == std::string_view::npos ? text.size() : r.nextLineFeed;
  const void* cr = std::memchr(text.data() + start, '\r', limit - start);
  const size_t end = cr ? static_cast<const char*>(cr) - text.data() : limit;
  r.current = trim(text.substr(start, end - start));
  ++r.nextIndex;
  if (end == text.size()) {
    r.nextStart = std::string_view::npos;
  } else {
    r.nextStart = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? end + 2 : end + 1;
  }
}

// Moves on while the current line is blank and another follows: blank lines are skipped
// wherever they stand, and a rest of blank lines reads as the end of the text.
void skipBlankLines(StlReader& r) {
  while (isBlank(r.current) && r.lineFollows()) takeLine(r);
}

[[noreturn]] void fail(const char* message) { throw FormatError(message); }

// "outer loop" with any run of whitespace between the words, in any letter case.
bool isOuterLoop(std::string_view s) {
  if (!beginsWithWord(s, "outer")) return false;
  size_t i = 5;
  if (i >= s.size() || !isSpace(s[i])) return false;
  while (i < s.size() && isSpace(s[i])) ++i;
  return isWord(s.substr(i), "loop");
}

}  // namespace

StlReader::StlReader(std::string_view contents) : text(contents), nextStart(0) {
  // Sized for the vertices a typical text of this length holds: about one per 400 bytes.
  vertexIndex.reserve(text.size() / 400);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") nextStart = 3;  // a UTF-8 byte-order mark
  takeLine(*this);
  skipBlankLines(*this);
}

std::unique_ptr<StlReader> newStlReader(std::string_view text) {
  return std::make_unique<StlReader>(text);
}

void advance(StlReader& reader) {
  if (!reader.lineFollows()) return;
  takeLine(reader);
  skipBlankLines(reader);
}

// ---- solids, facets, vertices

bool parseSolid(StlReader& r, Mesh& mesh) {
  if (!r.lineFollows()) return false;
  if (!beginsWithWord(r.current, "solid")) fail("STL solid expected");
  advance(r);
  r.vertexIndex.clear();
  for (;;) {
    // An "endsolid" line closes its solid even as the last line of the text.
    if (beginsWithWord(r.current, "endsolid")) {
      advance(r);
      return true;
    }
    parseFacet(r, mesh);
  }
}

void parseFacet(StlReader& r, Mesh& mesh) {
  if (!r.lineFollows()) fail("Unexpected end of input in solid");
  if (!beginsWithWord(r.current, "facet")) fail("STL facet expected");
  advance(r);
  if (!isOuterLoop(r.current)) fail("STL outer loop expected");
  advance(r);
  if (!isWord(r.current, "endloop")) {
    // Gathered first and stored at its exact size: most facets are triangles.
    Face& corners = r.corners;
    corners.clear();
    while (beginsWithWord(r.current, "vertex")) {
      corners.push_back(parseVertex(r, mesh));
      if (!r.lineFollows()) break;  // a vertex line that is the last line is read once
      advance(r);
    }
    mesh.faces.emplace_back(corners.begin(), corners.end());
    if (!isWord(r.current, "endloop")) fail("STL endloop expected");
  }
  advance(r);
  if (!isWord(r.current, "endfacet")) fail("STL endfacet expected");
  advance(r);
}

int64_t parseVertex(StlReader& r, Mesh& mesh) {
  // Keyed by the text after the keyword, so "VERTEX 1 2 3" and "vertex 1 2 3" share.
  const std::string_view key = r.current.substr(6);
  const int64_t candidate = static_cast<int64_t>(mesh.vertices.size());
  const int64_t known = r.vertexIndex.findOrInsert(key, candidate);
  if (known >= 0) return known;

  size_t pos = 0;
  nextField(r.current, pos);  // the keyword
  double xyz[3];
  for (double& coordinate : xyz) {
    const std::string_view field = nextField(r.current, pos);
    if (field.empty()) fail("STL vertex coordinates expected");
    coordinate = parseNumber(field);
  }
  mesh.vertices.push_back(newPoint(xyz[0], xyz[1], xyz[2]));
  return candidate;
}

std::vector<MeshPtr> readStlText(std::string_view text) {
  const auto reader = newStlReader(text);
  std::vector<MeshPtr> meshes;
  for (;;) {
    auto mesh = newMesh("");
    if (!parseSolid(*reader, *mesh)) return meshes;
    meshes.push_back(std::move(mesh));
  }
}

}  // namespace ruruziv
