// The memory a reading may still take. The readers charge what they allocate as they go, so
// that a model that would not fit fails with ModelTooLarge before the system, which would
// rather end the program than refuse it memory, runs out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <limits>

#include "base/Growth.h"
#include "files/Errors.h"

namespace ruruziv {

class MemoryBudget {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  explicit MemoryBudget(uint64_t bytes = kUnlimited) : left_(bytes) {}

  void charge(uint64_t bytes) {
    if (bytes > left_) throw ModelTooLarge("not enough memory");
    left_ -= bytes;
  }
  // For memory given back to the system: large blocks, which it takes back when they are freed.
  void refund(uint64_t bytes) { left_ = bytes > kUnlimited - left_ ? kUnlimited : left_ + bytes; }
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

// What the readers charge: the bytes they allocate, as they allocate them, so that the charges
// are never less than what a reading holds at its peak. What a reading frees is given back
// only for large blocks, which go back to the system; the allocators keep the rest. Once a
// reading is done, it charges the first picture of its model.
namespace charges {
// A vertex's point with its counts (48 bytes of a slab) and its pointer in the mesh; and its
// place in the first picture: its three coordinates in the mesh's flat array, 24, and its
// pixel, 8.
constexpr uint64_t kPoint = 48;
constexpr uint64_t kPointer = 16;
constexpr uint64_t kVertex = kPoint + kPointer;
constexpr uint64_t kPicturePlace = 32;
// A face corner, kept in 32 bits, and where a face starts, kept when the faces differ in size.
constexpr uint64_t kFaceIndex = 4;
constexpr uint64_t kFace = 8;
// A list that doubles as it is filled holds three times its items for a moment.
constexpr uint64_t kGrowing = 3;
// A mesh with its name, vectors and first face start.
constexpr uint64_t kMesh = 256;
}  // namespace charges

// Runs `grow`, which allocates `grownBytes` (0 when nothing) in place of a block of `oldBytes`,
// with the new block charged before and the old one given back after.
template <class Grow>
void growCharged(MemoryBudget& budget, uint64_t grownBytes, uint64_t oldBytes, const Grow& grow) {
  budget.charge(grownBytes);
  grow();
  if (grownBytes > 0) budget.refund(oldBytes);
}

// The same for a vector that takes `added` more items.
template <class Vector, class Grow>
void growCharged(MemoryBudget& budget, const Vector& items, size_t added, const Grow& grow) {
  growCharged(budget, growthBytes(items, added), items.capacity() * sizeof(typename Vector::value_type), grow);
}

// What the first picture of `vertices` vertices takes.
inline void chargePicture(MemoryBudget& budget, uint64_t vertices) { budget.charge(vertices * charges::kPicturePlace); }

// ---- the memory the system can give

// The bytes the system can still give this process: the least of memoryLeft() of its
// /proc and cgroups, and limitsLeft() of its limits with the threads of its task arena and the
// toolkit; 0 when none says.
using AvailableMemory = std::function<uint64_t()>;
uint64_t systemAvailableMemory();

// The smaller of the system's MemAvailable (from `meminfo`) and the room left in every memory
// cgroup the process is in, from its list (`cgroupList`, as /proc/self/cgroup) and the cgroup
// file systems under `cgroupRoot`: v2's memory.max less memory.current, v1's
// memory.limit_in_bytes less memory.usage_in_bytes, less their page cache (active and inactive
// file pages), which the kernel takes back before it kills. 0 when nothing says.
uint64_t memoryLeft(const std::string& meminfo, const std::string& cgroupList, const std::string& cgroupRoot);

// The soft limits of the process (getrlimit) on its address space, its data and a thread's
// stack; kUnlimited where there is none.
struct ProcessLimits {
  uint64_t addressSpace = MemoryBudget::kUnlimited, data = MemoryBudget::kUnlimited, stack = MemoryBudget::kUnlimited;
};
ProcessLimits processLimits();

// The room the address-space and data limits leave a process whose /proc status is at
// `status`: RLIMIT_AS less VmSize, RLIMIT_DATA less VmData, each less a stack (`limits.stack`,
// else kDefaultThreadStack) for each of the `threads` it may run that it has not started yet.
// kUnlimited when neither limit is set; at least 1 when one is.
uint64_t limitsLeft(const std::string& status, const ProcessLimits& limits, uint64_t threads);

// A thread's stack where RLIMIT_STACK sets none, as the C library then makes it.
constexpr uint64_t kDefaultThreadStack = uint64_t{8} << 20;
// The threads the toolkit may start beside the readers' (font loading, file dialogs, D-Bus,
// accessibility): each needs room for its stack, or the toolkit ends the program.
constexpr uint64_t kToolkitThreads = 8;

// What a model must leave free beside itself: the window, its pictures, the toolkit.
constexpr uint64_t kMemoryHeadroom = uint64_t{96} << 20;

// The budget of a model read now: `available` less kMemoryHeadroom, unlimited when it does not
// say.
MemoryBudget modelBudget(const AvailableMemory& available);

}  // namespace ruruziv
