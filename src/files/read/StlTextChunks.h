// STL text read from a file in chunks of a few MB, on every thread of the current task arena:
// each chunk's span of the file is read, split into lines and its vertex lines put into one
// shared vertex map in parallel; a short plan in file order makes room in the meshes, and the
// lines are then numbered and their vertices read in parallel, into exactly the meshes the
// one-thread reader makes. Only the chunks in flight and the model are in memory, never the
// whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/MemoryBudget.h"
#include "files/Progress.h"
#include "model/Shape.h"

namespace ruruziv {

// The bytes of one chunk on the current task arena: 128 KB a thread, from 1 MB to 4 MB.
// Each chunk costs the plan and the settling, which run one chunk at a time, so more threads
// take larger chunks; fewer keep less text in flight. A line longer than a chunk makes its chunk grow to hold it.
constexpr size_t kMaxStlTextChunk = size_t{4} << 20;
size_t stlTextChunkBytes();

// How many chunks of `chunkBytes` are read at once for a file of `fileSize` bytes with
// `memoryLeft` bytes to read it in: one more than threads, so that none waits for the reading,
// but fewer when the file has fewer, or when the memory is short; at least one.
size_t chunksInFlight(uint64_t fileSize, size_t chunkBytes, uint64_t memoryLeft);

// The meshes of the STL text of the first `expectedSize` bytes of `fd`, read by the grammar that
// the one-thread reader follows, to the same meshes; nullopt when that grammar finds a fault
// (its message is the one-thread reader's to give) or no solid (the binary layout may decide),
// or the file is not that size.
// Charges its own copy of `budget` for the chunks and the model; ModelTooLarge past it.
// Counts the bytes read in `progress`; `names`, where given, gets each solid's name in order.
std::optional<std::vector<MeshPtr>> readStlTextChunks(int fd, uint64_t expectedSize, MemoryBudget budget,
                                                       Progress* progress = nullptr,
                                                       size_t chunkBytes = stlTextChunkBytes(),
                                                       std::vector<std::string>* names = nullptr);

}  // namespace ruruziv
