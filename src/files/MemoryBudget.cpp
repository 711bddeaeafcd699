#include "files/MemoryBudget.h"

#include <malloc.h>

namespace ruruziv {

MemoryBudget::MemoryBudget(PoolShare& share) : left_(0), used_(share.drawn()), share_(&share) {}

uint64_t MemoryBudget::shareLeft(const PoolShare& share, uint64_t used) {
  return (share.drawn() > used ? share.drawn() - used : 0) + share.pool().left();
}

uint64_t MemoryBudget::roomFrom(PoolShare* share, uint64_t used, uint64_t bytes) {
  if (!share) throw ModelTooLarge("not enough memory");
  const uint64_t drawn = share->drawn() > used ? share->drawn() - used : 0;
  if (bytes > drawn) share->draw(bytes - drawn);
  return share->drawn() - used;
}

void PoolShare::giveFreedMemoryToTheSystem() { ::malloc_trim(0); }

void MemoryBudget::check(const Deadline& deadline) {
  if (deadline.passed()) throw ReadingTooLong("reading took too long");
}

MemoryBudget modelBudget(const AvailableMemory& available) {
  const uint64_t left = available();
  return MemoryBudget(left == 0 ? MemoryBudget::kUnlimited : left > kMemoryHeadroom ? left - kMemoryHeadroom : 0);
}

}  // namespace ruruziv
