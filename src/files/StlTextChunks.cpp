#include "files/StlTextChunks.h"

#include <tbb/parallel_pipeline.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/NewVertices.h"
#include "files/StlReader.h"
#include "files/TextScan.h"
#include "base/Threads.h"
#include "files/VertexMap.h"

namespace ruruziv {

namespace {

// The vertex map is split by the top bits of the keys' hashes, so that its shards are looked
// up in parallel: a key and all its repeats meet in one shard.
constexpr size_t kShardBits = 6;
constexpr size_t kShards = size_t{1} << kShardBits;
size_t shardOf(uint64_t hash) { return hash >> (64 - kShardBits); }

// A vertex line as the parallel pass leaves it: the line (a view into its chunk) and the
// hash of its key. Its coordinates are read only when it brings a new vertex in: in a closed
// mesh each vertex line is repeated several times.
struct VertexLine {
  const char* text;
  uint32_t size;           // a line is at most a chunk long
  uint32_t solidInChunk;  // the solid lines before it in its chunk
  uint64_t hash;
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

// One chunk of the text: whole lines, their kinds, and its vertex lines in order.
struct Chunk {
  explicit Chunk(size_t capacity) : bytes(new char[capacity]), capacity(capacity) {}
  std::unique_ptr<char[]> bytes;
  size_t capacity;
  size_t size = 0;       // the whole lines
  bool last = false;     // the file ends in it
  StlLine lastLine = StlLine::Blank;  // in the last chunk: the text's last line, not in `lines`
  uint64_t grownBytes = 0;            // taken by a long line, not yet charged
  bool solidLines = false;  // a solid begins or ends in it
  uint32_t solids = 0;      // the solids that begin in it
  // Where the grammar stands after the chunk, for each state it may begin in: the chunk is
  // checked in parallel, before the join knows where the text before it left off.
  std::array<ChunkEnd, kStlStates> endFrom{};
  std::vector<StlLine> lines;  // the non-blank ones
  std::vector<VertexLine> vertices;
  std::vector<uint32_t> loopEnds;  // the vertex lines before each "endloop"
  // The vertex lines by shard of their hash, each shard's in file order.
  std::vector<uint32_t> byShard;
  std::array<uint32_t, kShards + 1> shardStart{};

  // The bytes its lists have taken since the last call: they grow to the most lines a chunk
  // has had, and keep that room for the chunks after.
  uint64_t newListBytes() {
    const uint64_t held = lines.capacity() * sizeof(StlLine) + vertices.capacity() * sizeof(VertexLine) +
                          (loopEnds.capacity() + byShard.capacity()) * sizeof(uint32_t);
    return held - std::exchange(listBytes, held);
  }
  uint64_t listBytes = 0;
};

// What a chunk's bytes take; its lists are charged as the join meets them, once its lines
// are known.
uint64_t chunkCharge(size_t bytes) { return bytes; }

// Reads the file into chunks that end at a line end; the rest of a chunk's last line
// starts the next one, and a line longer than a chunk makes its chunk grow to take it. The
// chunks are used in turn: with no more tokens in the pipeline than chunks, a chunk's turn
// comes again only once the join is done with it.
class ChunkSource {
 public:
  ChunkSource(int fd, size_t chunks, size_t chunkBytes, uint64_t room, Progress* progress)
      : fd_(fd), chunks_(chunks), chunkBytes_(chunkBytes), room_(room), progress_(progress) {}

  // The next chunk; null after the last. The last one may hold no lines.
  Chunk* next() {
    if (ended_) return nullptr;
    if (beforeReadingForTests) beforeReadingForTests(read_);
    std::unique_ptr<Chunk>& turn = chunks_[turn_++ % chunks_.size()];
    if (!turn) turn = std::make_unique<Chunk>(chunkBytes_);
    Chunk& chunk = *turn;
    if (chunk.capacity < carry_.size() + chunkBytes_ / 2) grow(chunk, carry_.size() + chunkBytes_ / 2);
    std::memcpy(chunk.bytes.get(), carry_.data(), carry_.size());
    size_t filled = carry_.size(), start = 0, end = 0;
    for (;;) {
      filled = fill(chunk, filled);
      if (turn_ == 1 && std::string_view(chunk.bytes.get(), filled).substr(0, 3) == "\xEF\xBB\xBF") start = 3;
      end = ended_ ? filled : lineEndAfterLast(chunk.bytes.get(), start, filled);
      if (end > start || ended_) break;
      grow(chunk, 2 * chunk.capacity);
    }
    char* bytes = chunk.bytes.get();
    chunk.last = ended_;
    carry_.assign(bytes + end, bytes + filled);
    // The byte order mark goes by moving the lines to the chunk's start.
    if (start > 0) std::memmove(bytes, bytes + start, end - start);
    chunk.size = end - start;
    return &chunk;
  }

 private:
  // Reads into the chunk from `filled` until it is full or the file ends; the bytes it holds.
  size_t fill(Chunk& chunk, size_t filled) {
    while (filled < chunk.capacity && !ended_) {
      const ssize_t n = ::read(fd_, chunk.bytes.get() + filled, chunk.capacity - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError(errnoText(errno));
      if (n == 0) ended_ = true;
      filled += static_cast<size_t>(n);
      read_ += static_cast<uint64_t>(n);
      if (progress_) progress_->add(static_cast<uint64_t>(n));
    }
    return filled;
  }

  // Where the bytes after the last line end (LF or CR) begin; `start` when there is none.
  static size_t lineEndAfterLast(const char* bytes, size_t start, size_t filled) {
    const void* lf = ::memrchr(bytes + start, '\n', filled - start);
    const void* cr = ::memrchr(bytes + start, '\r', filled - start);
    const char* last = std::max(static_cast<const char*>(lf), static_cast<const char*>(cr));
    return last ? last - bytes + 1 : start;
  }

  // Room for `capacity` bytes, the bytes it holds kept. A line is at most 4 GiB, as the
  // vertex lines keep their sizes in 32 bits, and the chunks grow into at most `room_`.
  void grow(Chunk& chunk, size_t capacity) {
    if (capacity > UINT32_MAX) throw ModelTooLarge("a line longer than 4 GiB");
    const uint64_t more = capacity - chunk.capacity;
    if (more > room_ - grown_) throw ModelTooLarge("not enough memory");
    grown_ += more;
    std::unique_ptr<char[]> bytes(new char[capacity]);
    std::memcpy(bytes.get(), chunk.bytes.get(), chunk.capacity);
    chunk.bytes = std::move(bytes);
    chunk.capacity = capacity;
    chunk.grownBytes += more;
  }

  int fd_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t chunkBytes_;
  const uint64_t room_;
  uint64_t grown_ = 0;
  Progress* progress_;
  std::vector<char> carry_;
  size_t turn_ = 0;
  uint64_t read_ = 0;  // bytes from the file's start
  bool ended_ = false;
};

// The parallel pass: the kinds of the chunk's lines, and its vertex lines read and hashed.
void scanChunk(Chunk& chunk, const KeyedTextHash& hash) {
  chunk.lines.clear();
  chunk.vertices.clear();
  chunk.loopEnds.clear();
  chunk.solidLines = false;
  LineCursor cursor(std::string_view(chunk.bytes.get(), chunk.size));
  uint32_t solids = 0;
  chunk.lastLine = StlLine::Blank;
  while (cursor.lineFollows()) {
    const std::string_view line = trim(cursor.take());
    const StlLine kind = stlLineKind(line);
    if (chunk.last && !cursor.lineFollows()) {
      chunk.lastLine = kind;  // stepped apart, by the grammar's rule for the last line
      break;
    }
    if (kind == StlLine::Blank) continue;
    chunk.lines.push_back(kind);
    if (kind == StlLine::Solid) ++solids;
    if (kind == StlLine::Solid || kind == StlLine::EndSolid) chunk.solidLines = true;
    if (kind == StlLine::EndLoop) chunk.loopEnds.push_back(static_cast<uint32_t>(chunk.vertices.size()));
    if (kind != StlLine::Vertex) continue;
    VertexLine& vertex = chunk.vertices.emplace_back();
    vertex.text = line.data();
    vertex.size = static_cast<uint32_t>(line.size());
    vertex.hash = hash(vertex.key());
    vertex.solidInChunk = solids;
  }
  chunk.solids = solids;
  for (size_t start = 0; start < kStlStates; ++start) {
    ChunkEnd& end = chunk.endFrom[start];
    end = {static_cast<StlState>(start), false};
    for (const StlLine line : chunk.lines) {
      const StlStep step = stlStep(end.state, line);
      if ((end.fault = step.fault != nullptr)) break;
      end.state = step.next;
    }
  }
  // A counting sort keeps each shard's lines in file order.
  std::array<uint32_t, kShards + 1>& start = chunk.shardStart;
  start.fill(0);
  for (const VertexLine& vertex : chunk.vertices) ++start[shardOf(vertex.hash) + 1];
  for (size_t i = 1; i <= kShards; ++i) start[i] += start[i - 1];
  std::array<uint32_t, kShards> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  chunk.byShard.resize(chunk.vertices.size());
  for (uint32_t i = 0; i < chunk.vertices.size(); ++i) chunk.byShard[next[shardOf(chunk.vertices[i].hash)]++] = i;
}

// A vertex line's key within its solid: equal lines are one vertex only in the same solid.
// In 16 bytes, since the map keeps one for each vertex.
class SolidKey {
 public:
  SolidKey() = default;
  SolidKey(uint32_t solid, std::string_view text)
      : text_(text.data()), size_(static_cast<uint32_t>(text.size())), solid_(solid) {}
  uint32_t solid() const { return solid_; }
  std::string_view text() const { return {text_, size_}; }
  bool operator==(const SolidKey& o) const { return solid_ == o.solid_ && text() == o.text(); }

 private:
  const char* text_ = nullptr;
  uint32_t size_ = 0;  // a line is at most a chunk long
  uint32_t solid_ = 0;
};

// The text's hash, as the parallel pass has it, moved by the solid.
struct SolidKeyHash {
  KeyedTextHash text;
  static uint64_t combined(uint64_t textHash, uint32_t solid) { return textHash + solid * 0x9E3779B97F4A7C15ull; }
  uint64_t operator()(const SolidKey& key) const { return combined(text(key.text()), key.solid()); }
};

// Each key's vertex number, by its index in a shard's map: the chunk's keys are looked up
// before its new ones are numbered, so until settle() a key the chunk brought in holds the
// chunk's line that brings it in. The map's limit keeps numbers in 32 bits.
class KeyNumbers {
 public:
  size_t size() const { return numbers_.size(); }
  // Room for `added` more keys, twice as much when it runs out, and the bytes that takes.
  void makeRoom(size_t added) {
    if (numbers_.size() + added > numbers_.capacity()) numbers_.reserve(std::max(numbers_.size() + added, 2 * numbers_.size()));
  }
  uint64_t growthBytes(size_t added) const { return ruruziv::growthBytes(numbers_, added); }
  uint64_t bytes() const { return numbers_.capacity() * sizeof(uint32_t); }

  // For the index the map gave line's key (size() when it is new): the key's number (>= 0),
  // or -(first + 1) for the line of this chunk that first brings it in.
  int64_t found(size_t index, uint32_t line) {
    if (index == numbers_.size()) numbers_.push_back(line);
    const int64_t known = numbers_[index];
    return index < settled_ ? known : -known - 1;
  }

  // The numbers the last chunk's new keys were given, by that chunk's line.
  template <class NumberOf>
  void settle(const NumberOf& numberOf) {
    for (size_t i = settled_; i < numbers_.size(); ++i) numbers_[i] = static_cast<uint32_t>(numberOf[numbers_[i]]);
    settled_ = numbers_.size();
  }

 private:
  std::vector<uint32_t> numbers_;
  size_t settled_ = 0;
};

// One shard of the vertex map: each key's vertex, or the chunk's line that brings it in
// until the join has numbered it.
class Shard {
 public:
  // Room for `added` more keys than it holds, so that the lookups of a chunk never grow the
  // map, and the bytes that takes.
  void makeRoom(size_t added) {
    map_.reserve(map_.size() + added);
    numbers_.makeRoom(added);
  }
  uint64_t growthBytes(size_t added) const { return map_.reserveBytes(map_.size() + added) + numbers_.growthBytes(added); }
  // What its map and numbers take.
  uint64_t mapBytes() const { return map_.bytes() + numbers_.bytes(); }

  // For each of the chunk's vertex lines in this shard, in order: the vertex index its key
  // has (>= 0), or -(line + 1) for the line of this chunk that brings the key in.
  // `solidBefore` is the solid the chunk begins in.
  void lookUp(const Chunk& chunk, size_t shard, uint32_t solidBefore, std::vector<int64_t>& found) {
    const uint32_t end = chunk.shardStart[shard + 1];
    for (uint32_t i = chunk.shardStart[shard]; i < end; ++i) {
      if (i + kAhead < end) {
        const VertexLine& ahead = chunk.vertices[chunk.byShard[i + kAhead]];
        map_.prefetch(SolidKeyHash::combined(ahead.hash, solidBefore + ahead.solidInChunk));
      }
      const uint32_t line = chunk.byShard[i];
      const VertexLine& vertex = chunk.vertices[line];
      const SolidKey key(solidBefore + vertex.solidInChunk, vertex.key());
      const auto candidate = static_cast<int64_t>(map_.size());
      const int64_t id = map_.findOrInsertHashed(key, SolidKeyHash::combined(vertex.hash, key.solid()), candidate);
      if (id == candidate) map_.moveKey(id, SolidKey(key.solid(), keepKey(key.text())));
      found[line] = numbers_.found(static_cast<size_t>(id), line);
    }
  }

  // The vertex indices the join gave the chunk's new keys, by the chunk's line.
  void settle(const std::vector<int64_t>& vertexOfLine) { numbers_.settle(vertexOfLine); }

  // The bytes of key copies made since the last call.
  uint64_t takeNewKeyBytes() { return std::exchange(newKeyBytes_, 0); }

 private:
  // A copy of a new key that outlives its chunk.
  std::string_view keepKey(std::string_view key) {
    if (keyBlocks_.empty() || keyBlockUsed_ + key.size() > kKeyBlock) {
      const size_t size = std::max(kKeyBlock, key.size());
      newKeyBytes_ += size;
      keyBlocks_.emplace_back(new char[size]);
      keyBlockUsed_ = 0;
    }
    char* copy = keyBlocks_.back().get() + keyBlockUsed_;
    std::memcpy(copy, key.data(), key.size());
    keyBlockUsed_ += key.size();
    return {copy, key.size()};
  }

  static constexpr size_t kKeyBlock = size_t{64} << 10;
  // How many lines ahead the map's slots are loaded: a large map is mostly out of the cache.
  static constexpr uint32_t kAhead = 8;

  VertexMap<SolidKey, SolidKeyHash> map_;
  KeyNumbers numbers_;  // by the map's index
  std::vector<std::unique_ptr<char[]>> keyBlocks_;
  size_t keyBlockUsed_ = 0;
  uint64_t newKeyBytes_ = 0;
};

// The join, chunk after chunk in file order: the grammar the one-thread reader follows, its
// sharing of equal vertex lines within a solid, and its charges. A chunk goes in three steps:
// its end state is taken from where the text before it left off; the shards look the keys up
// in parallel; then the vertices are numbered in file order and the faces made.
class SolidBuilder {
 public:
  SolidBuilder(MemoryBudget& budget, uint64_t expectedSize) : budget_(budget), expectedSize_(expectedSize) {}

  // False at the first line the one-thread reader would not take.
  bool take(const Chunk& chunk) {
    const uint32_t solidBefore = solids_;
    const StlState stateBefore = state_;
    if (!check(chunk)) return false;
    if (chunk.lines.empty()) return !chunk.last || checkLastLine(chunk);
    if (std::exchange(first_, false)) reserve();
    const size_t lines = chunk.vertices.size();
    if (lines > found_.size()) budget_.charge(growthBytes(found_, lines - found_.size()) * 2);  // and vertexOfLine_
    found_.resize(lines);
    // Each shard gets room first for all its lines' keys, as if each were new.
    for (size_t s = 0; s < kShards; ++s) budget_.charge(shards_[s].growthBytes(linesIn(chunk, s)));
    // The keys the chunk before brought in are settled on the way, from the vertex indices
    // its lines were given: one wait the fewer per chunk.
    forEachPiece(kShards, 1, [&](size_t s, size_t, size_t) {
      shards_[s].makeRoom(linesIn(chunk, s));
      shards_[s].settle(vertexOfLine_);
      shards_[s].lookUp(chunk, s, solidBefore, found_);
    });
    for (Shard& shard : shards_) budget_.charge(shard.takeNewKeyBytes());
    vertexOfLine_.resize(chunk.vertices.size());
    try {
      if (chunk.solidLines) {
        buildLineByLine(chunk, stateBefore);
      } else {
        buildInParallel(chunk);
      }
    } catch (const FormatError&) {
      return false;  // coordinates that do not read: the one-thread reader tells which fault comes first
    }
    return !chunk.last || checkLastLine(chunk);
  }

  // Whether the text ended between solids without one: the one-thread reader finds none.
  bool heldNoSolid() const { return state_ == StlState::BetweenSolids && meshes_.empty(); }

  // The meshes, when the text ended where a solid may end and held one.
  std::optional<std::vector<MeshPtr>> finish() {
    if (state_ != StlState::BetweenSolids || meshes_.empty()) return std::nullopt;
    // The maps go with the reading, and the first picture takes their room; the keys' blocks
    // mostly stay with the allocator.
    for (const Shard& shard : shards_) budget_.refund(shard.mapBytes());
    for (const MeshPtr& mesh : meshes_) chargePicture(budget_, mesh->vertices.size());
    return std::move(meshes_);
  }

 private:
  // The grammar over the chunk's lines, as the scan ran it from each state.
  bool check(const Chunk& chunk) {
    const ChunkEnd& end = chunk.endFrom[static_cast<size_t>(state_)];
    if (end.fault) return false;
    state_ = end.state;
    solids_ += chunk.solids;
    return true;
  }

  // The text's last line, after the last chunk's other lines.
  bool checkLastLine(const Chunk& chunk) {
    const StlStep step = stlLastStep(state_, chunk.lastLine);
    if (step.fault) return false;
    state_ = step.next;
    return true;
  }

  static uint32_t linesIn(const Chunk& chunk, size_t shard) {
    return chunk.shardStart[shard + 1] - chunk.shardStart[shard];
  }

  // Sized, once the text has begun as STL text, for what a text of its length holds: about a
  // vertex per 400 bytes and a facet per 200, or as much as the memory holds.
  void reserve() {
    vertices_ = std::min(expectedSize_ / 400, budget_.left() / charges::kVertex);
    faces_ = std::min(expectedSize_ / 200, budget_.left() / (charges::kFace + 3 * charges::kFaceIndex));
    // A map that is not reserved starts at its first key: small texts allocate no 64 maps.
    // Each is made on a thread of its own, as its slots are filled in.
    if (vertices_ < kShards) return;
    for (const Shard& shard : shards_) budget_.charge(shard.growthBytes(vertices_ / kShards));
    forEachPiece(kShards, 1, [&](size_t s, size_t, size_t) { shards_[s].makeRoom(vertices_ / kShards); });
  }

  // The first mesh gets the room: most texts hold one solid.
  void beginSolid() {
    budget_.charge(charges::kMesh);
    mesh_ = newMesh("");
    if (meshes_.empty()) {
      budget_.charge(growthBytes(mesh_->vertices, vertices_) + mesh_->faces.cornerGrowthBytes(3 * faces_));
      mesh_->vertices.reserve(vertices_);
      mesh_->faces.reserve(3 * faces_);
    }
    meshes_.push_back(mesh_);
  }

  // A chunk where solids begin or end: its lines in turn, checked now.
  void buildLineByLine(const Chunk& chunk, StlState state) {
    uint32_t line = 0;
    for (const StlLine kind : chunk.lines) {
      const StlStep step = stlStep(state, kind);  // no fault: check() found none
      state = step.next;
      if (step.action == StlAction::BeginSolid) {
        beginSolid();
      } else if (step.action == StlAction::Vertex) {
        const int64_t index = found_[line] == -int64_t{line} - 1 ? addVertex(chunk.vertices[line]) : knownVertex(line);
        vertexOfLine_[line++] = index;
        growCharged(budget_, mesh_->faces.cornerGrowthBytes(1), mesh_->faces.cornerBytes(),
                    [&] { mesh_->faces.appendCorners(&index, &index + 1); });
      } else if (step.action == StlAction::CloseFace) {
        closeFace();
      }
    }
  }

  // A chunk within one solid: its new vertices numbered in parallel pieces, each after the
  // new vertices of the pieces before it; its corners written in place on the way, and its
  // faces made where its loops end.
  void buildInParallel(const Chunk& chunk) {
    const size_t lines = chunk.vertices.size();
    // A 1 MB chunk holds about 15,000 vertex lines: pieces of at least 1,024 of them give 8
    // threads 15 to share, where pieces of 4,096 left half of them idle.
    const size_t pieceSize = std::max<size_t>(1024, (lines + kPieces - 1) / kPieces);
    FaceList& faces = mesh_->faces;
    const size_t cornersBefore = faces.cornerCount();
    // The map's limit keeps a text's vertex numbers in 32 bits.
    uint32_t* corners = nullptr;
    growCharged(budget_, faces.cornerGrowthBytes(lines), faces.cornerBytes(), [&] { corners = faces.growNarrowCorners(lines); });
    const auto setVertex = [&](size_t line, size_t index) {
      vertexOfLine_[line] = static_cast<int64_t>(index);
      corners[line] = static_cast<uint32_t>(index);
    };
    addNewVertices(*mesh_, budget_, lines, pieceSize, uint64_t{VertexMap<SolidKey, SolidKeyHash>::kMaxIndex} + 1,
                   [&](size_t line) { return isNew(line); },
                   [&](size_t line, size_t index) {
                     mesh_->vertices[index] = pointOf(chunk.vertices[line]);
                     setVertex(line, index);
                   });
    forEachPiece(lines, pieceSize, [&](size_t, size_t begin, size_t end) {
      for (size_t line = begin; line < end; ++line)
        if (!isNew(line)) setVertex(line, static_cast<size_t>(knownVertex(static_cast<uint32_t>(line))));
    });
    for (const uint32_t end : chunk.loopEnds) {
      const size_t faceCorners = cornersBefore + end - faces.openFaceStart();
      if (faceCorners > 0) budget_.charge(faces.startGrowthBytes(faceCorners));
      faces.closeFaceAt(cornersBefore + end);
    }
  }

  bool isNew(size_t line) const { return found_[line] == -static_cast<int64_t>(line) - 1; }

  // The vertex of a line whose key came before: in an earlier chunk, or earlier in this one.
  int64_t knownVertex(uint32_t line) const {
    const int64_t found = found_[line];
    return found >= 0 ? found : vertexOfLine_[static_cast<size_t>(-found - 1)];
  }

  int64_t addVertex(const VertexLine& vertex) {
    const auto index = static_cast<int64_t>(mesh_->vertices.size());
    if (index > VertexMap<SolidKey, SolidKeyHash>::kMaxIndex) throw ModelTooLarge("too many vertices in one mesh");
    budget_.charge(charges::kPoint);
    growCharged(budget_, mesh_->vertices, 1, [&] { mesh_->vertices.push_back(pointOf(vertex)); });
    return index;
  }

  // A loop without vertices makes no face.
  void closeFace() {
    FaceList& faces = mesh_->faces;
    const size_t corners = faces.cornerCount() - faces.openFaceStart();
    if (corners == 0) return;
    budget_.charge(faces.startGrowthBytes(corners));
    faces.closeFaceAt(faces.cornerCount());
  }

  static constexpr size_t kPieces = 64;

  MemoryBudget& budget_;
  const uint64_t expectedSize_;
  uint64_t vertices_ = 0, faces_ = 0;  // expected
  bool first_ = true;
  StlState state_ = StlState::BetweenSolids;
  uint32_t solids_ = 0;  // solids begun
  std::vector<MeshPtr> meshes_;
  MeshPtr mesh_;
  std::array<Shard, kShards> shards_;
  // Per vertex line of the chunk: what the shards found, and its vertex index.
  std::vector<int64_t> found_;
  std::vector<int64_t> vertexOfLine_;
};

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

bool worthReadingInChunks(uint64_t size) {
  return size >= (uint64_t{4} << 20);
}

std::optional<std::vector<MeshPtr>> readStlTextChunks(int fd, uint64_t expectedSize, MemoryBudget budget,
                                                       Progress* progress, size_t chunkBytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw FileError(errnoText(errno));
  const size_t chunks = chunksInFlight(expectedSize, chunkBytes, budget.left());
  budget.charge(chunks * chunkCharge(chunkBytes));
  ChunkSource source(fd, chunks, chunkBytes, budget.left(), progress);
  SolidBuilder builder(budget, expectedSize);
  const KeyedTextHash hash;
  std::atomic<bool> readable = true;  // false from the first chunk the join cannot take

  tbb::parallel_pipeline(
      chunks,
      tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                      [&](tbb::flow_control& control) -> Chunk* {
                                        Chunk* chunk = readable ? source.next() : nullptr;
                                        if (!chunk) control.stop();
                                        return chunk;
                                      }) &
          tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* chunk) {
                                               scanChunk(*chunk, hash);
                                               return chunk;
                                             }) &
          tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, [&](Chunk* chunk) {
            if (!readable) return;
            budget.charge(chunk->newListBytes() + std::exchange(chunk->grownBytes, 0));
            readable = builder.take(*chunk);
          }));
  if (!readable) return std::nullopt;
  return builder.finish();
}

}  // namespace ruruziv
