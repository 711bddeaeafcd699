// Where each parallel form of reading pays on this machine: the one place for their thresholds.
// Each judgement says what the threads and the size make worthwhile, and no more; where the
// form is chosen, parallelForm() (base/Threads.h) applies the process's Strategy to it: the
// route (ModelFile.cpp) for the STL text chunks and the OBJ pieces, readers of their own; the
// binary reader and the whole-file reading for the shared map and the parallel copy, forms
// inside them, which the tests and the fuzz targets force through them.
#pragma once

#include <cstdint>

#include "base/Threads.h"

namespace ruruziv {

// STL text in chunks: from 4 MB, on one thread too, since the text is then never whole in
// memory and the chunks read about as fast as the whole text.
inline bool worthReadingInChunks(uint64_t size) { return size >= (uint64_t{4} << 20); }

// OBJ in pieces: from 4 MB, on several threads.
inline bool worthReadingInPieces(uint64_t size) { return threadsAvailable() > 1 && size >= (uint64_t{4} << 20); }

// Binary STL's corners through the map the threads share, rather than in turn: from four
// threads (on two its extra passes took a fifth longer than one thread's lookups in turn, on
// three as long), for a batch of facets or more.
inline bool worthSharingBinaryCorners(uint32_t facets) { return threadsAvailable() >= 4 && facets >= (uint32_t{1} << 16); }

// A whole file copied from the system on every thread: from 8 MB, on several threads.
inline bool worthCopyingInParallel(uint64_t size) { return threadsAvailable() > 1 && size >= (uint64_t{8} << 20); }

}  // namespace ruruziv
