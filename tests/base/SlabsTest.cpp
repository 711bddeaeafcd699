// Objects from slabs: distinct and intact while they live, on any thread, and their memory
// back with the system once they are all freed, whichever thread frees them.
#include "base/Slabs.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace ruruziv;

namespace {

size_t heldBySystemAllocator() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// `count` objects of `bytes` each, made on six threads and filled with their own numbers.
std::vector<uint64_t*> makeObjects(size_t count, size_t bytes) {
  std::vector<uint64_t*> objects(count);
  tbb::task_arena(6).execute([&] {
    tbb::parallel_for(size_t{0}, count, [&](size_t i) {
      auto* object = static_cast<uint64_t*>(slabAllocate(bytes));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % 16, 0u);
      std::fill(object, object + bytes / 8, i);
      objects[i] = object;
    });
  });
  return objects;
}

}  // namespace

TEST(Slabs, ObjectsAreDistinctAndIntactUntilFreed) {
  for (const size_t bytes : {size_t{16}, size_t{48}, size_t{200}}) {
    std::vector<uint64_t*> objects = makeObjects(200000, bytes);
    std::shuffle(objects.begin(), objects.end(), std::mt19937(3));
    // Half freed in between, from other threads: the rest stays as it was written.
    tbb::task_arena(4).execute([&] {
      tbb::parallel_for(size_t{0}, objects.size() / 2, [&](size_t i) { slabFree(objects[i]); });
    });
    for (size_t i = objects.size() / 2; i < objects.size(); ++i) {
      const uint64_t number = objects[i][0];
      for (size_t word = 0; word < bytes / 8; ++word) ASSERT_EQ(objects[i][word], number) << bytes << " bytes";
    }
    for (size_t i = objects.size() / 2; i < objects.size(); ++i) slabFree(objects[i]);
  }
  EXPECT_THROW(slabAllocate(kLargestSlabObject + 1), std::bad_alloc);
}

// Made and freed again and again, the objects do not pile up memory: each slab goes back as
// its last object goes.
TEST(Slabs, FreedSlabsGoBackToTheSystem) {
  std::vector<uint64_t*> warm = makeObjects(100000, 48);
  for (uint64_t* object : warm) slabFree(object);
  const size_t before = heldBySystemAllocator();
  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t*> objects = makeObjects(100000, 48);  // about 20 slabs a round
    for (uint64_t* object : objects) slabFree(object);
  }
  // Each thread may hold the slab it carves from, and the lists here come and go.
  EXPECT_LT(heldBySystemAllocator(), before + (size_t{8} << 20));
}
