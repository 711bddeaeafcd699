// STL text reader: one pass over one buffer, lines as views into it. The caller keeps the
// buffer alive while the reader and its vertex map are in use.
// Every solid becomes one Mesh; equal vertex lines within a solid become one shared vertex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/Shape.h"

namespace ruruziv {

// Open-addressing map from vertex-line text (a view into the reader's buffer) to the index of
// the vertex it made. A slot holds a piece of the hash and the index; the texts sit beside,
// one per vertex, so that a probe touches eight bytes.
class VertexIndex {
 public:
  // The index stored for `key`, or -1 after storing `candidate` (the next index) for it.
  int64_t findOrInsert(std::string_view key, int64_t candidate);
  // Sizes the empty map for about `expected` keys.
  void reserve(size_t expected);
  // Empties the map, keeping its size; costs what it holds when it holds little.
  void clear();

 private:
  struct Slot {
    uint32_t hashHigh = 0;
    uint32_t index = kEmpty;
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  void resize(size_t slots);
  std::vector<Slot> slots_;
  std::vector<std::string_view> keys_;  // by vertex index
};

struct StlReader {
  explicit StlReader(std::string_view text);

  std::string_view text;      // the whole file; every view below points into it
  std::string_view current;   // the current line, surrounding whitespace removed
  int64_t nextIndex = 0;      // lines taken so far
  size_t nextStart;           // where the following line starts; npos when none follows
  size_t nextLineFeed = 0;    // the first LF at or after nextStart (npos: none)
  bool lineFeedKnown = false;
  VertexIndex vertexIndex;
  Face corners;               // the vertex indices of the facet being read

  bool lineFollows() const { return nextStart != std::string_view::npos; }
};

std::unique_ptr<StlReader> newStlReader(std::string_view text);

// True when one solid was read into `mesh`; false when no solid is left.
bool parseSolid(StlReader& reader, Mesh& mesh);
void parseFacet(StlReader& reader, Mesh& mesh);
int64_t parseVertex(StlReader& reader, Mesh& mesh);
void advance(StlReader& reader);

// Every solid of the text, in order; all or nothing.
std::vector<MeshPtr> readStlText(std::string_view text);

}  // namespace ruruziv
