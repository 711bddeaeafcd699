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

// Room at the mesh's end for newIn[piece] new vertices from each piece, in piece order,
// charged (ModelTooLarge past `maxVertices` in all): the index of each piece's first one, and
// last the mesh's new size.
inline std::vector<size_t> roomForNewVertices(Mesh& mesh, MemoryBudget& budget, uint64_t maxVertices,
                                              const std::vector<size_t>& newIn) {
  std::vector<size_t> firstOf(newIn.size() + 1, mesh.vertices.size());
  for (size_t p = 0; p < newIn.size(); ++p) firstOf[p + 1] = firstOf[p] + newIn[p];
  const size_t added = firstOf.back() - mesh.vertices.size();
  if (firstOf.back() > maxVertices) throw ModelTooLarge("too many vertices in one mesh");
  budget.charge(added * charges::kPoint);
  growCharged(budget, mesh.vertices, added, [&] { mesh.vertices.resize(firstOf.back()); });
  return firstOf;
}

// The items [0, count) that isNew(i) marks become the mesh's next vertices, in item order:
// each piece of `pieceSize` items numbers its new ones after those of the pieces before it,
// whose counts newIn[piece] gives. The mesh gets room for them (charged; ModelTooLarge past
// `maxVertices` in all), and add(i, index) then makes item i's vertex at `index`.
template <class IsNew, class Add>
void addCountedVertices(Mesh& mesh, MemoryBudget& budget, size_t count, size_t pieceSize, uint64_t maxVertices,
                        const std::vector<size_t>& newIn, const IsNew& isNew, const Add& add) {
  const std::vector<size_t> firstOf = roomForNewVertices(mesh, budget, maxVertices, newIn);
  forEachPiece(count, pieceSize, [&](size_t piece, size_t begin, size_t end) {
    size_t index = firstOf[piece];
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
