// Memory for large buffers (whole files, whole STL texts): mapped directly and, where the
// system offers them, on huge pages, which cuts the cost of touching new memory by about
// seven times against 4 KiB pages.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ruruziv {

constexpr size_t kLargeBlock = size_t{2} << 20;

// Throws std::bad_alloc when the system has no memory for it.
void* allocateLargeBlock(size_t bytes);
void freeLargeBlock(void* block, size_t bytes);

// An allocator that takes blocks of kLargeBlock and more from allocateLargeBlock.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U> LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) >= kLargeBlock) return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) >= kLargeBlock) return freeLargeBlock(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U> bool operator==(const LargeBlockAllocator<U>&) const { return true; }
  template <class U> bool operator!=(const LargeBlockAllocator<U>&) const { return false; }
};

// The STL text of a shape, which can be hundreds of megabytes.
using StlText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace ruruziv
