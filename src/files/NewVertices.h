// The vertices a batch of corners brings into a mesh, numbered in parallel pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/Errors.h"
#include "files/MemoryBudget.h"
#include "base/Threads.h"
#include "model/Shape.h"

namespace ruruziv {

// The items [0, count) that isNew(i) marks become the mesh's next vertices, in item order:
// each piece of `pieceSize` items numbers its new ones after those of the pieces before it,
// whose counts newIn[piece] gives. The mesh gets room for them (charged; ModelTooLarge past
// `maxVertices` in all), and add(i, index) then makes item i's vertex at `index`.
template <class IsNew, class Add>
void addCountedVertices(Mesh& mesh, MemoryBudget& budget, size_t count, size_t pieceSize, uint64_t maxVertices,
                        const std::vector<size_t>& newIn, const IsNew& isNew, const Add& add) {
  std::vector<size_t> newBefore(newIn.size() + 1, 0);
  for (size_t p = 0; p < newIn.size(); ++p) newBefore[p + 1] = newBefore[p] + newIn[p];
  const size_t first = mesh.vertices.size(), added = newBefore.back();
  if (first + added > maxVertices) throw ModelTooLarge("too many vertices in one mesh");
  budget.charge(added * charges::kPoint);
  growCharged(budget, mesh.vertices, added, [&] { mesh.vertices.resize(first + added); });
  forEachPiece(count, pieceSize, [&](size_t piece, size_t begin, size_t end) {
    size_t index = first + newBefore[piece];
    for (size_t i = begin; i < end; ++i)
      if (isNew(i)) add(i, index++);
  });
}

// The same, with each piece's new items counted first.
template <class IsNew, class Add>
void addNewVertices(Mesh& mesh, MemoryBudget& budget, size_t count, size_t pieceSize, uint64_t maxVertices,
                    const IsNew& isNew, const Add& add) {
  std::vector<size_t> newIn((count + pieceSize - 1) / pieceSize, 0);
  forEachPiece(count, pieceSize, [&](size_t piece, size_t begin, size_t end) {
    size_t added = 0;  // counted apart: the pieces' counts share a cache line
    for (size_t i = begin; i < end; ++i) added += isNew(i);
    newIn[piece] = added;
  });
  addCountedVertices(mesh, budget, count, pieceSize, maxVertices, newIn, isNew, add);
}

}  // namespace ruruziv
