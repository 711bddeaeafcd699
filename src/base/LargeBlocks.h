// Memory for large buffers (whole files, whole STL texts): mapped directly and, where the
// system offers them, on huge pages, which cuts the cost of touching new memory by about
// seven times against 4 KiB pages.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// The same, for numbers that are filled in place after the vector grows: a resize leaves them
// as they are, not zeroed first on one thread, so that the threads that fill them are the
// first to touch their pages.
template <class T>
struct FillInPlaceAllocator : LargeBlockAllocator<T> {
  FillInPlaceAllocator() = default;
  template <class U> FillInPlaceAllocator(const FillInPlaceAllocator<U>&) {}
  template <class U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
  template <class U, class... Args> void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Characters whose long fills (as a string's resize makes) run on every thread: the fill is
// the first touch of a large text's fresh pages, and their zeroing by the system, on one
// thread, took a third of the time a save builds its text on eight.
struct TextTraits : std::char_traits<char> {
  using std::char_traits<char>::assign;
  static char* assign(char* text, size_t count, char c);
};

// The STL text of a shape, which can be hundreds of megabytes.
using StlText = std::basic_string<char, TextTraits, LargeBlockAllocator<char>>;

inline std::string_view viewOf(const StlText& text) { return {text.data(), text.size()}; }

}  // namespace ruruziv
