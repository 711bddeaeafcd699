// STL bytes, text or binary, as the open workflow reads them; what reads is written as STL
// text and read back. The same bytes read in small windows on four threads give the same
// meshes as the one-thread text reader, or are handed back to it.
#include <sys/mman.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "files/Errors.h"
#include "files/ModelFile.h"
#include "files/StlReader.h"
#include "files/StlTextWindows.h"
#include "tests/files/ParallelReference.h"

namespace {

using namespace ruruziv;

void checkWindows(const std::string& bytes) {
  static const int fd = memfd_create("fuzz_stl", 0);
  static tbb::task_arena fourThreads(4);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    __builtin_trap();
  // Small windows, but no more than about 16 of them: each costs the join its parallel calls.
  const size_t window = std::max<size_t>(32 + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 97), bytes.size() / 16);
  std::optional<std::vector<MeshPtr>> windows;
  bool notText = false;
  try {
    MemoryBudget budget;
    fourThreads.execute([&] { windows = readStlTextWindows(fd, bytes.size(), budget, nullptr, window, &notText); });
  } catch (const FormatError&) {
    __builtin_trap();  // a fault goes back to the one-thread reader, never out as its own message
  }
  std::vector<MeshPtr> oneThread;
  bool read = true;
  try {
    oneThread = readStlText(bytes);
  } catch (const FormatError&) {
    read = false;
  }
  if (windows && !(read && test::sameMeshes(*windows, oneThread))) __builtin_trap();
  if (!windows && read && !oneThread.empty() && !test::windowsMayHandBack(bytes, window)) __builtin_trap();
  // Found no text, it must be none: a file that fits the binary layout is then read as binary.
  if (!windows && notText && read && !oneThread.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the end.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto meshes = readStlBytes(bytes);
    const GroupPtr scene = newGroup(std::vector<ShapePtr>(meshes.begin(), meshes.end()));
    const auto back = readStlText(viewOf(scene->toStl() + "\n"));
    if (static_cast<int64_t>(back.size()) != static_cast<int64_t>(meshes.size())) __builtin_trap();
  } catch (const FormatError&) {
  }
  checkWindows(bytes);
  return 0;
}
