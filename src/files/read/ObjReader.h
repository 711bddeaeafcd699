// Wavefront OBJ reader: the positions of "v" lines and the vertex indices of "f" lines,
// all into one Mesh; every other line is skipped, and so is a byte-order mark before the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/io/FileIo.h"
#include "files/MemoryBudget.h"
#include "files/Progress.h"
#include "files/read/Reading.h"
#include "model/Shape.h"

namespace ruruziv {

MeshPtr readObj(const std::string& path);

constexpr size_t kObjPieceBytes = size_t{256} << 10;

// The same over a file's bytes, on one thread; ModelTooLarge past the budget. Each reading
// below gives `names`, where it is given, the objects' names ("o" lines, the rest of the
// line trimmed) in order; the mesh keeps an empty name.
MeshPtr readObjText(std::string_view text, MemoryBudget budget = MemoryBudget(), std::vector<std::string>* names = nullptr);

// The OBJ file, read whole and on one thread; ModelTooLarge past the budget. The bytes read go
// to `progress` as they are parsed.
MeshPtr readObjFile(ReadableFile& file, MemoryBudget budget = MemoryBudget(), Progress* progress = nullptr,
                    std::vector<std::string>* names = nullptr);

// The reading of readObjText on every thread of the current task arena, in pieces of
// `pieceBytes`, each the lines that begin in its share of the bytes, read once into lists of
// its own and then put in its place; it gives way where the text has a fault (or a forward
// index past its end), which the one-thread reading then tells, and at an index past 32 bits.
Reading readObjTextInPieces(std::string_view text, MemoryBudget budget, size_t pieceBytes = kObjPieceBytes,
                            std::vector<std::string>* names = nullptr);

// The same over the first `size` bytes of the file `fd`, each piece read from it once: only
// the pieces in hand are in memory. It gives way too at a line a piece long or longer that
// runs on past the room its piece is read with (LineSpans), or where the file changes meanwhile.
Reading readObjFileInPieces(int fd, uint64_t size, MemoryBudget budget, Progress* progress,
                            size_t pieceBytes = kObjPieceBytes, std::vector<std::string>* names = nullptr);

}  // namespace ruruziv
