// How many threads the parallel work may use here: the current task arena's, within the
// process-wide limit a tbb::global_control may set (as the benchmark's --threads does).
#pragma once

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

namespace ruruziv {

inline int threadsAvailable() {
  const auto limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(tbb::this_task_arena::max_concurrency()), limit));
}

// Runs work(piece, begin, end) for the pieces of [0, count), `pieceSize` items each, on every
// thread when there are several pieces and threads. The pieces do not depend on the threads,
// so neither does anything placed by piece. While it waits, the calling thread takes no other
// task: a pipeline stage that calls it is not held up by another stage's work.
template <class Work>
void forEachPiece(size_t count, size_t pieceSize, const Work& work) {
  const size_t pieces = (count + pieceSize - 1) / pieceSize;
  const auto one = [&](size_t p) { work(p, p * pieceSize, std::min(count, (p + 1) * pieceSize)); };
  if (pieces <= 1 || threadsAvailable() <= 1) {
    for (size_t p = 0; p < pieces; ++p) one(p);
    return;
  }
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, pieces, one); });
}

}  // namespace ruruziv
