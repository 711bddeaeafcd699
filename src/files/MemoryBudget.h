// The memory a reading may still take. The readers charge what they allocate as they go, so
// that a model that would not fit fails with ModelTooLarge before the system, which would
// rather end the program than refuse it memory, runs out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "files/Errors.h"

namespace ruruziv {

class MemoryBudget {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  explicit MemoryBudget(uint64_t bytes = kUnlimited) : left_(bytes) {}

  void charge(uint64_t bytes) {
    if (bytes > left_) throw ModelTooLarge("not enough memory");
    left_ -= bytes;
  }
  // For memory given back to the system: large blocks, which it takes back when they are freed.
  void refund(uint64_t bytes) { left_ = bytes > kUnlimited - left_ ? kUnlimited : left_ + bytes; }
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

// What the readers charge: the bytes they allocate, as they allocate them, so that the charges
// are never less than what a reading holds at its peak. What a reading frees is given back
// only for large blocks, which go back to the system; the allocators keep the rest. Once a
// reading is done, it charges the first picture of its model.
namespace charges {
// A vertex's point with its counts (the scalable allocator's 48 bytes) and its pointer in the
// mesh; and its place in the first picture (the projected place, 40, and its share of the
// lines' batches).
constexpr uint64_t kPoint = 48;
constexpr uint64_t kPointer = 16;
constexpr uint64_t kVertex = kPoint + kPointer;
constexpr uint64_t kPicturePlace = 44;
// A face corner, kept in 32 bits, and where a face starts, kept when the faces differ in size.
constexpr uint64_t kFaceIndex = 4;
constexpr uint64_t kFace = 8;
// A list that doubles as it is filled holds three times its items for a moment.
constexpr uint64_t kGrowing = 3;
// A mesh with its name, vectors and first face start.
constexpr uint64_t kMesh = 256;
}  // namespace charges

// The bytes a vector of `size` items in room for `capacity` allocates to take `added` more, of
// `itemBytes` each: a block of twice its size, or of what it needs, when it is full.
inline uint64_t growthBytes(size_t size, size_t capacity, size_t added, size_t itemBytes) {
  if (size + added <= capacity) return 0;
  return uint64_t{std::max(size + added, 2 * size)} * itemBytes;
}

template <class Vector>
uint64_t growthBytes(const Vector& items, size_t added) {
  return growthBytes(items.size(), items.capacity(), added, sizeof(typename Vector::value_type));
}

// Runs `grow`, which allocates `grownBytes` (0 when nothing) in place of a block of `oldBytes`,
// with the new block charged before and the old one given back after.
template <class Grow>
void growCharged(MemoryBudget& budget, uint64_t grownBytes, uint64_t oldBytes, const Grow& grow) {
  budget.charge(grownBytes);
  grow();
  if (grownBytes > 0) budget.refund(oldBytes);
}

// The same for a vector that takes `added` more items.
template <class Vector, class Grow>
void growCharged(MemoryBudget& budget, const Vector& items, size_t added, const Grow& grow) {
  growCharged(budget, growthBytes(items, added), items.capacity() * sizeof(typename Vector::value_type), grow);
}

// What the first picture of `vertices` vertices takes.
inline void chargePicture(MemoryBudget& budget, uint64_t vertices) { budget.charge(vertices * charges::kPicturePlace); }

}  // namespace ruruziv
