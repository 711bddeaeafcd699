// Small objects carved from slabs, thread by thread: an allocation moves a pointer on in the
// thread's own slab, and a slab goes back to the system at once when the last object in it is
// freed. The model's points are made so: millions of equal small blocks, made on every thread
// while a file is read and freed together with their model.
#pragma once

#include <cstddef>
#include <new>

namespace ruruziv {

// At most kLargestSlabObject bytes, aligned to 16; std::bad_alloc when the system has no
// memory. Any thread may free what any thread allocated.
constexpr size_t kLargestSlabObject = 256;
void* slabAllocate(size_t bytes);
void slabFree(void* object);

// An allocator for std::allocate_shared: the object and its counts in one slab block.
template <class T>
struct SlabAllocator {
  using value_type = T;
  static_assert(sizeof(T) <= kLargestSlabObject && alignof(T) <= 16);
  SlabAllocator() = default;
  template <class U> SlabAllocator(const SlabAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n != 1) throw std::bad_alloc();
    return static_cast<T*>(slabAllocate(sizeof(T)));
  }
  void deallocate(T* p, size_t) { slabFree(p); }
  template <class U> bool operator==(const SlabAllocator<U>&) const { return true; }
  template <class U> bool operator!=(const SlabAllocator<U>&) const { return false; }
};

}  // namespace ruruziv
