#include "files/read/StlTextChunks.h"

#include <tbb/parallel_pipeline.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/io/LineSpans.h"
#include "files/read/FirstPlaces.h"
#include "files/read/StlReader.h"
#include "files/read/StlTextKeys.h"
#include "files/read/VertexMap.h"
#include "files/TextScan.h"

namespace ruruziv {

namespace {

// A vertex line as the parallel pass leaves it: the line, a view into its chunk. Its key is
// hashed as it goes into the shared map, and its coordinates are read only when it brings a new
// vertex in: in a closed mesh each vertex line is repeated several times.
struct VertexLine {
  const char* text;
  uint32_t size;           // a line is at most a chunk long
  uint32_t solidInChunk;  // the solid lines before it in its chunk
  std::string_view line() const { return {text, size}; }
  // The text after the keyword, so that "VERTEX 1 2 3" and "vertex 1 2 3" share.
  std::string_view key() const { return line().substr(6); }
};

// FormatError when its coordinates do not read.
PointPtr pointOf(const VertexLine& vertex) {
  double xyz[3];
  readVertexCoordinates(vertex.line(), xyz);
  return newPoint(xyz[0], xyz[1], xyz[2]);
}

// Where the grammar stands after a chunk that begins in a given state.
struct ChunkEnd {
  StlState state = StlState::BetweenSolids;
  bool fault = false;
};

// The grammar over a chunk's lines from every state it may begin in at once. The runs soon
// fault or meet in one state, and from there step as one.
class EveryStart {
 public:
  EveryStart() {
    for (size_t start = 0; start < kStlStates; ++start) ends_[start] = {static_cast<StlState>(start), false};
  }
  void step(StlLine line) {
    if (met_) {
      if (fault_) return;
      const StlStep step = stlStep(state_, line);
      fault_ = step.fault != nullptr;
      state_ = step.next;
      return;
    }
    bool any = false;
    met_ = true;
    for (ChunkEnd& end : ends_) {
      if (end.fault) continue;
      const StlStep step = stlStep(end.state, line);
      if ((end.fault = step.fault != nullptr)) continue;
      end.state = step.next;
      met_ = met_ && (!any || end.state == state_);
      state_ = end.state;
      any = true;
    }
    fault_ = !any;
  }
  std::array<ChunkEnd, kStlStates> ends() const {
    std::array<ChunkEnd, kStlStates> ends = ends_;
    if (met_)
      for (ChunkEnd& end : ends)
        if (!end.fault) end = {state_, fault_};
    return ends;
  }

 private:
  std::array<ChunkEnd, kStlStates> ends_;
  bool met_ = false;  // the runs that have not faulted stand in state_ and step as one
  bool fault_ = false;
  StlState state_ = StlState::BetweenSolids;
};

// A mesh that chunks fill in place, and where its vertices and corners are: they move only
// while no chunk fills them.
struct MeshRoom {
  MeshPtr mesh;
  PointPtr* vertices = nullptr;
  uint32_t* corners = nullptr;
};

// The vertex lines of one solid in a chunk, and their place in its mesh, as the plan left them.
struct SolidPart {
  MeshRoom* room;
  size_t firstVertex, vertexEnd;  // the mesh's vertices its new keys make
  size_t firstCorner;             // the mesh's corner of its first line
  uint32_t lineBegin, lineEnd;    // its vertex lines in the chunk
};

// One chunk of the text: whole lines, its vertex lines in order, and where its loops and
// solids begin and end among them.
struct Chunk {
  explicit Chunk(size_t room) : bytes(room) {}
  FileBytes bytes;  // of its capacity: its size is not kept
  std::string_view text;  // its lines, in `bytes`
  bool last = false;      // the file ends in it
  StlLine lastLine = StlLine::Blank;  // in the last chunk: the text's last line, not among the others
  bool lines = false;                 // it holds a non-blank line
  // Where the grammar stands after the chunk, for each state it may begin in: the chunk is
  // checked in parallel, before the join knows where the text before it left off.
  std::array<ChunkEnd, kStlStates> endFrom{};
  std::vector<VertexLine> vertices;
  std::vector<uint32_t> loopEnds;  // the vertex lines before each "endloop"
  // For each solid that begins in it: the vertex lines and the loop ends before it.
  struct SolidStart {
    uint32_t vertices, loops;
  };
  std::vector<SolidStart> solidStarts;
  std::vector<std::string> solidNames;  // the name each gives (stlSolidName)
  uint32_t solids() const { return static_cast<uint32_t>(solidStarts.size()); }
  // Set in file order once the chunks before it are scanned: its place among the chunks, and
  // the solid lines before it, which number the solids its keys are shared in.
  uint64_t sequence = 0;
  uint32_t solidBefore = 0;
  // Each vertex line's slot in the shared map, as the map was at `generation`.
  std::vector<uint32_t> slots;
  uint64_t generation = 0;
  // Per solid in it (the one it begins in first): the lines that hold their key's least place
  // so far, counted as the chunks go into the map; once they all have, its new vertices.
  std::vector<std::atomic<uint32_t>> firsts;
  // The keys it brought into the map first, kept past its bytes' reuse.
  KeyCopies copies;
  // Set by the plan, in file order.
  bool planned = false;
  std::vector<SolidPart> parts;
  // Set as it is numbered: each vertex line's vertex, the lines whose key's first line was in
  // a chunk being numbered alongside, and whether coordinates did not read.
  std::vector<uint32_t> vertexOfLine;
  std::vector<uint32_t> pending;
  bool coordinatesFault = false;

  // Its firsts set to none, for `solids` solids beginning in it.
  void clearFirsts(uint32_t solids) {
    if (firsts.size() < solids + size_t{1}) firsts = std::vector<std::atomic<uint32_t>>(solids + size_t{1});
    for (auto& count : firsts) count.store(0, std::memory_order_relaxed);
  }

  // The bytes its lists have taken since the last call: they grow to the most lines a chunk
  // has had, and keep that room for the chunks after.
  uint64_t newListBytes() {
    const uint64_t held = vertices.capacity() * sizeof(VertexLine) + solidStarts.capacity() * sizeof(SolidStart) +
                          (loopEnds.capacity() + slots.capacity() + vertexOfLine.capacity() + pending.capacity()) *
                              sizeof(uint32_t);
    return held - std::exchange(listBytes, held);
  }
  uint64_t listBytes = 0;
};

// What a chunk's bytes take; its lists are charged as the join meets them, once its lines
// are known.
uint64_t chunkCharge(size_t bytes) { return LineSpans::bufferBytes(bytes); }

// Whether a line longer than a chunk may be one the text holds: only solid, facet and vertex
// lines run on (a name, a normal, fields the reader passes over). Any other long line is a
// fault, or the last line after the last solid, which the one-thread reader passes over once
// it holds the whole file: the chunks then give way, so that a file of no lines at all is not
// read into memory to find out.
bool mayRunLong(std::string_view line) {
  const size_t start = std::min(line.find_first_not_of(" \t\v\f"), line.size());
  const std::string_view kind = line.substr(start);
  return beginsWithWord(kind, "solid") || beginsWithWord(kind, "endsolid") || beginsWithWord(kind, "facet") ||
         beginsWithWord(kind, "vertex");
}

// The end of the line at `p`: its first LF or CR, or `end`. Sixteen bytes at a time, as the
// scan meets every byte of the text: lines are short, and a call to memchr for each of LF and
// CR cost more than the search.
const char* lineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int ends = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)));
    if (ends != 0) return p + __builtin_ctz(static_cast<unsigned>(ends));
  }
#endif
  while (p < end && *p != '\n' && *p != '\r') ++p;
  return p;
}

// The parallel pass: the chunk's vertex lines, its loops and solids among them, and the
// grammar's end from each state. Its lines end as LineCursor's do: at LF, CR LF or a lone CR,
// the last one (blank after a line end) where the text ends.
void scanChunk(Chunk& chunk) {
  chunk.vertices.clear();
  chunk.loopEnds.clear();
  chunk.solidStarts.clear();
  chunk.solidNames.clear();
  chunk.lines = chunk.planned = chunk.coordinatesFault = false;
  chunk.lastLine = StlLine::Blank;
  EveryStart grammar;
  const char* const end = chunk.text.data() + chunk.text.size();
  for (const char* next = chunk.text.data();;) {
    const char* const lineStart = next;
    const char* const ending = lineEnd(lineStart, end);
    const bool lastLine = ending == end;
    if (!lastLine) next = ending + 1 + (*ending == '\r' && ending + 1 < end && ending[1] == '\n');
    const std::string_view line = trim(std::string_view(lineStart, static_cast<size_t>(ending - lineStart)));
    const StlLine kind = stlLineKind(line);
    if (lastLine && chunk.last) {
      chunk.lastLine = kind;  // stepped apart, by the grammar's rule for the last line
      break;
    }
    if (kind == StlLine::Blank) {
      if (lastLine) break;
      continue;
    }
    chunk.lines = true;
    grammar.step(kind);
    if (kind == StlLine::Solid) {
      chunk.solidStarts.push_back({static_cast<uint32_t>(chunk.vertices.size()), static_cast<uint32_t>(chunk.loopEnds.size())});
      chunk.solidNames.emplace_back(stlSolidName(line));
    } else if (kind == StlLine::EndLoop) {
      chunk.loopEnds.push_back(static_cast<uint32_t>(chunk.vertices.size()));
    } else if (kind == StlLine::Vertex) {
      chunk.vertices.push_back({line.data(), static_cast<uint32_t>(line.size()), chunk.solids()});
    }
    if (lastLine) break;
  }
  chunk.endFrom = grammar.ends();
  chunk.clearFirsts(chunk.solids());
}

// A vertex line's place in the file: its chunk's sequence number, then its index among the
// chunk's vertex lines. The places of later chunks are all greater.
uint64_t placeOf(uint64_t sequence, uint32_t line) { return sequence << 32 | line; }

// The vertex map all threads share (FirstPlaces, TextKeys): a key (the text after the keyword,
// in its solid) and the first line that has it. The parallel stage puts each chunk's lines in,
// chunks in any order, and a slot keeps the least place of its key's lines: once every chunk up
// to chunk k is in, that is final for every key chunk k has, as later chunks only bring greater
// places. Each chunk counts its lines that hold their key's least place, and loses one when a
// line of an earlier chunk takes it: then its count is its new vertices. Once it is planned, a
// line is new where its slot's place is its own; the number it takes goes into the slot in the
// place's stead, below every place, for the chunks after.
//
// The map grows, while nothing else touches it, when the keys it holds and the lines of the
// chunks being put in could fill it past 70 %.
class SharedKeys {
 public:
  // `chunks` are the chunks in turn, as ChunkedText::chunks() gives them.
  SharedKeys(LockedBudget& budget, uint64_t expectedKeys, const std::vector<std::unique_ptr<Chunk>>& chunks)
      : budget_(budget), expectedKeys_(expectedKeys), chunks_(chunks) {}

  // Each of the chunk's vertex lines into the map, its slots into chunk.slots.
  void insert(Chunk& chunk) {
    const size_t lines = chunk.vertices.size();
    chunk.slots.resize(lines);
    std::shared_lock lock = roomFor(lines);
    uint64_t added = 0;
    // The hashes of the lines ahead, whose first slots load while the lines before go in.
    std::array<uint64_t, kAhead> ahead;
    for (uint32_t i = 0; i < std::min<size_t>(kAhead, lines); ++i) map_.prefetch(ahead[i] = hashOf(chunk, i));
    for (uint32_t i = 0; i < lines; ++i) {
      const uint64_t h = ahead[i % kAhead];
      if (i + kAhead < lines) map_.prefetch(ahead[i % kAhead] = hashOf(chunk, i + kAhead));
      const VertexLine& vertex = chunk.vertices[i];
      const TextKey key{vertex.key(), chunk.solidBefore + vertex.solidInChunk, h, chunk.copies, budget_};
      const auto put = map_.put(key, h, placeOf(chunk.sequence, i));
      if (put.found != Map::Found::Kept) takeFirst(chunk, i);
      if (put.found == Map::Found::Lowered) loseFirst(put.tag);
      added += put.found == Map::Found::New;
      chunk.slots[i] = static_cast<uint32_t>(put.slot);
    }
    chunk.generation = generation_;
    reserved_.fetch_sub(lines - added, std::memory_order_relaxed);  // the room the repeats did not take
  }

  // Held while the join reads and numbers the slots: the map does not grow under it.
  std::shared_lock<std::shared_mutex> reading() { return std::shared_lock(mutex_); }

  // The slots of the chunk's lines found again, when the map has grown since they were put in.
  void refind(Chunk& chunk) const {
    if (chunk.generation == generation_) return;
    for (uint32_t i = 0; i < chunk.vertices.size(); ++i) {
      const std::string_view text = chunk.vertices[i].key();
      const uint32_t solid = chunk.solidBefore + chunk.vertices[i].solidInChunk;
      const uint64_t h = hashOf(chunk, i);
      chunk.slots[i] = static_cast<uint32_t>(map_.find(h, [&](uint64_t key) { return TextKeys::holds(key, text, solid, h); }));
    }
    chunk.generation = generation_;
  }

  // The key's vertex number (>= 0) once its first line is joined, else -(place + 1) for the
  // place of its first line.
  int64_t first(uint32_t slot) const {
    const uint64_t tag = map_.tag(slot);
    return tag >= Map::kNumbered ? static_cast<int64_t>(tag - Map::kNumbered) : -static_cast<int64_t>(tag) - 1;
  }
  // For the first line of the slot's key, joined: no line of a later chunk takes its place.
  void setNumber(uint32_t slot, uint32_t number) { map_.setNumber(slot, number); }
  void prefetchSlot(uint32_t slot) const { map_.prefetchSlot(slot); }

  uint64_t bytes() const { return map_.bytes(); }

 private:
  using Map = FirstPlaces<TextKeys>;
  static_assert(Map::bytesFor(1) == 16);

  uint64_t hashOf(const Chunk& chunk, uint32_t line) const {
    const VertexLine& vertex = chunk.vertices[line];
    return map_.keys().hashOf(vertex.key(), chunk.solidBefore + vertex.solidInChunk);
  }

  // The chunk's line `i` holds its key's least place; the line at `place`, in a later chunk
  // that has not been planned, no longer does.
  static void takeFirst(Chunk& chunk, uint32_t i) {
    chunk.firsts[chunk.vertices[i].solidInChunk].fetch_add(1, std::memory_order_relaxed);
  }
  void loseFirst(uint64_t place) const {
    Chunk& chunk = *chunks_[(place >> 32) % chunks_.size()];
    chunk.firsts[chunk.vertices[place & UINT32_MAX].solidInChunk].fetch_sub(1, std::memory_order_relaxed);
  }

  // Room in the map for `lines` more keys, with the map held for putting them in.
  std::shared_lock<std::shared_mutex> roomFor(size_t lines) {
    for (;;) {
      {
        std::shared_lock lock(mutex_);
        uint64_t reserved = reserved_.load(std::memory_order_relaxed);
        while (reserved + lines <= maxKeys_)
          if (reserved_.compare_exchange_weak(reserved, reserved + lines, std::memory_order_relaxed)) return lock;
      }
      std::unique_lock lock(mutex_);
      const uint64_t needed = reserved_.load(std::memory_order_relaxed) + lines;
      if (needed > maxKeys_) grow(std::max(needed, expectedKeys_));
    }
  }

  // Slots for at least `keys` keys, charged before they are made; every key moved over. A
  // line's slot is kept in 32 bits.
  void grow(uint64_t keys) {
    const size_t count = std::max(map_.slotCount(), mapSlotsFor(keys));
    if (count > (size_t{1} << 32)) throw ModelTooLarge("too many vertices");
    map_.rebuild(count, budget_);
    maxKeys_ = mapKeysFor(count);
    ++generation_;
  }

  static constexpr uint32_t kAhead = 8;

  LockedBudget& budget_;
  const uint64_t expectedKeys_;
  const std::vector<std::unique_ptr<Chunk>>& chunks_;
  std::shared_mutex mutex_;
  Map map_;
  uint64_t maxKeys_ = 0;
  uint64_t generation_ = 0;
  // The keys in the map and the room the chunks being put in have taken.
  std::atomic<uint64_t> reserved_{0};
};

// The join: the grammar the one-thread reader follows, its sharing of equal vertex lines
// within a solid, and its charges, in three steps a chunk. The plan, in file order, once the
// chunk's keys and those of every chunk before are in the map: its end state from where the
// text before left off, its solids begun, room made in their meshes for its new vertices (its
// count of first lines) and its corners, and its faces closed. Then, in parallel, each line is
// numbered: a line whose slot holds its own place is new and takes the next vertex of its
// part, reads its coordinates, and writes its number to the slot; one whose slot holds a number
// or an earlier line of its chunk takes that line's vertex; one whose key came first in an
// earlier chunk that is being numbered too waits for the settling, in file order, when that
// chunk's numbers are in the slots.
//
// Say chunk 0 holds "solid a", vertex lines 0 "1 2 3" and 1 "4 5 6", and chunk 1 holds
// vertex lines 0 "4 5 6" and 1 "7 8 9", then "endsolid", "solid b" and vertex line 2 "1 2 3".
// Chunk 1 may be put in the map first: keys (solid 0, "4 5 6") and (0, "7 8 9") take places
// 1:0 and 1:1, (1, "1 2 3") 1:2, and chunk 1 counts one first line in solid a and two in
// solid b. Then chunk 0: (0, "1 2 3") takes 0:0, and (0, "4 5 6") lowers 1:0 to 0:1, so
// chunk 0 counts two and chunk 1 one in solid a. Planned, chunk 0 takes vertices 0 and 1 of
// solid a, chunk 1 vertex 2 of solid a and vertex 0 of solid b. Numbered, chunk 0 finds both
// its lines' places its own, and writes 0 and 1 to their slots. Chunk 1 finds 1:1 and 1:2 its
// own, and 0:1 for its line 0: the slot's number, 1, or, while chunk 0 is numbered, a place
// that the settling reads again.
class SolidBuilder {
 public:
  SolidBuilder(LockedBudget& budget, uint64_t expectedSize, const std::vector<std::unique_ptr<Chunk>>& chunks)
      : budget_(budget), expectedSize_(expectedSize), keys_(budget, expectedSize / 400, chunks) {}

  SharedKeys& keys() { return keys_; }

  // False at the first line the one-thread reader would not take.
  bool plan(Chunk& chunk) {
    const auto reading = keys_.reading();
    chunk.copies.moveInto(keyCopies_);
    budget_.checkTime();
    if (!check(chunk)) return false;
    if (!chunk.lines) return !chunk.last || checkLastLine(chunk);
    if (std::exchange(first_, false)) reserve();
    chunk.vertexOfLine.resize(chunk.vertices.size());
    budget_.charge(chunk.newListBytes());
    chunk.parts.clear();
    for (uint32_t solid = 0; solid <= chunk.solids(); ++solid) {
      if (solid > 0) beginSolid(std::move(chunk.solidNames[solid - 1]));
      planPart(chunk, solid);
    }
    chunk.planned = !chunk.last || checkLastLine(chunk);
    return chunk.planned;
  }

  // In parallel, once planned.
  void number(Chunk& chunk) {
    if (!chunk.planned) return;
    const auto reading = keys_.reading();
    keys_.refind(chunk);
    const std::shared_lock filling(storage_);
    chunk.pending.clear();
    try {
      for (const SolidPart& part : chunk.parts) numberPart(chunk, part);
    } catch (const FormatError&) {
      chunk.coordinatesFault = true;  // the one-thread reader tells which fault comes first
    }
  }

  // In file order, once numbered; false where coordinates did not read.
  bool settle(Chunk& chunk) {
    if (chunk.coordinatesFault) return false;
    if (chunk.pending.empty()) return true;
    const auto reading = keys_.reading();
    keys_.refind(chunk);
    const std::shared_lock filling(storage_);
    auto part = chunk.parts.begin();
    for (const uint32_t line : chunk.pending) {
      while (line >= part->lineEnd) ++part;
      const int64_t vertex = keys_.first(chunk.slots[line]);
      if (vertex < 0) throw std::logic_error("STL text chunks: a key's first line settled unnumbered");
      part->room->corners[part->firstCorner + (line - part->lineBegin)] = static_cast<uint32_t>(vertex);
    }
    return true;
  }

  // The meshes, when the text ended where a solid may end and held one.
  // `names` gets the solids' names, in order.
  std::optional<std::vector<MeshPtr>> finish(std::vector<std::string>* names) {
    if (state_ != StlState::BetweenSolids || rooms_.empty()) return std::nullopt;
    // The map goes with the reading, and the first picture takes its room; the keys' blocks
    // mostly stay with the allocator.
    budget_.refund(keys_.bytes());
    std::vector<MeshPtr> meshes;
    for (const MeshRoom& room : rooms_) {
      chargePicture(budget_, room.mesh->vertices.size());
      meshes.push_back(room.mesh);
    }
    if (names) *names = std::move(names_);
    return meshes;
  }

 private:
  // The grammar over the chunk's lines, as the scan ran it from each state.
  bool check(const Chunk& chunk) {
    const ChunkEnd& end = chunk.endFrom[static_cast<size_t>(state_)];
    if (end.fault) return false;
    state_ = end.state;
    return true;
  }

  // The text's last line, after the last chunk's other lines.
  bool checkLastLine(const Chunk& chunk) {
    const StlStep step = stlLastStep(state_, chunk.lastLine);
    if (step.fault) return false;
    state_ = step.next;
    return true;
  }

  // Sized, once the text has begun as STL text, for what a text of its length holds: about a
  // vertex per 400 bytes and a facet per 200, or as much as the memory holds.
  void reserve() {
    vertices_ = std::min(expectedSize_ / 400, budget_.left() / charges::kVertex);
    faces_ = std::min(expectedSize_ / 200, budget_.left() / (charges::kFace + 3 * charges::kFaceIndex));
  }

  // The first mesh gets the room: most texts hold one solid. No chunk fills a mesh before it
  // begins.
  void beginSolid(std::string name) {
    budget_.charge(charges::kMesh + name.size());
    names_.push_back(std::move(name));
    MeshRoom& room = rooms_.emplace_back();
    room.mesh = newMesh("");
    if (rooms_.size() == 1) {
      Mesh& mesh = *room.mesh;
      budget_.charge(growthBytes(mesh.vertices, vertices_) + mesh.faces.cornerGrowthBytes(3 * faces_));
      mesh.vertices.reserve(vertices_);
      mesh.faces.reserve(3 * faces_);
    }
    room.vertices = room.mesh->vertices.data();
    room.corners = room.mesh->faces.growNarrowCorners(0);
  }

  // The lines of the chunk's solid `solid` (0 for the one it begins in): room in their mesh
  // for their corners and the new vertices they bring, and their faces closed where their
  // loops end. Where the room moves, no chunk fills the mesh while it does.
  void planPart(Chunk& chunk, uint32_t solid) {
    const bool lastSolid = solid == chunk.solids();
    const uint32_t lineBegin = solid == 0 ? 0 : chunk.solidStarts[solid - 1].vertices;
    const uint32_t lineEnd = lastSolid ? static_cast<uint32_t>(chunk.vertices.size()) : chunk.solidStarts[solid].vertices;
    const size_t loopBegin = solid == 0 ? 0 : chunk.solidStarts[solid - 1].loops;
    const size_t loopEnd = lastSolid ? chunk.loopEnds.size() : chunk.solidStarts[solid].loops;
    if (lineBegin == lineEnd && loopBegin == loopEnd) return;  // between solids, or passing over
    MeshRoom& room = rooms_.back();
    Mesh& mesh = *room.mesh;
    FaceList& faces = mesh.faces;
    const size_t lines = lineEnd - lineBegin, added = chunk.firsts[solid].load(std::memory_order_relaxed);
    const size_t firstVertex = mesh.vertices.size(), firstCorner = faces.cornerCount();
    // The map's limit keeps a text's vertex numbers in 32 bits.
    if (firstVertex + added > uint64_t{TextVertexMap::kMaxIndex} + 1) throw ModelTooLarge("too many vertices in one mesh");
    budget_.charge(added * charges::kPoint);
    std::unique_lock<std::shared_mutex> moving(storage_, std::defer_lock);
    if (growthBytes(mesh.vertices, added) > 0 || faces.cornerGrowthBytes(lines) > 0) moving.lock();
    growCharged(budget_, mesh.vertices, added, [&] { mesh.vertices.resize(firstVertex + added); });
    uint32_t* corners = nullptr;
    growCharged(budget_, faces.cornerGrowthBytes(lines), faces.cornerBytes(), [&] { corners = faces.growNarrowCorners(lines); });
    if (moving.owns_lock()) {
      room.vertices = mesh.vertices.data();
      room.corners = corners - firstCorner;
    }
    for (size_t loop = loopBegin; loop < loopEnd; ++loop) {
      const size_t end = firstCorner + (chunk.loopEnds[loop] - lineBegin);
      const size_t faceCorners = end - faces.openFaceStart();
      if (faceCorners > 0) budget_.charge(faces.startGrowthBytes(faceCorners));
      faces.closeFaceAt(end);
    }
    chunk.parts.push_back({&room, firstVertex, firstVertex + added, firstCorner, lineBegin, lineEnd});
  }

  // The part's lines in turn; its new vertices and corners written in place.
  void numberPart(Chunk& chunk, const SolidPart& part) {
    const uint64_t start = placeOf(chunk.sequence, 0);
    PointPtr* const vertices = part.room->vertices;
    uint32_t* const corners = part.room->corners + part.firstCorner;
    size_t next = part.firstVertex;
    for (uint32_t line = part.lineBegin; line < part.lineEnd; ++line) {
      if (line + kAhead < part.lineEnd) keys_.prefetchSlot(chunk.slots[line + kAhead]);
      const uint32_t slot = chunk.slots[line];
      const int64_t first = keys_.first(slot);
      const uint64_t place = static_cast<uint64_t>(-(first + 1));
      uint32_t vertex = 0;
      if (first >= 0) {
        vertex = static_cast<uint32_t>(first);
      } else if (place == start + line) {
        if (next == part.vertexEnd) throw std::logic_error("STL text chunks: more new vertices than counted");
        vertex = static_cast<uint32_t>(next++);
        vertices[vertex] = pointOf(chunk.vertices[line]);
        keys_.setNumber(slot, vertex);
      } else if (place >= start) {
        vertex = chunk.vertexOfLine[place - start];
      } else {
        chunk.pending.push_back(line);
      }
      chunk.vertexOfLine[line] = vertex;
      corners[line - part.lineBegin] = vertex;
    }
    if (next != part.vertexEnd) throw std::logic_error("STL text chunks: fewer new vertices than counted");
  }

  // How far ahead a part loads its lines' slots: a large map is mostly out of the cache.
  static constexpr size_t kAhead = 8;

  LockedBudget& budget_;
  const uint64_t expectedSize_;
  uint64_t vertices_ = 0, faces_ = 0;  // expected
  bool first_ = true;
  StlState state_ = StlState::BetweenSolids;
  std::deque<MeshRoom> rooms_;  // the meshes begun, in order; they stay where they are
  std::vector<std::string> names_;  // their solids' names
  // Held to fill the meshes in place, and alone to move their room.
  std::shared_mutex storage_;
  SharedKeys keys_;
  std::vector<std::unique_ptr<char[]>> keyCopies_;  // the keys' texts the map points at
};

// The reading of a text in chunks, stage by stage, each chunk through the stages in turn: the
// file in spans of `chunkBytes`, a chunk each (LineSpans), whose lines are read and scanned on
// any thread, then in file order have the solids before them counted, on any thread their keys
// put in the shared map, in file order are planned, on any thread numbered, and in file order
// settled. A chunk grows to take a line longer than a chunk where it may run long. The chunks
// are used in turn: with no more tokens in the pipeline than chunks, a chunk's turn comes again
// only once it is through.
class ChunkedText {
 public:
  ChunkedText(int fd, uint64_t expectedSize, size_t chunks, size_t chunkBytes, LockedBudget& budget, Progress* progress)
      : fd_(fd),
        expectedSize_(expectedSize),
        spans_(fd, expectedSize, chunkBytes, {LineEnds::AnyBreak, chunkBytes, mayRunLong}, &budget, progress),
        chunks_(chunks),
        builder_(budget, expectedSize, chunks_) {
    for (auto& chunk : chunks_) chunk = std::make_unique<Chunk>(LineSpans::bufferBytes(chunkBytes));
  }

  // The chunks, in turn: chunk `sequence` is chunks()[sequence % chunks().size()].
  const std::vector<std::unique_ptr<Chunk>>& chunks() const { return chunks_; }

  // In file order: the chunk of the next span, to be read; null after the last, or once the
  // reading cannot go on.
  Chunk* take() {
    if (taken_ >= chunks_.size() && through_.load(std::memory_order_acquire) <= taken_ - chunks_.size())
      throw std::logic_error("STL text chunks: a chunk taken again before it is through");
    if (!readable_ || taken_ == spans_.count()) return nullptr;
    if (beforeReadingForTests) beforeReadingForTests(spans_.begin(taken_));
    Chunk* chunk = chunks_[taken_ % chunks_.size()].get();
    chunk->sequence = taken_++;
    return chunk;
  }

  // Its lines read and scanned. Where they give way, no chunk is planned from it on.
  Chunk* readLines(Chunk* chunk) {
    const std::optional<SpanLines> lines = readable_ ? spans_.read(chunk->sequence, chunk->bytes) : std::nullopt;
    if (!lines) readable_ = false;
    chunk->text = lines ? lines->text : std::string_view(chunk->bytes.data(), 0);
    chunk->last = lines && lines->last;
    scanChunk(*chunk);
    return chunk;
  }

  // In file order: the solid lines before it, which number the solids its keys are shared in.
  Chunk* countSolids(Chunk* chunk) {
    chunk->solidBefore = std::exchange(solids_, solids_ + chunk->solids());
    return chunk;
  }

  // A first chunk that is no STL text (binary STL may begin as text does) puts no keys in.
  Chunk* putKeys(Chunk* chunk) {
    const bool notText = chunk->sequence == 0 && chunk->endFrom[0].fault;
    if (readable_ && !notText) builder_.keys().insert(*chunk);
    return chunk;
  }

  // In file order. From the first chunk the plan cannot take, none is planned: no chunk past one
  // whose keys were not put in. Running out of memory is told unless a chunk before faulted.
  Chunk* plan(Chunk* chunk) {
    try {
      if (readable_ && !builder_.plan(*chunk)) readable_ = false;
    } catch (const ModelTooLarge&) {
      tooLarge_ = std::current_exception();
      readable_ = false;
    }
    return chunk;
  }

  Chunk* number(Chunk* chunk) {
    builder_.number(*chunk);
    return chunk;
  }

  // In file order: the planned chunks are the first ones, up to where the plan stopped.
  void settle(Chunk* chunk) {
    if (chunk->planned && !faulted_ && !builder_.settle(*chunk)) faulted_ = true, readable_ = false;
    through_.store(chunk->sequence + 1, std::memory_order_release);
  }

  // Once every chunk is through: the meshes, when every chunk was read and the text held a solid.
  std::optional<std::vector<MeshPtr>> meshes(std::vector<std::string>* names) {
    if (faulted_) return std::nullopt;
    if (tooLarge_) std::rethrow_exception(tooLarge_);
    if (!readable_ || !endsAt(fd_, expectedSize_)) return std::nullopt;
    return builder_.finish(names);
  }

 private:
  const int fd_;
  const uint64_t expectedSize_;
  const LineSpans spans_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  SolidBuilder builder_;
  // False from the first chunk the plan cannot take, or whose lines give way; never true again.
  std::atomic<bool> readable_ = true;
  bool faulted_ = false;           // a chunk's coordinates did not read
  std::exception_ptr tooLarge_;    // from the plan
  uint64_t taken_ = 0;             // chunks
  uint32_t solids_ = 0;            // the solid lines in the chunks scanned so far
  // The chunks through the last stage. A chunk's turn comes again once the chunk before it in
  // the same place is through: the pipeline's tokens say so, but hand nothing over with it.
  std::atomic<uint64_t> through_{0};
};

// A stage of the pipeline: `step` of `text` for each chunk, serial in file order or parallel.
auto stage(tbb::filter_mode mode, ChunkedText& text, Chunk* (ChunkedText::*step)(Chunk*)) {
  return tbb::make_filter<Chunk*, Chunk*>(mode, [&text, step](Chunk* chunk) { return (text.*step)(chunk); });
}

}  // namespace

size_t chunksInFlight(uint64_t fileSize, size_t chunkBytes, uint64_t memoryLeft) {
  // One chunk more than threads, so that none waits for the reading, but no more than the
  // file fills, and at most a quarter of the memory left: the rest is the model's.
  const uint64_t inFile = fileSize / chunkBytes + 1, inMemory = memoryLeft / 4 / chunkCharge(chunkBytes);
  return static_cast<size_t>(std::max<uint64_t>(1, std::min({uint64_t(threadsAvailable()) + 1, inFile + 1, inMemory})));
}

size_t stlTextChunkBytes() {
  const size_t perThread = size_t{128} << 10;
  return std::clamp(static_cast<size_t>(threadsAvailable()) * perThread, size_t{1} << 20, kMaxStlTextChunk);
}

std::optional<std::vector<MeshPtr>> readStlTextChunks(int fd, uint64_t expectedSize, MemoryBudget budget,
                                                       Progress* progress, size_t chunkBytes,
                                                       std::vector<std::string>* names) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw FileError(errnoText(errno));
  const size_t chunks = chunksInFlight(expectedSize, chunkBytes, budget.left());
  budget.charge(chunks * chunkCharge(chunkBytes));
  LockedBudget locked(budget);  // charged by the join, and by the threads that read and put keys in
  ChunkedText text(fd, expectedSize, chunks, chunkBytes, locked, progress);
  constexpr auto inOrder = tbb::filter_mode::serial_in_order, parallel = tbb::filter_mode::parallel;
  tbb::parallel_pipeline(chunks,
                         tbb::make_filter<void, Chunk*>(inOrder,
                                                         [&](tbb::flow_control& control) {
                                                           Chunk* chunk = text.take();
                                                           if (!chunk) control.stop();
                                                           return chunk;
                                                         }) &
                             stage(parallel, text, &ChunkedText::readLines) &
                             stage(inOrder, text, &ChunkedText::countSolids) &
                             stage(parallel, text, &ChunkedText::putKeys) &
                             stage(inOrder, text, &ChunkedText::plan) &
                             stage(parallel, text, &ChunkedText::number) &
                             tbb::make_filter<Chunk*, void>(inOrder, [&](Chunk* chunk) { text.settle(chunk); }));
  return text.meshes(names);
}

}  // namespace ruruziv
