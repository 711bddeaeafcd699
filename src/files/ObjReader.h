// Wavefront OBJ reader: the positions of "v" lines and the vertex indices of "f" lines,
// all into one Mesh; every other line is skipped.
#pragma once

#include <string>
#include <string_view>

#include "model/Shape.h"

namespace ruruziv {

MeshPtr readObj(const std::string& path);

// The same over a file's bytes.
MeshPtr readObjText(std::string_view text);

}  // namespace ruruziv
