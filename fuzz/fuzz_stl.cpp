// STL bytes, text or binary, as the open workflow reads them; what reads is written as STL
// text and read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/Errors.h"
#include "files/ModelFile.h"
#include "files/StlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruruziv;
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the end.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto meshes = readStlBytes(bytes);
    const GroupPtr scene = newGroup(std::vector<ShapePtr>(meshes.begin(), meshes.end()));
    const auto back = readStlText(scene->toStl() + "\n");
    if (static_cast<int64_t>(back.size()) != static_cast<int64_t>(meshes.size())) __builtin_trap();
  } catch (const FormatError&) {
  }
  return 0;
}
