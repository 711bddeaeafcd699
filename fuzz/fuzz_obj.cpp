// OBJ text: a mesh whose every face index names a vertex, or one of the reader's messages.
// Read in small pieces on four threads, it is the same mesh, or handed back for the message.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "files/Errors.h"
#include "files/read/ObjReader.h"
#include "tests/files/read/ParallelReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruruziv;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MeshPtr oneThread;
  try {
    oneThread = readObjText(bytes);
    for (const Face& face : oneThread->faces)
      for (int64_t i : face)
        if (i < 0 || i >= static_cast<int64_t>(oneThread->vertices.size())) __builtin_trap();
    oneThread->toStl();
  } catch (const FormatError&) {
  }
  // Four threads, on any machine.
  static const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  static tbb::task_arena fourThreads(4);
  Reading pieces;
  fourThreads.execute([&] {
    // Small pieces, but no more than about 16 of them.
    const size_t piece = std::max<size_t>(1 + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 64), bytes.size() / 16);
    pieces = readObjTextInPieces(bytes, MemoryBudget(), piece);
  });
  if (pieces ? !(oneThread && test::sameMesh(*pieces->front(), *oneThread)) : oneThread != nullptr) __builtin_trap();
  return 0;
}
