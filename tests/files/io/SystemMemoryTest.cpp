// Where the memory left is read from: /proc, the memory cgroups and the process's limits.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "files/ModelFile.h"
#include "files/io/SystemMemory.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

class SystemMemory : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) { return folder.write(name, bytes); }
  test::TempFolder folder;
  const std::string dir = folder.path();
};

// A fake /proc and cgroup tree: the memory left is the least of what each level allows.
TEST_F(SystemMemory, ReadsTheMemoryLeftFromTheSystemAndTheCgroups) {
  const std::string meminfo = write("proc/meminfo", "MemTotal: 9000000 kB\nMemFree: 10 kB\nMemAvailable: 4000000 kB\n");
  const uint64_t available = uint64_t{4000000} * 1024;
  const std::string v2 = dir + "/v2", v1 = dir + "/v1";
  write("v2/memory.max", "max\n");  // the root says nothing
  write("v2/user.slice/memory.max", "3000000000\n");
  write("v2/user.slice/memory.current", "1000000000\n");
  write("v2/user.slice/memory.stat", "anon 1\ninactive_file 200000000\nactive_file 100000000\n");
  write("v2/user.slice/app.scope/memory.max", "max\n");
  write("v2/user.slice/app.scope/memory.current", "500000000\n");
  write("v2/tight/memory.max", "1073741824\n");
  write("v2/tight/memory.current", "73741824\n");
  write("v1/memory/box/memory.limit_in_bytes", "2000000000\n");
  write("v1/memory/box/memory.usage_in_bytes", "1500000000\n");
  write("v1/memory/box/memory.stat", "cache 9\ntotal_active_file 50000000\ntotal_inactive_file 100000000\n");
  write("v1/memory/free/memory.limit_in_bytes", "9223372036854771712\n");
  write("v1/memory/free/memory.usage_in_bytes", "5\n");

  const std::pair<std::string, uint64_t> rows[] = {
      {"0::/user.slice/app.scope\n", 2300000000},  // the parent's limit less its used, less its page cache
      {"0::/tight\n", 1000000000},
      {"0::/\n", available},                        // in a namespace, or at the root: no limit
      {"0::/not/there\n", available},
      {"12:cpu,cpuacct:/x\n9:memory:/box\n0::/\n", 650000000},
      {"9:blkio,memory:/box\n", 650000000},
      {"9:memory:/free\n", available},
      {"", available},
  };
  for (const auto& [list, expected] : rows) {
    const std::string listPath = write("proc/self/cgroup", list);
    const std::string root = list.find("memory") != std::string::npos ? v1 : v2;
    EXPECT_EQ(memoryLeft(meminfo, listPath, root), expected) << list;
  }
  // Nothing says: 0, which lets every model through.
  EXPECT_EQ(memoryLeft(dir + "/missing", dir + "/missing", v2), 0u);
  // A cgroup that is full says 1, not 0, so that the model is refused.
  write("v2/full/memory.max", "1000\n");
  write("v2/full/memory.current", "5000\n");
  EXPECT_EQ(memoryLeft(meminfo, write("proc/self/cgroup", "0::/full\n"), v2), 1u);
  EXPECT_GT(systemAvailableMemory(), 0u);
}

// A group of 256 MiB filled with page cache, as after reading files: the cache is the
// kernel's to take back, and a small model opens there.
TEST_F(SystemMemory, AWarmPageCacheCountsAsRoom) {
  const std::string meminfo = write("proc/meminfo", "MemAvailable: 40000000 kB\n");
  write("v2/box/memory.max", "268435456\n");
  write("v2/box/memory.current", "260000000\n");
  write("v2/box/memory.stat", "anon 20000000\nactive_file 160000000\ninactive_file 80000000\n");
  write("v1/memory/box/memory.limit_in_bytes", "268435456\n");
  write("v1/memory/box/memory.usage_in_bytes", "260000000\n");
  write("v1/memory/box/memory.stat", "total_active_file 160000000\ntotal_inactive_file 80000000\n");
  const std::string cube = std::string(FIXTURES_DIR) + "/numpy-stl_ascii_Cube.stl";
  for (const auto& [list, root] : {std::pair{"0::/box\n", "/v2"}, std::pair{"7:memory:/box\n", "/v1"}}) {
    SCOPED_TRACE(list);
    const std::string listPath = write("proc/self/cgroup", list), rootPath = dir + root;
    EXPECT_EQ(memoryLeft(meminfo, listPath, rootPath), 268435456u - 20000000u);
    const auto meshes = readModelFile(cube, [&] { return memoryLeft(meminfo, listPath, rootPath); });
    EXPECT_EQ(meshes[0]->faces.size(), 12u);
  }
}

// The room under the address-space and data limits, from a fake /proc status: what each limit
// leaves once the stacks of the threads still to come are counted.
TEST_F(SystemMemory, ReadsTheRoomUnderTheProcessLimits) {
  const std::string status =
      write("proc/self/status", "Name:\tviewer\nVmSize:\t  409600 kB\nVmData:\t  102400 kB\nThreads:\t4\n");
  const uint64_t mib = 1 << 20, none = MemoryBudget::kUnlimited;
  struct Row {
    ProcessLimits limits;
    uint64_t threads, expected;
  };
  const Row rows[] = {
      {{none, none, none}, 40, none},                       // no limit: nothing to say
      {{1024 * mib, none, 8 * mib}, 4, 624 * mib},           // 1 GiB less 400 MiB in use
      {{1024 * mib, none, 8 * mib}, 20, (624 - 16 * 8) * mib},  // and 16 stacks to come
      {{1024 * mib, none, none}, 5, (624 - 8) * mib},           // a stack of 8 MiB where none is set
      {{none, 300 * mib, 2 * mib}, 14, (200 - 20) * mib},        // the data limit, less 10 stacks of 2 MiB
      {{1024 * mib, 300 * mib, 2 * mib}, 4, 200 * mib},          // the smaller room of the two
      {{300 * mib, none, 8 * mib}, 4, 1},                        // past the limit: 1, so that all is refused
  };
  for (const Row& row : rows)
    EXPECT_EQ(limitsLeft(status, row.limits, row.threads), row.expected)
        << row.limits.addressSpace << " " << row.limits.data << " " << row.threads;
  // This process's own limits are read as getrlimit gives them.
  rlimit stack{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  EXPECT_EQ(processLimits().stack, stack.rlim_cur == RLIM_INFINITY ? none : stack.rlim_cur);
}

}  // namespace
