// STL bytes, text or binary, as the open workflow reads them; what reads is written as STL
// text and read back. The same bytes read in small chunks on four threads give the same
// meshes as the one-thread text reader, or give way where it fails or finds no solid; bytes
// of the binary layout give the same mesh through the shared map as through the corners in turn.
#include <sys/mman.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/ModelFile.h"
#include "files/read/StlBinary.h"
#include "files/read/StlReader.h"
#include "files/read/StlTextChunks.h"
#include "tests/files/read/ParallelReference.h"

namespace {

using namespace ruruziv;

// Four threads, on any machine.
tbb::task_arena& fourThreads() {
  static const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  static tbb::task_arena arena(4);
  return arena;
}

// Whether a line of the text (ended by LF or CR) is at least `bytes` long: one that is no
// solid, facet or vertex line makes the chunks give way, though the one-thread reader may pass
// over it.
bool holdsLineOf(std::string_view text, size_t bytes) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    if (i - start >= bytes) return true;
    start = i + 1;
  }
  return false;
}

void checkChunks(const std::string& bytes) {
  static const int fd = memfd_create("fuzz_stl", 0);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    __builtin_trap();
  // Small chunks, but no more than about 16 of them: each costs the pipeline its stages.
  const size_t chunk = std::max<size_t>(32 + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 97), bytes.size() / 16);
  Reading chunks;
  try {
    fourThreads().execute([&] { chunks = readStlTextChunks(fd, bytes.size(), MemoryBudget(), nullptr, chunk); });
  } catch (const FormatError&) {
    __builtin_trap();  // a fault is the one-thread reader's to tell: the chunks give way
  }
  std::vector<MeshPtr> oneThread;
  bool read = true;
  try {
    oneThread = readStlText(bytes);
  } catch (const FormatError&) {
    read = false;
  }
  // The same grammar: the chunks read only the texts with a solid that it reads, and all of
  // them but where a long line makes them give way.
  const bool readsSolids = read && !oneThread.empty();
  if (chunks && !readsSolids) __builtin_trap();
  if (!chunks && readsSolids && !holdsLineOf(bytes, chunk)) __builtin_trap();
  if (chunks && !test::sameMeshes(*chunks, oneThread)) __builtin_trap();
}

// Bytes of the binary layout: the shared map on four threads gives the corners in turn's mesh.
void checkBinary(const std::string& bytes) {
  if (!fitsBinaryStl(bytes)) return;
  MeshPtr inTurn, shared;
  {
    const ChosenStrategy oneThread(Strategy::OneThread);
    inTurn = readBinaryStl(bytes);
  }
  {
    const ChosenStrategy parallel(Strategy::Parallel);
    fourThreads().execute([&] { shared = readBinaryStl(bytes); });
  }
  if (!test::sameMesh(*inTurn, *shared)) __builtin_trap();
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
  checkChunks(bytes);
  checkBinary(bytes);
  return 0;
}
