// Wavefront OBJ reader: the positions of "v" lines and the vertex indices of "f" lines,
// all into one Mesh; every other line is skipped.
#pragma once

#include <string>
#include <string_view>

#include "files/MemoryBudget.h"
#include "model/Shape.h"

namespace ruruziv {

MeshPtr readObj(const std::string& path);

// The same over a file's bytes; ModelTooLarge past the budget.
MeshPtr readObjText(std::string_view text, MemoryBudget budget = MemoryBudget());

}  // namespace ruruziv
