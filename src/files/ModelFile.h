// A model file read by the reader its extension names (".stl" or ".obj", any letter case).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Shape.h"

namespace ruruziv {

// The bytes the system can still give this process; 0 when it does not say.
using AvailableMemory = std::function<uint64_t()>;
uint64_t systemAvailableMemory();

// The meshes of the file; nullopt when the extension names no reader. ModelTooLarge when
// the model would not fit into `available` memory.
std::optional<std::vector<MeshPtr>> readModelFile(const std::string& path,
                                                  const AvailableMemory& available = systemAvailableMemory);

// STL bytes, text or binary: the text reading holds unless it fails or finds no solid and
// the size fits the binary layout.
std::vector<MeshPtr> readStlBytes(std::string_view bytes);

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding);

}  // namespace ruruziv
