// A model file read by the reader its extension names (".stl" or ".obj", any letter case),
// or, where the caller asks, by the reader its content names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/MemoryBudget.h"
#include "files/Progress.h"
#include "model/Shape.h"

namespace ruruziv {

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

// How the reader of a file is chosen. ByName: the extension, as the viewer's Open does; a
// file of another name has none. ByNameOrContent, for file managers, which know a file by its
// content type: the extension when it names a reader; else STL when the bytes begin with
// "solid" (after a byte-order mark and white space, in any letter case) or their size fits
// the binary layout, and OBJ when the first line that is neither blank nor a comment is an OBJ
// statement (v, vt, vn, vp, f, l, p, o, g, s, mtllib, usemtl). Stl and Obj: that reader,
// whatever the name and the content say.
enum class ReaderChoice { ByName, ByNameOrContent, Stl, Obj };

// "not an STL or OBJ model: PATH", for content that names no reader.
std::string notAModelMessage(const std::string& path);

// The meshes of the file; nullopt when `choice` finds no reader for it. ModelTooLarge when
// the file and its model would not fit into `available` memory less kMemoryHeadroom, read as
// one thread reads it (which takes the least room at once). Large STL text and OBJ are read
// on every thread of the current task arena, with the same meshes, in pieces rather than
// whole. The bytes read so far go to `progress`.
std::optional<std::vector<MeshPtr>> readModelFile(const std::string& path,
                                                  const AvailableMemory& available = systemAvailableMemory,
                                                  Progress* progress = nullptr,
                                                  ReaderChoice choice = ReaderChoice::ByName);

// The meshes of a model held in memory, as standard input is: with no name, ByName and
// ByNameOrContent both go by the content. nullopt when it names no reader; ModelTooLarge past
// the budget.
std::optional<std::vector<MeshPtr>> readModelBytes(std::string_view bytes, ReaderChoice choice,
                                                   MemoryBudget budget = MemoryBudget());

// The budget of a model read now: `available` less kMemoryHeadroom, unlimited when it does not
// say.
MemoryBudget modelBudget(const AvailableMemory& available);

// STL bytes, text or binary: the text reading holds unless it fails or finds no solid and
// the size fits the binary layout. Bytes of the binary header's size or more that do not fit
// it fail with binaryStlSizeMessage() when they find no solid and hold a control byte, or
// when they fail as text and are no text from the start: no solid line, or a control byte in
// the 84-byte header. Any other failing text gets the text reader's message.
std::vector<MeshPtr> readStlBytes(std::string_view bytes, MemoryBudget budget = MemoryBudget());

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding);

}  // namespace ruruziv
