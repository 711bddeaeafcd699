#include "files/LargeBlocks.h"

#include <sys/mman.h>

#include <new>

namespace ruruziv {

void* allocateLargeBlock(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  ::madvise(block, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it works the same
  return block;
}

void freeLargeBlock(void* block, size_t bytes) { ::munmap(block, bytes); }

}  // namespace ruruziv
