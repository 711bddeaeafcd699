// The map the STL readers share equal vertices with: from a vertex's key (the text of its line,
// or the bits of its three floats) to the index of the vertex it made.
//
// Open addressing with linear probing. The hashes are keyed with a secret drawn once per
// process: a file cannot be crafted to put its keys on one probe chain.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "files/Errors.h"
#include "base/LargeBlocks.h"
#include "files/MemoryBudget.h"

namespace ruruziv {

// Four secret 64-bit words, drawn from the system's random source at first use.
const std::array<uint64_t, 4>& hashSecret();

// The high and low halves of the 128-bit product, folded into one word.
__extension__ using Uint128 = unsigned __int128;
inline uint64_t foldedMultiply(uint64_t a, uint64_t b) {
  const Uint128 product = static_cast<Uint128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Bytes, 16 at a time: each pair of words is mixed with the secret and the running state.
struct KeyedTextHash {
  std::array<uint64_t, 4> k = hashSecret();
  uint64_t operator()(std::string_view s) const {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = k[0] ^ s.size();
    for (; n > 16; n -= 16, p += 16) h = foldedMultiply(word(p) ^ k[1], word(p + 8) ^ h);
    uint64_t tail[2] = {0, 0};
    std::memcpy(tail, p, n);
    h = foldedMultiply(tail[0] ^ k[2], tail[1] ^ h);
    return foldedMultiply(h ^ k[3], s.size() ^ k[1]);
  }
  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
};

// The bits of a vertex's three floats. Compared word by word: as std::array, the comparison
// became a call to memcmp, which cost the binary reader a third of its time.
struct FloatBits {
  uint32_t words[3];
  uint32_t& operator[](size_t i) { return words[i]; }
  uint32_t operator[](size_t i) const { return words[i]; }
  bool operator==(const FloatBits& o) const {
    return ((words[0] ^ o.words[0]) | (words[1] ^ o.words[1]) | (words[2] ^ o.words[2])) == 0;
  }
};

// One folded product of the keyed words: short, since the binary reader waits on it for every
// corner of every facet.
struct KeyedBitsHash {
  std::array<uint64_t, 4> k = hashSecret();
  uint64_t operator()(const FloatBits& b) const {
    return foldedMultiply((b[0] | uint64_t{b[1]} << 32) ^ k[0], (b[2] | uint64_t{b[2]} << 32) ^ k[1]);
  }
};

// The sizing rule of the vertex maps, this one and the one the threads share (FirstPlaces.h):
// slots a power of two, at least kMinMapSlots, filled to at most 70 %.
constexpr size_t kMinMapSlots = 1024;
inline size_t mapKeysFor(size_t slots) { return slots * 7 / 10; }
inline size_t mapSlotsFor(size_t keys) {
  size_t slots = kMinMapSlots;
  while (keys > mapKeysFor(slots)) slots *= 2;
  return slots;
}

template <class Key, class Hash>
class VertexMap {
 public:
  static constexpr uint32_t kMaxIndex = 0xFFFFFFFE;

  // The index stored for `key`; or, when the key is new, stores `candidate` (the next index,
  // size()) and returns it. ModelTooLarge past kMaxIndex.
  int64_t findOrInsert(const Key& key, int64_t candidate) { return findOrInsertHashed(key, hash_(key), candidate); }

  // The same, with the key's hash worked out beforehand (by an equal Hash), perhaps on another
  // thread.
  int64_t findOrInsertHashed(const Key& key, uint64_t h, int64_t candidate) {
    if (!fitsLoad(size_ + 1, slots_.size())) rebuild(slots_.empty() ? kMinMapSlots : slots_.size() * 2);
    const auto high = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == kEmpty) {
        if (candidate > kMaxIndex) throw ModelTooLarge("too many vertices in one mesh");
        slot.index = static_cast<uint32_t>(candidate);
        if constexpr (kKeysInSlots) {
          slot.key = key;
        } else {
          slot.hashHigh = high;
          keys_.push_back(key);
        }
        ++size_;
        return candidate;
      }
      if (holds(slot, key, high)) return slot.index;
    }
  }

  // Sized for `expected` keys, so that reading them does not grow the map.
  void reserve(size_t expected) {
    const size_t slots = mapSlotsFor(expected);
    if (slots > slots_.size()) rebuild(slots);
    if constexpr (!kKeysInSlots) keys_.reserve(expected);
  }

  // Empties the map and keeps its size. Costs what it holds when it holds little, so that a
  // file of many small solids is not quadratic in the map's size.
  void clear() {
    if (!kKeysInSlots && size_ * 8 < slots_.size()) {
      // Every slot of each key's probe run goes, so no run is cut short for a key that stays.
      const size_t mask = slots_.size() - 1;
      for (const Key& key : keys_)
        for (size_t i = hash_(key) & mask; slots_[i].index != kEmpty; i = (i + 1) & mask) slots_[i] = Slot{};
    } else {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    keys_.clear();
    size_ = 0;
  }

  // Starts loading the slot where a key of hash `h` begins its probe, for a lookup a few keys
  // later: a large map is mostly out of the cache, and the loads then overlap.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

  size_t size() const { return size_; }

  // The bytes the slots and the room for their keys take.
  uint64_t bytes() const { return bytesOf(slots_.size()); }
  // The bytes reserve(expected) allocates: the slots and the room for their keys.
  uint64_t reserveBytes(size_t expected) const {
    const size_t slots = mapSlotsFor(expected);
    return slots > slots_.size() ? bytesOf(slots) : 0;
  }
  // The bytes the map allocates to take `added` more keys one after another: its slots and the
  // room for the keys beside them, each time they double. A lookup may allocate them before it
  // finds its key: growthBytes(1) says how much.
  uint64_t growthBytes(size_t added) const {
    uint64_t bytes = 0;
    for (size_t slots = slots_.size(); !fitsLoad(size_ + added, slots);) {
      slots = slots == 0 ? kMinMapSlots : slots * 2;
      bytes += bytesOf(slots);
    }
    return bytes;
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  // Small plain keys (the bits of three floats) sit in their slots, so that a probe reads one
  // place. Others (texts) sit beside in index order, and a slot holds 32 bits of the hash, so
  // that only a likely match reads its key.
  static constexpr bool kKeysInSlots = std::is_trivially_copyable_v<Key> && sizeof(Key) <= 12;
  struct SlotWithKey {
    Key key{};
    uint32_t index = kEmpty;
  };
  struct SlotWithHash {
    uint32_t hashHigh = 0;
    uint32_t index = kEmpty;
  };
  using Slot = std::conditional_t<kKeysInSlots, SlotWithKey, SlotWithHash>;

  static bool fitsLoad(size_t keys, size_t slots) { return keys <= mapKeysFor(slots); }

  bool holds(const Slot& slot, const Key& key, uint32_t high) const {
    if constexpr (kKeysInSlots) return slot.key == key;
    else return slot.hashHigh == high && keys_[slot.index] == key;
  }

  // The slots and the room for their keys.
  static uint64_t bytesOf(size_t slots) {
    return slots * sizeof(Slot) + (kKeysInSlots ? 0 : mapKeysFor(slots) * sizeof(Key));
  }

  // The keys beside the slots get room for as many as the slots take, so that they grow with
  // them and at no other time.
  void rebuild(size_t slots) {
    if constexpr (!kKeysInSlots) keys_.reserve(mapKeysFor(slots));
    Slots old(slots);
    old.swap(slots_);
    const size_t mask = slots - 1;
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      const uint64_t h = hash_(keyOf(s));
      size_t i = h & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const Key& keyOf(const Slot& slot) const {
    if constexpr (kKeysInSlots) return slot.key;
    else return keys_[slot.index];
  }

  Hash hash_;
  // A large map's slots take huge pages where the system has them: its lookups land anywhere,
  // and on 4 KiB pages nearly each missed the address cache as well.
  using Slots = std::vector<Slot, LargeBlockAllocator<Slot>>;
  Slots slots_;
  std::vector<Key> keys_;  // by index, when they are not in the slots
  size_t size_ = 0;
};

using TextVertexMap = VertexMap<std::string_view, KeyedTextHash>;
using BitsVertexMap = VertexMap<FloatBits, KeyedBitsHash>;

}  // namespace ruruziv
