// What a vector allocates as it grows: the rule the memory charges follow for every list that
// doubles as it is filled.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ruruziv {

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

}  // namespace ruruziv
