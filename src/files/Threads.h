// How many threads the parallel work may use here: the current task arena's, within the
// process-wide limit a tbb::global_control may set (as the benchmark's --threads does).
#pragma once

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace ruruziv {

inline int threadsAvailable() {
  const auto limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(tbb::this_task_arena::max_concurrency()), limit));
}

}  // namespace ruruziv
