// Wavefront OBJ reader: the positions of "v" lines and the vertex indices of "f" lines,
// all into one Mesh; every other line is skipped.
#pragma once

#include <string>
#include <string_view>

#include "files/MemoryBudget.h"
#include "model/Shape.h"

namespace ruruziv {

MeshPtr readObj(const std::string& path);

// The same over a file's bytes; ModelTooLarge past the budget. Texts of 4 MB or more are read
// in pieces on every thread of the current task arena, to the same mesh.
MeshPtr readObjText(std::string_view text, MemoryBudget budget = MemoryBudget());

// The parallel reading of readObjText in pieces of about `pieceBytes`; null where the text has
// a fault (or a forward index past its end), which the one-thread reading then tells.
MeshPtr readObjTextInPieces(std::string_view text, MemoryBudget& budget, size_t pieceBytes);

}  // namespace ruruziv
