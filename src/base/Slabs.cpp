#include "base/Slabs.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace ruruziv {

namespace {

// A slab begins with its count of live objects and is aligned to its size, so that an
// object finds its slab by its address. 256 KB: a slab a thread has begun costs little, and
// a few pages are filled at a time.
constexpr size_t kSlab = size_t{256} << 10;
constexpr size_t kHeader = 64;

struct Slab {
  // Its objects not yet freed, plus kInUse while a thread still carves from it: that thread
  // takes kInUse off, less the objects it carved, when it moves on.
  std::atomic<int64_t> live;
};
constexpr int64_t kInUse = int64_t{1} << 50;

Slab* slabOf(void* object) { return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(object) & ~(kSlab - 1)); }

void release(Slab* slab, int64_t count) {
  if (slab->live.fetch_sub(count, std::memory_order_acq_rel) == count) std::free(slab);
}

// The slab a thread carves from, given back when the thread ends.
struct ThreadSlab {
  Slab* slab = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  int64_t carved = 0;

  void moveOn() {
    if (slab) release(slab, kInUse - carved);
    void* block = std::aligned_alloc(kSlab, kSlab);
    if (!block) {
      slab = nullptr;
      next = end = nullptr;
      throw std::bad_alloc();
    }
    slab = ::new (block) Slab{kInUse};
    next = static_cast<char*>(block) + kHeader;
    end = static_cast<char*>(block) + kSlab;
    carved = 0;
  }
  ~ThreadSlab() {
    if (slab) release(slab, kInUse - carved);
  }
};

thread_local ThreadSlab threadSlab;

}  // namespace

void* slabAllocate(size_t bytes) {
  if (bytes > kLargestSlabObject) throw std::bad_alloc();
  bytes = (bytes + 15) & ~size_t{15};
  ThreadSlab& own = threadSlab;
  if (static_cast<size_t>(own.end - own.next) < bytes) own.moveOn();
  void* object = own.next;
  own.next += bytes;
  ++own.carved;
  return object;
}

void slabFree(void* object) { release(slabOf(object), 1); }

}  // namespace ruruziv
