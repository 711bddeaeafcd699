// The vertices a window of corners brings into a mesh, numbered in parallel pieces, and the
// numbers the readers' map shards keep for each key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/Errors.h"
#include "files/MemoryBudget.h"
#include "files/Threads.h"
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
  budget.charge(added * charges::kVertex);
  mesh.vertices.resize(first + added);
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

// Each key's vertex number, by its index in a map shard, for readers that look a window's keys
// up before they number the new ones: until settle(), a key the window brought in holds the
// window's item (corner or line) that brings it in. The maps' limit keeps numbers in 32 bits.
class KeyNumbers {
 public:
  size_t size() const { return numbers_.size(); }

  // For the index the map gave item's key (size() when it is new): the key's number (>= 0),
  // or -(first + 1) for the item of this window that first brings it in.
  int64_t found(size_t index, uint32_t item) {
    if (index == numbers_.size()) numbers_.push_back(item);
    const int64_t known = numbers_[index];
    return index < settled_ ? known : -known - 1;
  }

  // The numbers the last window's new keys were given, by that window's item.
  template <class NumberOf>
  void settle(const NumberOf& numberOf) {
    for (size_t i = settled_; i < numbers_.size(); ++i) numbers_[i] = static_cast<uint32_t>(numberOf[numbers_[i]]);
    settled_ = numbers_.size();
  }

 private:
  std::vector<uint32_t> numbers_;
  size_t settled_ = 0;
};

}  // namespace ruruziv
