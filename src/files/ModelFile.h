// A model file read by the reader its extension names (".stl" or ".obj", any letter case).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Shape.h"

namespace ruruziv {

// The meshes of the file; nullopt when the extension names no reader. std::bad_alloc when
// the model would not fit into the memory the system has left.
std::optional<std::vector<MeshPtr>> readModelFile(const std::string& path);

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding);

}  // namespace ruruziv
