#include "files/io/SystemMemory.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/Threads.h"

namespace ruruziv {

namespace {

// The number a one-value file holds; nullopt when it is missing or says "max".
std::optional<uint64_t> numberIn(const std::string& path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// The number after `key` in a file of "key value" lines, as memory.stat, meminfo and a
// process's status are (where other lines hold words).
std::optional<uint64_t> valueOf(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    uint64_t value = 0;
    if (fields >> name && name == key && fields >> value) return value;
  }
  return std::nullopt;
}

// The names a cgroup's memory.stat gives its page cache under: active and inactive file pages.
struct FilePageKeys {
  const char* active;
  const char* inactive;
};

// The room in the cgroup at `folder` and in each one above it up to `top`.
uint64_t roomUpTo(std::string folder, const std::string& top, const char* limitFile, const char* usageFile,
                  FilePageKeys filePages, uint64_t room) {
  for (;;) {
    const auto limit = numberIn(folder + "/" + limitFile), usage = numberIn(folder + "/" + usageFile);
    if (limit && usage) {
      const std::string stat = folder + "/memory.stat";
      const uint64_t reclaimable = valueOf(stat, filePages.active).value_or(0) + valueOf(stat, filePages.inactive).value_or(0);
      const uint64_t used = *usage > reclaimable ? *usage - reclaimable : 0;
      room = std::min(room, *limit > used ? *limit - used : 0);
    }
    if (folder.size() <= top.size()) return room;
    folder.resize(folder.rfind('/'));
  }
}

}  // namespace

uint64_t memoryLeft(const std::string& meminfo, const std::string& cgroupList, const std::string& cgroupRoot) {
  const uint64_t unknown = MemoryBudget::kUnlimited;
  uint64_t room = unknown;
  if (const auto kib = valueOf(meminfo, "MemAvailable:")) room = *kib * 1024;
  // Lines "ID:CONTROLLERS:PATH": v2 has one with no controllers, v1 one that lists "memory".
  std::ifstream list(cgroupList);
  for (std::string line; std::getline(list, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      room = roomUpTo(cgroupRoot + path, cgroupRoot, "memory.max", "memory.current", {"active_file", "inactive_file"}, room);
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      const std::string top = cgroupRoot + "/memory";
      room = roomUpTo(top + path, top, "memory.limit_in_bytes", "memory.usage_in_bytes",
                      {"total_active_file", "total_inactive_file"}, room);
    }
  }
  return room == unknown ? 0 : std::max<uint64_t>(room, 1);
}

uint64_t limitsLeft(const std::string& status, const ProcessLimits& limits, uint64_t threads) {
  const uint64_t unlimited = MemoryBudget::kUnlimited;
  if (limits.addressSpace == unlimited && limits.data == unlimited) return unlimited;
  // Each thread to come takes a stack of its own, which counts as address space and data.
  const uint64_t running = valueOf(status, "Threads:").value_or(0);
  const uint64_t stack = limits.stack == unlimited ? kDefaultThreadStack : limits.stack;
  const uint64_t stacks = threads > running ? (threads - running) * stack : 0;
  const auto roomUnder = [&](uint64_t limit, const char* usedKey) {
    if (limit == unlimited) return unlimited;
    const uint64_t used = valueOf(status, usedKey).value_or(0) * 1024 + stacks;
    return limit > used ? limit - used : 0;
  };
  return std::max<uint64_t>(1, std::min(roomUnder(limits.addressSpace, "VmSize:"), roomUnder(limits.data, "VmData:")));
}

ProcessLimits processLimits() {
  const auto soft = [](int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MemoryBudget::kUnlimited;
    return static_cast<uint64_t>(limit.rlim_cur);
  };
  return {soft(RLIMIT_AS), soft(RLIMIT_DATA), soft(RLIMIT_STACK)};
}

uint64_t systemAvailableMemory() {
  const uint64_t cgroups = memoryLeft("/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup");
  const uint64_t limits = limitsLeft("/proc/self/status", processLimits(), threadsAvailable() + kToolkitThreads);
  if (limits == MemoryBudget::kUnlimited) return cgroups;
  return cgroups == 0 ? limits : std::min(cgroups, limits);
}

}  // namespace ruruziv
