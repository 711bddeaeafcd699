// The memory the system can still give this process: what /proc and the memory cgroups say is
// left, and the room under the process's own limits (getrlimit). The budget of a reading
// (MemoryBudget.h) is taken from it.
#pragma once

#include <cstdint>
#include <string>

#include "files/MemoryBudget.h"

namespace ruruziv {

// The bytes the system can still give this process: the least of memoryLeft() of its
// /proc and cgroups, and limitsLeft() of its limits with the threads of its task arena and the
// toolkit; 0 when none says. An AvailableMemory (MemoryBudget.h).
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

}  // namespace ruruziv
