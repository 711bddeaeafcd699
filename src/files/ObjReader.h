// Wavefront OBJ reader: the positions of "v" lines and the vertex indices of "f" lines,
// all into one Mesh; every other line is skipped.
#pragma once

#include <string>
#include <string_view>

#include "files/FileIo.h"
#include "files/MemoryBudget.h"
#include "files/Progress.h"
#include "model/Shape.h"

namespace ruruziv {

MeshPtr readObj(const std::string& path);

// The same over a file's bytes; ModelTooLarge past the budget. Texts of 4 MB or more are read
// in pieces on every thread of the current task arena, to the same mesh.
MeshPtr readObjText(std::string_view text, MemoryBudget budget = MemoryBudget());

// The OBJ file; ModelTooLarge past the budget. Files of 4 MB or more, when the current task
// arena has more than one thread, are read in pieces on all of them, to the same mesh, and
// never held whole. A fault sends the file to the one-thread reading, which tells it. The
// bytes read go to `progress`, on one thread as they are parsed.
MeshPtr readObjFile(ReadableFile& file, MemoryBudget budget = MemoryBudget(), Progress* progress = nullptr);

// The parallel reading of readObjText in pieces of `pieceBytes`, each the lines that begin in
// its share of the bytes; null where the text has a fault (or a forward index past its end),
// which the one-thread reading then tells.
MeshPtr readObjTextInPieces(std::string_view text, MemoryBudget& budget, size_t pieceBytes);

// The same over the first `size` bytes of the file `fd`, each piece read from it twice (to
// count its lines, then to read them): only the pieces in hand are in memory. Null too when a
// line runs on for more than a piece past its own, or the file changes meanwhile.
MeshPtr readObjFileInPieces(int fd, uint64_t size, MemoryBudget& budget, Progress* progress, size_t pieceBytes);

}  // namespace ruruziv
