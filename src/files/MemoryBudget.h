// The memory a reading may still take. The readers charge what they allocate as they go, so
// that a model that would not fit fails with ModelTooLarge before the system, which would
// rather end the program than refuse it memory, runs out.
#pragma once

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
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

// What the readers charge for each piece of a model, at the peak of its making: a vector that
// doubles holds three times its elements for a moment.
namespace charges {
// The point with its shared owner (48), its pointer in the mesh (3 × 16), its key and slot in
// the vertex map (3 × 16 + 8 / 0.7), and its projected place in the first picture (40).
constexpr uint64_t kVertex = 48 + 48 + 60 + 40;
// One vertex index of a face (3 × 8), and where each face starts (3 × 8).
constexpr uint64_t kFaceIndex = 24;
constexpr uint64_t kFace = 24;
// A mesh with its name, vectors and first face start.
constexpr uint64_t kMesh = 256;
// An OBJ index ahead of its vertex, kept until the end of the file (3 × 24).
constexpr uint64_t kForwardIndex = 72;
}  // namespace charges

}  // namespace ruruziv
