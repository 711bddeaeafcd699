// OBJ text: a mesh whose every face index names a vertex, or one of the reader's messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/Errors.h"
#include "files/ObjReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruruziv;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const MeshPtr mesh = readObjText(bytes);
    for (const Face& face : mesh->faces)
      for (int64_t i : face)
        if (i < 0 || i >= static_cast<int64_t>(mesh->vertices.size())) __builtin_trap();
    mesh->toStl();
  } catch (const FormatError&) {
  }
  return 0;
}
