// How far a long reading or writing has come, in bytes: set by the work, on any thread, and
// read by a display on another.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace ruruziv {

struct Progress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};

  void add(uint64_t bytes) { done.fetch_add(bytes, std::memory_order_relaxed); }
  // 0 … 100; 0 while the total is unknown.
  int percent() const {
    const uint64_t all = total.load(std::memory_order_relaxed);
    const uint64_t part = done.load(std::memory_order_relaxed);
    return all == 0 ? 0 : static_cast<int>(std::min<uint64_t>(part, all) * 100 / all);
  }
};

}  // namespace ruruziv
