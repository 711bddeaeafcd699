// How the STL text chunks keep a vertex line's key in the map they share (FirstPlaces.h): the
// text after the keyword, in its solid, copied once into blocks that outlive the chunk's bytes.
// A key is shared only with a byte-equal one in the same solid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "files/MemoryBudget.h"
#include "files/read/VertexMap.h"

namespace ruruziv {

// A key as its copy keeps it: the text after the keyword, and the solid it is shared in.
struct CopiedKey {
  std::string_view text;
  uint32_t solid;
};

// Copies of the keys a chunk brings into the shared map first, in blocks that outlive the
// chunk's bytes, each charged before it is made: one thread fills a chunk's at a time, and the
// join takes its blocks. A copy is its text alone, as most keys are short and in a text's first
// solid: the map's slot holds the size and tells the rest. A solid other than the first goes
// before the text, and so does a size of kLongKey or more, each in 4 unaligned bytes.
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

  // Room for the copy of `key` in `solid`: a new block where the last has too little left,
  // charged to `budget` before it is made (ModelTooLarge past it).
  void makeRoom(std::string_view key, uint32_t solid, LockedBudget& budget) {
    const size_t bytes = copyBytes(key, solid);
    if (next_ && static_cast<size_t>(end_ - next_) >= bytes) return;  // an empty key has a copy too
    const size_t blockSize = std::max(kBlock, bytes);
    budget.charge(blockSize);
    next_ = blocks_.emplace_back(new char[blockSize]).get();
    end_ = next_ + blockSize;
  }
  // The copy of `key`, in the room made for it.
  const char* keep(std::string_view key, uint32_t solid) {
    const auto size = static_cast<uint32_t>(key.size());
    char* const copy = next_;
    char* text = copy;
    if (solid != 0) text = writeWord(text, solid);
    if (size >= kLongKey) text = writeWord(text, size);
    std::memcpy(text, key.data(), size);
    next_ += copyBytes(key, solid);
    return copy;
  }
  // Moves its blocks into `kept`, which outlives it. The rest of the last block takes the
  // copies after.
  void moveInto(std::vector<std::unique_ptr<char[]>>& kept) {
    for (auto& block : blocks_) kept.push_back(std::move(block));
    blocks_.clear();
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
  static size_t copyBytes(std::string_view key, uint32_t solid) {
    return (solid != 0 ? sizeof solid : 0) + (key.size() >= kLongKey ? sizeof(uint32_t) : 0) + key.size();
  }

  static constexpr size_t kBlock = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the room left in the last block made
  char* end_ = nullptr;
};

// The hash of a key's text moved by its solid: equal lines are one vertex only in the same
// solid.
inline uint64_t solidKeyHash(uint64_t textHash, uint32_t solid) { return textHash + solid * 0x9E3779B97F4A7C15ull; }

// The chunks' keys in the shared map. A slot is 16 bytes, as many as the shards' maps took: its
// 64-bit tag (a line's place in the file, or kNumbered + a vertex number, in 32 bits: the top
// bit tells them apart), and its key's copy in 48 bits beside the copy's form (KeyCopies) in 9
// and 7 bits of the hash: the copy is read only where the form and those 7 bits match.
struct TextKeys {
  using Tag = uint64_t;
  static constexpr Tag kNumbered = uint64_t{1} << 63;
  using Stored = uint64_t;  // the copy's address, its form above it, then 7 bits of the hash
  static constexpr int kCopyBits = 48, kFormBits = 9;

  uint64_t hashOf(std::string_view text, uint32_t solid) const { return solidKeyHash(hash(text), solid); }
  uint64_t hashOf(Stored key) const {
    const CopiedKey copied = keyOf(key);
    return hashOf(copied.text, copied.solid);
  }

  // What a slot keeps above the copy's address for a key of this text, solid and hash.
  static uint64_t describe(std::string_view text, uint32_t solid, uint64_t h) {
    return (KeyCopies::formOf(text, solid) | h >> (kCopyBits + kFormBits) << kFormBits) << kCopyBits;
  }
  static CopiedKey keyOf(Stored key) {
    const auto copy = reinterpret_cast<const char*>(static_cast<uintptr_t>(key & ((uint64_t{1} << kCopyBits) - 1)));
    return KeyCopies::keyOf(copy, key >> kCopyBits & ((uint64_t{1} << kFormBits) - 1));
  }
  // Whether a slot's key is this text in this solid, of hash `h`.
  static bool holds(Stored key, std::string_view text, uint32_t solid, uint64_t h) {
    if ((key ^ describe(text, solid, h)) >> kCopyBits) return false;
    const CopiedKey copied = keyOf(key);
    return copied.solid == solid && copied.text == text;
  }

  KeyedTextHash hash;
};

// A vertex line's key as a chunk puts it in: a new one takes a copy from the chunk's copies,
// whose room is charged to `budget`.
struct TextKey {
  std::string_view text;
  uint32_t solid;
  uint64_t h;
  KeyCopies& copies;
  LockedBudget& budget;

  bool matches(TextKeys::Stored key) const { return TextKeys::holds(key, text, solid, h); }
  void makeRoom() const { copies.makeRoom(text, solid, budget); }
  void storeIn(TextKeys::Stored& key) const {
    const auto copy = reinterpret_cast<uintptr_t>(copies.keep(text, solid));
    if (copy >> TextKeys::kCopyBits) throw std::bad_alloc();  // past the 48 bits of user addresses
    key = copy | TextKeys::describe(text, solid, h);
  }
  void claim(size_t) const {}
};

}  // namespace ruruziv
