// STL text read from a file in windows of a few MB, on every thread of the current task arena:
// the windows are split into lines and their vertex lines parsed and hashed in parallel, then
// joined in file order into exactly the meshes the one-thread reader makes. Only the windows
// in flight and the model are in memory, never the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/MemoryBudget.h"
#include "files/Progress.h"
#include "model/Shape.h"

namespace ruruziv {

// The bytes of one window on the current task arena: 128 KB a thread, from 1 MB to 4 MB.
// Each window's join waits on every thread, so more threads take larger windows; fewer keep
// less text in flight. Lines longer than a window go to the one-thread reader.
constexpr size_t kMaxStlTextWindow = size_t{4} << 20;
size_t stlTextWindowBytes();

// How many windows of `windowBytes` are read at once for a file of `fileSize` bytes with
// `memoryLeft` bytes to read it in: one more than threads, so that none waits for the reading,
// but fewer when the file has fewer, or when the memory is short; at least one.
size_t windowsInFlight(uint64_t fileSize, size_t windowBytes, uint64_t memoryLeft);

// Whether a file of `size` bytes is read in windows: when it is large enough that they gain
// more than they cost. On one thread too, since the text is then never whole in memory and the
// windows read about as fast as the whole text.
bool worthReadingInWindows(uint64_t size);

// The meshes of the STL text in `fd`, read from its start to its end; nullopt when
// the text is not a whole, well-formed one with a solid (a fault, or no solid at all), has a
// line longer than a window, or ends on a line without a line end after its last solid (which
// the one-thread reader passes over). The caller then reads it the one-thread way, which gives the
// fault's message. Charges `budget` for the windows and the model; ModelTooLarge past it.
// Counts the bytes read in `progress`. Sets `notText` when the one-thread reader too would
// fail or find no solid, as it does on binary STL: a fault before the last window, or no
// solid at all.
std::optional<std::vector<MeshPtr>> readStlTextWindows(int fd, uint64_t expectedSize, MemoryBudget& budget,
                                                       Progress* progress = nullptr,
                                                       size_t windowBytes = stlTextWindowBytes(),
                                                       bool* notText = nullptr);

}  // namespace ruruziv
