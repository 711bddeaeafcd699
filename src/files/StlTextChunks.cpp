#include "files/StlTextChunks.h"

#include <tbb/parallel_pipeline.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "base/LargeBlocks.h"
#include "files/NewVertices.h"
#include "files/StlReader.h"
#include "files/TextScan.h"
#include "base/Threads.h"
#include "files/VertexMap.h"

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

// A key as its copy keeps it: the text after the keyword, and the solid it is shared in.
struct CopiedKey {
  std::string_view text;
  uint32_t solid;
};

// Copies of the keys a chunk brings into the shared map first, in blocks that outlive the
// chunk's bytes: one thread fills a chunk's at a time, and the join takes its blocks. A copy is
// its text alone, as most keys are short and in a text's first solid: the map's slot holds the
// size and tells the rest. A solid other than the first goes before the text, and so does a
// size of kLongKey or more, each in 4 unaligned bytes.
class KeyCopies {
 public:
  static constexpr uint32_t kLongKey = 255;
  // The form of a key's copy, in the 9 bits the slot keeps it in: the size, or kLongKey for
  // one kept in the copy, and above it whether the copy holds the solid.
  static uint64_t formOf(std::string_view key, uint32_t solid) {
    return std::min<uint64_t>(key.size(), kLongKey) | uint64_t{solid != 0} << 8;
  }
  static CopiedKey keyOf(const char* copy, uint64_t form) {
    uint32_t solid = 0, size = form & 0xFF;
    if (form >> 8) copy = readWord(copy, solid);
    if (size == kLongKey) copy = readWord(copy, size);
    return {{copy, size}, solid};
  }

  const char* keep(std::string_view key, uint32_t solid) {
    const auto size = static_cast<uint32_t>(key.size());
    const size_t bytes = (solid != 0 ? sizeof solid : 0) + (size >= kLongKey ? sizeof size : 0) + size;
    if (static_cast<size_t>(end_ - next_) < bytes) {
      const size_t blockSize = std::max(kBlock, bytes);
      next_ = blocks_.emplace_back(new char[blockSize]).get();
      end_ = next_ + blockSize;
      newBytes_ += blockSize;
    }
    char* const copy = next_;
    char* text = copy;
    if (solid != 0) text = writeWord(text, solid);
    if (size >= kLongKey) text = writeWord(text, size);
    std::memcpy(text, key.data(), size);
    next_ += bytes;
    return copy;
  }
  // Moves its blocks into `kept`, which outlives it; the bytes of those made since the last
  // call. The rest of the last block takes the copies after.
  uint64_t moveInto(std::vector<std::unique_ptr<char[]>>& kept) {
    for (auto& block : blocks_) kept.push_back(std::move(block));
    blocks_.clear();
    return std::exchange(newBytes_, 0);
  }

 private:
  static const char* readWord(const char* p, uint32_t& word) {
    std::memcpy(&word, p, sizeof word);
    return p + sizeof word;
  }
  static char* writeWord(char* p, uint32_t word) {
    std::memcpy(p, &word, sizeof word);
    return p + sizeof word;
  }

  static constexpr size_t kBlock = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the room left in the last block made
  char* end_ = nullptr;
  uint64_t newBytes_ = 0;
};

// Where the grammar stands after a chunk that begins in a given state.
struct ChunkEnd {
  StlState state = StlState::BetweenSolids;
  bool fault = false;
};

// One chunk of the text: whole lines, their kinds, and its vertex lines in order.
struct Chunk {
  explicit Chunk(size_t room) : bytes(new char[room]), capacity(room) {}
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
  // Set in file order once the chunks before it are scanned: its place among the chunks, and
  // the solid lines before it, which number the solids its keys are shared in.
  uint64_t sequence = 0;
  uint32_t solidBefore = 0;
  // Each vertex line's slot in the shared map, as the map was at `generation`.
  std::vector<uint32_t> slots;
  uint64_t generation = 0;
  // The keys it brought into the map first, kept past its bytes' reuse.
  KeyCopies copies;

  // The bytes its lists have taken since the last call: they grow to the most lines a chunk
  // has had, and keep that room for the chunks after.
  uint64_t newListBytes() {
    const uint64_t held = lines.capacity() * sizeof(StlLine) + vertices.capacity() * sizeof(VertexLine) +
                          (loopEnds.capacity() + slots.capacity()) * sizeof(uint32_t);
    return held - std::exchange(listBytes, held);
  }
  uint64_t listBytes = 0;
};

// What a chunk's bytes take; its lists are charged as the join meets them, once its lines
// are known.
uint64_t chunkCharge(size_t bytes) { return bytes; }

// Reads the file into chunks that end at a line end; the rest of a chunk's last line
// starts the next one, and a line longer than a chunk makes its chunk grow to take it, when
// it may be one: only solid, facet and vertex lines run on (a name, a normal, fields the
// reader passes over). Any other long line is a fault, or the last line after the last
// solid, which the one-thread reader passes over once it holds the whole file: the source
// then gives way, so that a file of no lines at all is not read into memory to find out. The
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
    if (!carry_.empty()) std::memcpy(chunk.bytes.get(), carry_.data(), carry_.size());
    size_t filled = carry_.size(), start = 0, end = 0;
    for (;;) {
      filled = fill(chunk, filled);
      if (turn_ == 1 && std::string_view(chunk.bytes.get(), filled).substr(0, 3) == "\xEF\xBB\xBF") start = 3;
      end = ended_ ? filled : lineEndAfterLast(chunk.bytes.get(), start, filled);
      if (end > start || ended_) break;
      if (!mayRunLong(std::string_view(chunk.bytes.get() + start, filled - start))) {
        gaveWay_ = ended_ = true;
        return nullptr;
      }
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

  // Whether it gave way at a long line that cannot be a solid, facet or vertex line.
  bool gaveWay() const { return gaveWay_; }

 private:
  static bool mayRunLong(std::string_view line) {
    const size_t start = std::min(line.find_first_not_of(" \t\v\f"), line.size());
    const std::string_view kind = line.substr(start);
    return beginsWithWord(kind, "solid") || beginsWithWord(kind, "endsolid") || beginsWithWord(kind, "facet") ||
           beginsWithWord(kind, "vertex");
  }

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
  bool gaveWay_ = false;
};

// The parallel pass: the kinds of the chunk's lines, its vertex lines, and the grammar's end
// from each state.
void scanChunk(Chunk& chunk) {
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
}

// A vertex line's place in the file: its chunk's sequence number, then its index among the
// chunk's vertex lines. The places of later chunks are all greater.
uint64_t placeOf(uint64_t sequence, uint32_t line) { return sequence << 32 | line; }

// The hash of a key's text moved by its solid: equal lines are one vertex only in
// the same solid.
uint64_t solidKeyHash(uint64_t textHash, uint32_t solid) { return textHash + solid * 0x9E3779B97F4A7C15ull; }

// The vertex map all threads share: a key (the text after the keyword, in its solid) and the
// first line that has it. The parallel stage puts each chunk's lines in, chunks in any order,
// and a slot keeps the least place of its key's lines: once every chunk up to chunk k is in,
// that is final for every key chunk k has, as later chunks only bring greater places. The
// join, in file order, then tells a line new where its slot's place is its own, and writes the
// number it gives it into the slot in the place's stead, below every place, for the chunks
// after.
//
// A slot is 16 bytes, as many as the shards' maps took: its tag, and its key's copy in 48 bits
// beside the copy's form (KeyCopies) in 9 and 7 bits of the hash. A key is shared only with a
// byte-equal one in the same solid: the copy is read where the form and those 7 bits match. The map grows,
// while nothing else touches it, when the keys it holds and the lines of the chunks being put
// in could fill it past 70 %.
class SharedKeys {
 public:
  explicit SharedKeys(MemoryBudget& budget, uint64_t expectedKeys) : budget_(budget), expectedKeys_(expectedKeys) {}

  // Each of the chunk's vertex lines into the map, its slots into chunk.slots.
  void insert(Chunk& chunk) {
    const size_t lines = chunk.vertices.size();
    chunk.slots.resize(lines);
    std::shared_lock lock = roomFor(lines);
    uint64_t added = 0;
    // The hashes of the lines ahead, whose first slots load while the lines before go in.
    std::array<uint64_t, kAhead> ahead;
    for (uint32_t i = 0; i < std::min<size_t>(kAhead, lines); ++i) prefetch(ahead[i] = hashOf(chunk, i));
    for (uint32_t i = 0; i < lines; ++i) {
      const uint64_t h = ahead[i % kAhead];
      if (i + kAhead < lines) prefetch(ahead[i % kAhead] = hashOf(chunk, i + kAhead));
      bool isNew = false;
      chunk.slots[i] = insert(chunk, i, h, isNew);
      added += isNew;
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
      const VertexLine& vertex = chunk.vertices[i];
      const uint64_t h = hashOf(chunk, i);
      for (size_t s = h & mask_;; s = (s + 1) & mask_)
        if (slots_[s].tag.load(std::memory_order_acquire) >= kNumbered &&
            holds(slots_[s], vertex.key(), chunk.solidBefore + vertex.solidInChunk, h)) {
          chunk.slots[i] = static_cast<uint32_t>(s);
          break;
        }
    }
    chunk.generation = generation_;
  }

  // The key's vertex number (>= 0) once its first line is joined, else -(place + 1) for the
  // place of its first line.
  int64_t first(uint32_t slot) const {
    const uint64_t tag = slots_[slot].tag.load(std::memory_order_relaxed);
    return tag < kPlaced ? static_cast<int64_t>(tag - kNumbered) : -static_cast<int64_t>(tag - kPlaced) - 1;
  }
  // For the first line of the slot's key, joined: no line of a later chunk takes its place.
  void setNumber(uint32_t slot, uint32_t number) { slots_[slot].tag.store(kNumbered + number, std::memory_order_release); }
  void prefetchSlot(uint32_t slot) const { __builtin_prefetch(&slots_[slot]); }

  uint64_t bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  // A slot's tag: empty; busy while its key is written; kNumbered + its vertex number; or
  // kPlaced + the place of its first line so far.
  static constexpr uint64_t kEmpty = 0, kBusy = 1, kNumbered = 2, kPlaced = kNumbered + (uint64_t{1} << 32);
  static constexpr int kCopyBits = 48, kFormBits = 9;
  struct Slot {
    std::atomic<uint64_t> tag;
    uint64_t key;  // the copy's address, its form above it, then 7 bits of the hash
  };
  static_assert(sizeof(Slot) == 16);

  uint64_t hashOf(const Chunk& chunk, uint32_t line) const {
    const VertexLine& vertex = chunk.vertices[line];
    return solidKeyHash(hash_(vertex.key()), chunk.solidBefore + vertex.solidInChunk);
  }
  // What a slot keeps above the copy's address for a key of this text, solid and hash.
  static uint64_t describe(std::string_view key, uint32_t solid, uint64_t h) {
    return (KeyCopies::formOf(key, solid) | h >> (kCopyBits + kFormBits) << kFormBits) << kCopyBits;
  }
  static CopiedKey keyOf(const Slot& slot) {
    const auto copy = reinterpret_cast<const char*>(static_cast<uintptr_t>(slot.key & ((uint64_t{1} << kCopyBits) - 1)));
    return KeyCopies::keyOf(copy, slot.key >> kCopyBits & ((uint64_t{1} << kFormBits) - 1));
  }
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

  // For a slot whose key is written.
  static bool holds(const Slot& slot, std::string_view key, uint32_t solid, uint64_t h) {
    if ((slot.key ^ describe(key, solid, h)) >> kCopyBits) return false;
    const CopiedKey copied = keyOf(slot);
    return copied.solid == solid && copied.text == key;
  }

  // The slot of the chunk's line `i`: a new key takes an empty slot and a copy of its text;
  // a known one keeps the lesser place.
  uint32_t insert(Chunk& chunk, uint32_t i, uint64_t h, bool& isNew) {
    const VertexLine& vertex = chunk.vertices[i];
    const std::string_view key = vertex.key();
    const uint32_t solid = chunk.solidBefore + vertex.solidInChunk;
    const uint64_t place = kPlaced + placeOf(chunk.sequence, i);
    for (size_t s = h & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      uint64_t tag = slot.tag.load(std::memory_order_acquire);
      while (tag == kEmpty) {
        if (slot.tag.compare_exchange_weak(tag, kBusy, std::memory_order_acquire)) {
          const auto copy = reinterpret_cast<uintptr_t>(chunk.copies.keep(key, solid));
          if (copy >> kCopyBits) throw std::bad_alloc();  // past the 48 bits of user addresses
          slot.key = copy | describe(key, solid, h);
          slot.tag.store(place, std::memory_order_release);
          isNew = true;
          return static_cast<uint32_t>(s);
        }
      }
      while (tag == kBusy) tag = slot.tag.load(std::memory_order_acquire);
      if (!holds(slot, key, solid, h)) continue;
      while (place < tag && !slot.tag.compare_exchange_weak(tag, place, std::memory_order_relaxed)) {
      }
      return static_cast<uint32_t>(s);
    }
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

  // Slots for at least `keys` keys at 70 %, a power of two; every key moved over. The slots
  // are charged here, under the map's lock, which the join holds whenever it charges.
  void grow(uint64_t keys) {
    size_t count = std::max<size_t>(slots_.size(), 1024);
    while (keys > count * 7 / 10) count *= 2;
    if (count > (size_t{1} << 32)) throw ModelTooLarge("too many vertices");
    budget_.charge(count * sizeof(Slot));
    Slots slots(count);
    forEachPiece(count, size_t{1} << 16, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) slots[i].tag.store(kEmpty, std::memory_order_relaxed);
    });
    const size_t mask = count - 1;
    for (const Slot& from : slots_) {
      const uint64_t tag = from.tag.load(std::memory_order_relaxed);
      if (tag == kEmpty) continue;
      const CopiedKey key = keyOf(from);
      size_t s = solidKeyHash(hash_(key.text), key.solid) & mask;
      while (slots[s].tag.load(std::memory_order_relaxed) != kEmpty) s = (s + 1) & mask;
      slots[s].key = from.key;
      slots[s].tag.store(tag, std::memory_order_relaxed);
    }
    const uint64_t oldBytes = bytes();
    slots_.swap(slots);
    budget_.refund(oldBytes);  // large blocks, back to the system
    mask_ = mask;
    maxKeys_ = count * 7 / 10;
    ++generation_;
  }

  static constexpr uint32_t kAhead = 8;

  MemoryBudget& budget_;
  const uint64_t expectedKeys_;
  const KeyedTextHash hash_;
  std::shared_mutex mutex_;
  // Slots take huge pages where the system has them: the lookups land anywhere.
  using Slots = std::vector<Slot, FillInPlaceAllocator<Slot>>;
  Slots slots_;
  size_t mask_ = 0;
  uint64_t maxKeys_ = 0;
  uint64_t generation_ = 0;
  // The keys in the map and the room the chunks being put in have taken.
  std::atomic<uint64_t> reserved_{0};
};

// The join, chunk after chunk in file order: the grammar the one-thread reader follows, its
// sharing of equal vertex lines within a solid, and its charges. Its end state is taken from
// where the text before it left off; each line's slot in the shared map, which holds every
// chunk's keys up to this one, tells whether the line is its key's first; the new vertices
// are numbered in file order, their numbers written to their slots, and the faces made.
//
// Say chunk 0 holds "solid a", vertex lines 0 "1 2 3" and 1 "4 5 6", and chunk 1 holds
// vertex lines 0 "4 5 6" and 1 "7 8 9", then "endsolid", "solid b" and vertex line 2 "1 2 3".
// Chunk 1 may be put in the map first: keys (solid 0, "4 5 6") and (0, "7 8 9") take places
// 1:0 and 1:1, (1, "1 2 3") 1:2. Then chunk 0: (0, "1 2 3") takes 0:0, and (0, "4 5 6")
// lowers 1:0 to 0:1. Joined, chunk 0 finds both its lines' places its own: vertices 0 and 1,
// written to their slots. Chunk 1 finds 0:1 for its line 0, before its own chunk: the slot's
// number, 1; 1:1 and 1:2 are its lines' own: vertex 2 of solid a, and vertex 0 of solid b,
// which shares nothing with solid a's "1 2 3".
class SolidBuilder {
 public:
  SolidBuilder(MemoryBudget& budget, uint64_t expectedSize)
      : budget_(budget), expectedSize_(expectedSize), keys_(budget, expectedSize / 400) {}

  SharedKeys& keys() { return keys_; }

  // False at the first line the one-thread reader would not take. The chunk's keys are in
  // the map, and so are those of every chunk before it.
  bool take(Chunk& chunk) {
    const auto reading = keys_.reading();
    budget_.charge(chunk.copies.moveInto(keyCopies_) + chunk.newListBytes() + std::exchange(chunk.grownBytes, 0));
    const StlState stateBefore = state_;
    if (!check(chunk)) return false;
    if (chunk.lines.empty()) return !chunk.last || checkLastLine(chunk);
    if (std::exchange(first_, false)) reserve();
    const size_t lines = chunk.vertices.size();
    if (lines > found_.size()) budget_.charge(growthBytes(found_, lines - found_.size()) * 2);  // and vertexOfLine_
    found_.resize(lines);
    vertexOfLine_.resize(lines);
    keys_.refind(chunk);
    findFirstLines(chunk);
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
    // The map goes with the reading, and the first picture takes its room; the keys' blocks
    // mostly stay with the allocator.
    budget_.refund(keys_.bytes());
    for (const MeshPtr& mesh : meshes_) chargePicture(budget_, mesh->vertices.size());
    return std::move(meshes_);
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

  // Per line, what its slot says: the vertex number of a key that a chunk before brought in
  // (>= 0), or -(first + 1) for the line of this chunk that brings it in. A key's first line in
  // a chunk before is joined, so numbered; the chunks after only ever put greater places in.
  void findFirstLines(const Chunk& chunk) {
    const uint64_t start = placeOf(chunk.sequence, 0);
    forEachPiece(chunk.vertices.size(), kPiece, [&](size_t, size_t begin, size_t end) {
      for (size_t line = begin; line < end; ++line) {
        if (line + kAhead < end) keys_.prefetchSlot(chunk.slots[line + kAhead]);
        const int64_t first = keys_.first(chunk.slots[line]);
        found_[line] = first >= 0 ? first : first + static_cast<int64_t>(start);
      }
    });
  }

  // Sized, once the text has begun as STL text, for what a text of its length holds: about a
  // vertex per 400 bytes and a facet per 200, or as much as the memory holds.
  void reserve() {
    vertices_ = std::min(expectedSize_ / 400, budget_.left() / charges::kVertex);
    faces_ = std::min(expectedSize_ / 200, budget_.left() / (charges::kFace + 3 * charges::kFaceIndex));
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
        const int64_t index = isNew(line) ? addVertex(chunk, line) : knownVertex(line);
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
    addNewVertices(*mesh_, budget_, lines, pieceSize, uint64_t{TextVertexMap::kMaxIndex} + 1,
                   [&](size_t line) { return isNew(line); },
                   [&](size_t line, size_t index) {
                     mesh_->vertices[index] = pointOf(chunk.vertices[line]);
                     keys_.setNumber(chunk.slots[line], static_cast<uint32_t>(index));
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

  int64_t addVertex(const Chunk& chunk, uint32_t line) {
    const auto index = static_cast<int64_t>(mesh_->vertices.size());
    if (index > TextVertexMap::kMaxIndex) throw ModelTooLarge("too many vertices in one mesh");
    budget_.charge(charges::kPoint);
    growCharged(budget_, mesh_->vertices, 1, [&] { mesh_->vertices.push_back(pointOf(chunk.vertices[line])); });
    keys_.setNumber(chunk.slots[line], static_cast<uint32_t>(index));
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
  // The lines whose slots a piece reads, and how far ahead it loads them: a large map is
  // mostly out of the cache.
  static constexpr size_t kPiece = 2048, kAhead = 8;

  MemoryBudget& budget_;
  const uint64_t expectedSize_;
  uint64_t vertices_ = 0, faces_ = 0;  // expected
  bool first_ = true;
  StlState state_ = StlState::BetweenSolids;
  std::vector<MeshPtr> meshes_;
  MeshPtr mesh_;
  SharedKeys keys_;
  std::vector<std::unique_ptr<char[]>> keyCopies_;  // the keys' texts the map points at
  // Per vertex line of the chunk: what its slot said, and its vertex index.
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
  std::atomic<bool> readable = true;  // false from the first chunk the join cannot take
  uint64_t sequence = 0;
  uint32_t solids = 0;  // the solid lines in the chunks scanned so far

  tbb::parallel_pipeline(
      chunks,
      tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                      [&](tbb::flow_control& control) -> Chunk* {
                                        Chunk* chunk = readable ? source.next() : nullptr;
                                        if (!chunk) control.stop();
                                        else chunk->sequence = sequence++;
                                        return chunk;
                                      }) &
          tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* chunk) {
                                               scanChunk(*chunk);
                                               return chunk;
                                             }) &
          tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::serial_in_order,
                                             [&](Chunk* chunk) {
                                               chunk->solidBefore = std::exchange(solids, solids + chunk->solids);
                                               return chunk;
                                             }) &
          // A first chunk that is no STL text (binary STL may begin as text does) puts no keys in.
          tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* chunk) {
                                               const bool notText = chunk->sequence == 0 && chunk->endFrom[0].fault;
                                               if (readable && !notText) builder.keys().insert(*chunk);
                                               return chunk;
                                             }) &
          tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, [&](Chunk* chunk) {
            if (readable) readable = builder.take(*chunk);
          }));
  if (!readable || source.gaveWay()) return std::nullopt;
  return builder.finish();
}

}  // namespace ruruziv
