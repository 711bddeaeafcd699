// How many threads the parallel work may use here: the current task arena's, within the
// process-wide limit a tbb::global_control may set (as the benchmark's --threads does).
#pragma once

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ruruziv {

inline int threadsAvailable() {
  const auto limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(tbb::this_task_arena::max_concurrency()), limit));
}

// Runs work(piece, begin, end) for the pieces of [0, count), `pieceSize` items each, on every
// thread when there are several pieces and threads. The pieces do not depend on the threads,
// so neither does anything placed by piece. While it waits, the calling thread takes no other
// task: a pipeline stage that calls it is not held up by another stage's work. A fault beside
// it (an exception in another stage of its pipeline) cancels the pieces not yet begun, unless
// they run in a context of their own (`own`).
template <class Work>
void forEachPiece(size_t count, size_t pieceSize, const Work& work, tbb::task_group_context* own = nullptr) {
  const size_t pieces = (count + pieceSize - 1) / pieceSize;
  const auto one = [&](size_t p) { work(p, p * pieceSize, std::min(count, (p + 1) * pieceSize)); };
  if (pieces <= 1 || threadsAvailable() <= 1) {
    for (size_t p = 0; p < pieces; ++p) one(p);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    if (own) tbb::parallel_for(size_t{0}, pieces, one, *own);
    else tbb::parallel_for(size_t{0}, pieces, one);
  });
}

// The form taken by work that has one for one thread and one for several: the STL text
// chunks, the binary STL shared map, the OBJ pieces and the parallel copy of a file.
// ByMachine takes the parallel form where the threads and the size make it worthwhile.
// OneThread and Parallel force a form whatever the machine, so that tests, fuzz targets and
// the benchmark run each form on two cores as on fifteen; a forced parallel form runs its
// pieces in turn where it has one thread.
enum class Strategy : uint8_t { ByMachine, OneThread, Parallel };

inline std::atomic<Strategy> processStrategy{Strategy::ByMachine};

// Whether work takes its parallel form, given whether the machine makes it worthwhile.
inline bool parallelForm(bool worthwhile) {
  switch (processStrategy.load(std::memory_order_relaxed)) {
    case Strategy::OneThread: return false;
    case Strategy::Parallel: return true;
    case Strategy::ByMachine: break;
  }
  return worthwhile;
}

// Holds a strategy for the process while it lives.
class ChosenStrategy {
 public:
  explicit ChosenStrategy(Strategy strategy) : before_(processStrategy.exchange(strategy)) {}
  ~ChosenStrategy() { processStrategy.store(before_); }
  ChosenStrategy(const ChosenStrategy&) = delete;
  ChosenStrategy& operator=(const ChosenStrategy&) = delete;

 private:
  Strategy before_;
};

}  // namespace ruruziv
