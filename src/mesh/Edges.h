// The edges of a mesh's faces: each side of each face of three or more corners, between two
// different vertex indices, listed under its lower index in the order of its higher index and
// then its face, so that the sides of one edge lie together. Made in linear time on every
// thread: a counting sort by the lower index, whose places within a vertex go to the threads in
// any order, then a short sort under each vertex, which makes the order the same on any number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/LargeBlocks.h"
#include "base/Threads.h"
#include "model/Shape.h"

namespace ruruziv {

// The mesh work's own check of a mesh, before it indexes its vertices in 32 bits: ModelTooLarge
// "more than 2^31 vertices in a mesh" past the edge table's indices (below), and FormatError
// for a face index past the vertices (checkFaceIndices).
void checkMeshForTheWork(const Mesh& mesh);

class EdgeTable {
 public:
  // The most vertices a mesh of the table may have: a side keeps its higher index from bit 33.
  static constexpr size_t kMostVertices = size_t{1} << 31;

  // A side: its higher index (below 2^31), its face (below 2^32), and whether the face runs it
  // from the higher index to the lower.
  using Side = uint64_t;
  static uint32_t higherOf(Side s) { return static_cast<uint32_t>(s >> 33); }
  static uint32_t faceOf(Side s) { return static_cast<uint32_t>(s >> 1); }
  static bool downwards(Side s) { return s & 1; }

  // The sides of the faces [0, faceCount) that `eachFace(begin, end, visit)` hands to
  // visit(face, corners) for the faces [begin, end) (it may leave some out), corners being a
  // span of indices below `vertexCount` (a CornerSpan or a FaceView).
  template <class EachFace>
  EdgeTable(size_t vertexCount, size_t faceCount, const EachFace& eachFace) : start_(vertexCount + 1, 0) {
    std::vector<std::atomic<uint32_t>> count(vertexCount);
    const auto eachSide = [&](const auto& visit) {
      forEachPiece(faceCount, kFacePiece, [&](size_t, size_t begin, size_t end) {
        eachFace(begin, end, [&](uint32_t face, const auto& corners) {
          forEachSide(corners, [&](uint32_t lower, uint32_t higher, bool down) { visit(lower, higher, face, down); });
        });
      });
    };
    eachSide([&](uint32_t lower, uint32_t, uint32_t, bool) { count[lower].fetch_add(1, std::memory_order_relaxed); });
    for (size_t v = 0; v < vertexCount; ++v) {
      start_[v + 1] = start_[v] + count[v].load(std::memory_order_relaxed);
      count[v].store(0, std::memory_order_relaxed);
    }
    sides_.resize(start_[vertexCount]);
    eachSide([&](uint32_t lower, uint32_t higher, uint32_t face, bool down) {
      sides_[start_[lower] + count[lower].fetch_add(1, std::memory_order_relaxed)] = Side{higher} << 33 | Side{face} << 1 | Side{down};
    });
    sortUnderEachVertex();
  }

  // The mesh's own faces.
  explicit EdgeTable(const Mesh& mesh);

  size_t vertexCount() const { return start_.size() - 1; }
  // The sides under vertex v, in order.
  const Side* begin(size_t v) const { return sides_.data() + start_[v]; }
  const Side* end(size_t v) const { return sides_.data() + start_[v + 1]; }

  // visit(lower, first, last) for each edge of the vertices [begin, end), its sides in
  // [first, last).
  template <class Visit>
  void forEachEdge(size_t beginVertex, size_t endVertex, Visit visit) const {
    for (size_t v = beginVertex; v < endVertex; ++v)
      for (const Side* i = begin(v); i != end(v);) {
        const Side* j = i + 1;
        while (j != end(v) && higherOf(*j) == higherOf(*i)) ++j;
        visit(static_cast<uint32_t>(v), i, j);
        i = j;
      }
  }

  // Whether some face has a side between a and b.
  bool joins(uint32_t a, uint32_t b) const;

  // visit(lower, higher, downwards) for each side of a face of three or more corners between
  // two different indices.
  template <class Corners, class Visit>
  static void forEachSide(const Corners& face, Visit visit) {
    const size_t n = face.size();
    if (n < 3) return;
    for (size_t k = 0; k < n; ++k) {
      const auto a = static_cast<uint32_t>(face[k]), b = static_cast<uint32_t>(face[k + 1 == n ? 0 : k + 1]);
      if (a != b) visit(a < b ? a : b, a < b ? b : a, a > b);
    }
  }

 private:
  static constexpr size_t kFacePiece = 16384;
  void sortUnderEachVertex();

  std::vector<size_t> start_;
  // Filled in place by the threads, on huge pages where the system has them: no zeroing first.
  std::vector<Side, FillInPlaceAllocator<Side>> sides_;
};

}  // namespace ruruziv
