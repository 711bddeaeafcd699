#include "base/LargeBlocks.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "base/Threads.h"

namespace ruruziv {

void* allocateLargeBlock(size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  ::madvise(block, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it works the same
  return block;
}

void freeLargeBlock(void* block, size_t bytes) { ::munmap(block, bytes); }

char* TextTraits::assign(char* text, size_t count, char c) {
  constexpr size_t kPiece = kLargeBlock;
  if (count < 4 * kPiece) return std::char_traits<char>::assign(text, count, c);
  forEachPiece(count, kPiece, [&](size_t, size_t begin, size_t end) { std::memset(text + begin, c, end - begin); });
  return text;
}

}  // namespace ruruziv
