#include "files/read/StlBinary.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/ParallelForms.h"
#include "files/io/FileIo.h"
#include "base/LargeBlocks.h"
#include "files/read/FirstPlaces.h"
#include "base/Threads.h"
#include "files/read/VertexMap.h"

namespace ruruziv {

namespace {

constexpr size_t kHeader = 84, kFacet = 50;

uint32_t littleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The size is 84 + 50 × the facet count, or larger by fewer than 50 bytes.
bool sizeFits(uint64_t size, uint32_t facets) {
  const uint64_t needed = kHeader + kFacet * uint64_t{facets};
  return size >= needed && size - needed < kFacet;
}

}  // namespace

bool fitsBinaryStl(std::string_view bytes) { return fitsBinaryStl(bytes, bytes.size()); }

bool fitsBinaryStl(std::string_view header, uint64_t size) {
  return header.size() >= kHeader && sizeFits(size, littleEndian32(header.data() + 80));
}

std::string binaryStlSizeMessage(std::string_view bytes) {
  const uint64_t facets = littleEndian32(bytes.data() + 80);
  return "binary STL: " + std::to_string(facets) + " facets need " + std::to_string(kHeader + kFacet * facets) +
         " bytes, the file has " + std::to_string(bytes.size());
}

namespace {

// Where a facet's corner (0, 1 or 2) begins: after the normal, 12 bytes a corner.
inline const char* cornerOf(const char* facet, size_t corner) { return facet + 12 + 12 * corner; }

inline FloatBits cornerBits(const char* facet, size_t corner) {
  const char* at = cornerOf(facet, corner);
  FloatBits bits;
  for (int axis = 0; axis < 3; ++axis) bits[axis] = littleEndian32(at + 4 * axis);
  return bits;
}

PointPtr pointOf(const FloatBits& bits) {
  float xyz[3];
  std::memcpy(xyz, bits.words, sizeof xyz);
  return newPoint(xyz[0], xyz[1], xyz[2]);
}

// The facets are taken in batches, in file order; only the batch in hand is in memory.
constexpr uint32_t kBatchFacets = 65536;

// How far ahead the map's slots are loaded, in facets on one thread and corners on several:
// a large map is mostly out of the cache.
constexpr uint32_t kAhead = 8;

// The facets of bytes in memory: every batch is in place already.
class FacetsInMemory {
 public:
  explicit FacetsInMemory(const char* facets) : facets_(facets) {}
  const char* batch(uint32_t first, uint32_t) { return facets_ + size_t{first} * kFacet; }
  bool readBatch() { return true; }
  bool readSlice(size_t, size_t) const { return true; }
  void batchRead() {}

 private:
  const char* facets_;
};

// The facets of a file, batch by batch into one buffer: whole, copied on every thread, or slice
// by slice on the threads that then look up their corners, while they are in the cache.
class FacetsFromFile {
 public:
  FacetsFromFile(int fd, uint32_t facets, Progress* progress)
      : fd_(fd), progress_(progress), buffer_(size_t{std::min(kBatchFacets, facets)} * kFacet) {}

  // Where the facets [first, first + count) go.
  const char* batch(uint32_t first, uint32_t count) {
    offset_ = kHeader + uint64_t{first} * kFacet;
    bytes_ = size_t{count} * kFacet;
    if (beforeReadingForTests) beforeReadingForTests(offset_);
    return buffer_.data();
  }
  bool readBatch() { return readAtInParallel(fd_, buffer_.data(), bytes_, offset_); }
  // The batch's facets [first, first + count), on the calling thread.
  bool readSlice(size_t first, size_t count) {
    return readAt(fd_, buffer_.data() + first * kFacet, count * kFacet, offset_ + first * kFacet);
  }
  void batchRead() {
    if (progress_) progress_->add(bytes_);
  }

 private:
  int fd_;
  Progress* progress_;
  // In huge pages where the system has them: a batch's corners are looked up all over it.
  FileBytes buffer_;
  uint64_t offset_ = 0;
  size_t bytes_ = 0;
};

// One thread: each corner looked up in turn.
class CornersInTurn {
 public:
  CornersInTurn(Mesh& mesh, uint32_t facets, MemoryBudget& budget) : mesh_(mesh), budget_(budget) {
    // A closed mesh has about half as many vertices as facets.
    const size_t expected = facets / 2 + 1;
    budget.charge(index_.reserveBytes(expected) + growthBytes(mesh.vertices, expected));
    index_.reserve(expected);
    mesh.vertices.reserve(expected);
  }

  // Each corner of the batch may bring a vertex: the map's growth for them and their points are
  // charged before it, and what it did not take given back after, so that a lookup charges no
  // more than the growth of the mesh's list (a charge for each point and each lookup's growth
  // took this loop a third longer).
  template <class Facets>
  bool add(Facets& source, const char* facets, uint32_t count) {
    if (!source.readBatch()) return false;
    auto& vertices = mesh_.vertices;
    const size_t before = vertices.size(), corners = size_t{count} * 3;
    budget_.charge(index_.growthBytes(corners) + corners * charges::kPoint);
    const char* p = facets;
    for (uint32_t f = 0; f < count; ++f, p += kFacet) {
      if (f + kAhead < count)
        for (int corner = 0; corner < 3; ++corner) index_.prefetch(hash_(cornerBits(p + kAhead * kFacet, corner)));
      int64_t face[3];
      for (int corner = 0; corner < 3; ++corner) {
        const FloatBits bits = cornerBits(p, corner);
        const auto next = static_cast<int64_t>(vertices.size());
        face[corner] = index_.findOrInsert(bits, next);
        if (face[corner] == next) growCharged(budget_, vertices, 1, [&] { vertices.push_back(pointOf(bits)); });
      }
      mesh_.faces.emplace_back(face, face + 3);
    }
    const size_t added = vertices.size() - before;
    budget_.refund(index_.growthBytes(corners - added) + (corners - added) * charges::kPoint);
    return true;
  }

  uint64_t mapBytes() const { return index_.bytes(); }

 private:
  Mesh& mesh_;
  MemoryBudget& budget_;
  BitsVertexMap index_;
  const KeyedBitsHash hash_;
};

// Every thread: the batch's facets are read and their corners looked up in slices, in one
// map that all threads share (FirstPlaces). A key new to the batch holds the least of its
// corners here, which is the one that brings it in; a key from a batch before holds its vertex
// number.
//
// Three passes over the batch's slices, on any thread in any order:
//   lookUp: a key new to the batch takes its corner by compare-and-swap, and a lesser corner
//     takes the slot from a greater one (an atomic minimum) and marks that one as not its
//     key's first; a corner that finds a lesser one, or a vertex number, keeps that.
//   settle: the corners still marked first are counted in each slice, each given its rank.
//   number: the first corners become vertices in corner order (by the counts of the slices
//     before and their ranks) and leave their numbers in their slots for the batches after;
//     every other corner takes its vertex number, or that of its key's first corner, found by
//     going from lesser corner to lesser corner.
// A worked example, kCorners = 6 for short numbers (two facets a batch), slices of a facet.
// Batch 1 has the corners A B C | B D A, batch 2 the corners D E A | ...:
//   lookUp, batch 1, the second slice first: B takes 3, D 4, A 5; then A takes its slot from
//     5 and B from 3, and 5 and 3 keep 0 and 1, lesser corners of their keys; C takes 2.
//   settle: 0 1 2 are first in slice 1 (ranks 0 1 2), 4 in slice 2 (rank 0).
//   number: A B C D become vertices 0 1 2 3, the slots then hold kCorners + 0 ... kCorners + 3,
//     and corners 3 and 5 take the numbers of corners 1 and 0: faces (0 1 2) (1 3 0).
//   batch 2: D finds kCorners + 3 and takes vertex 3; E is new and becomes vertex 4; A takes 0.
class CornersShared {
 public:
  // Whether a mesh of `facets` facets can be read so: a slot's tag holds one of the batch's
  // corners or kCorners + a vertex number, below kBusy, and the mesh has at most 3 × facets
  // vertices.
  static bool fits(uint32_t facets) { return uint64_t{facets} * 3 + kCorners < Map::kBusy; }

  CornersShared(Mesh& mesh, uint32_t facets, MemoryBudget& budget) : mesh_(mesh), budget_(budget) {
    // What a batch's corners take besides its bytes: each one's slot.
    budget.charge(uint64_t{kCorners} * sizeof(uint64_t));
    // A closed mesh has about half as many vertices as facets.
    const size_t expected = facets / 2 + 1;
    budget.charge(growthBytes(mesh.vertices, expected));
    map_.rebuild(mapSlotsFor(expected), budget_);
    mesh.vertices.reserve(expected);
  }

  template <class Facets>
  bool add(Facets& source, const char* facets, uint32_t count) {
    const size_t corners = size_t{count} * 3;
    makeRoom(corners);
    found_.resize(corners);
    std::atomic<bool> read{true};
    eachSlice(count, [&](size_t, size_t begin, size_t end) {
      if (source.readSlice(begin, end - begin)) lookUpAll(facets, 3 * begin, 3 * end);
      else read.store(false, std::memory_order_relaxed);
    });
    if (!read.load(std::memory_order_relaxed)) return false;
    std::vector<size_t> newIn((count + kSliceFacets - 1) / kSliceFacets, 0);
    eachSlice(count, [&](size_t slice, size_t begin, size_t end) { newIn[slice] = settle(3 * begin, 3 * end); });
    const std::vector<size_t> firstOf = roomForNewVertices(newIn);
    // A fresh mesh's corners are in 32 bits, and so are the numbers here.
    uint32_t* const indices = mesh_.faces.growNarrowCorners(corners);
    eachSlice(count, [&](size_t, size_t begin, size_t end) {
      number(facets, firstOf, indices, 3 * begin, 3 * end);
    });
    mesh_.faces.closeFacesOfSize(count, 3);
    return true;
  }

  uint64_t mapBytes() const { return map_.bytes(); }

 private:
  static constexpr uint32_t kCorners = kBatchFacets * 3;
  // The batch's corners in the map: a slot's 32-bit tag is the least corner of the batch with
  // its key, or kCorners + its vertex number; its key, the corner's float bits.
  struct CornerKeys {
    using Tag = uint32_t;
    static constexpr Tag kNumbered = kCorners;
    using Stored = FloatBits;
    uint64_t hashOf(const FloatBits& bits) const { return hash(bits); }
    KeyedBitsHash hash;
  };
  using Map = FirstPlaces<CornerKeys>;
  static_assert(Map::bytesFor(1) == 16);
  // A corner's key as it is looked up: it writes its own entry before it puts itself in a
  // slot, where others see it.
  struct CornerKey {
    const FloatBits& bits;
    uint64_t& found;
    bool matches(const FloatBits& key) const { return key == bits; }
    void makeRoom() const {}
    void storeIn(FloatBits& key) const { key = bits; }
    void claim(size_t slot) const { found = kFirst | slot; }
  };

  // The slices' facets: 2,049 corners, which shared a batch's passes out more evenly than
  // 4,095 (8 % less time) and 8,190.
  static constexpr size_t kSliceFacets = 683, kSliceCorners = 3 * kSliceFacets;
  // A key's first corner in found_: kFirst | its rank among its slice's first corners (below
  // 2^16) << kRankShift | its slot (below 2^40).
  static constexpr uint64_t kFirst = uint64_t{1} << 63;
  static constexpr int kRankShift = 40;
  static constexpr uint64_t kSlotBits = (uint64_t{1} << kRankShift) - 1;
  static_assert(kSliceCorners < (1 << 16));

  // work(slice, begin, end) for the slices of the batch's `facets` facets on every thread, each
  // slice where it can on the thread that had it in the pass before: what that pass touched
  // (its slots, its corners) is in that thread's cache.
  template <class Work>
  void eachSlice(size_t facets, const Work& work) {
    const size_t slices = (facets + kSliceFacets - 1) / kSliceFacets;
    if (threadsAvailable() <= 1) {
      for (size_t p = 0; p < slices; ++p) work(p, p * kSliceFacets, std::min(facets, (p + 1) * kSliceFacets));
      return;
    }
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, slices),
          [&](const tbb::blocked_range<size_t>& range) {
            for (size_t p = range.begin(); p < range.end(); ++p)
              work(p, p * kSliceFacets, std::min(facets, (p + 1) * kSliceFacets));
          },
          affinity_);
    });
  }

  static uint64_t rankOf(uint64_t found) { return (found & ~kFirst) >> kRankShift; }

  // Looks corner c's key up and leaves in found_[c] what it found; a corner that takes a slot
  // from a greater one then writes the greater one's entry: no longer its key's first.
  void lookUp(const FloatBits& bits, uint32_t c) {
    uint64_t& found = found_[c];
    const auto put = map_.put(CornerKey{bits, found}, map_.keys().hash(bits), c);
    if (put.found == Map::Found::Lowered) found_[put.tag] = c;
    else if (put.found == Map::Found::Kept) found = put.tag;
  }

  void lookUpAll(const char* facets, size_t begin, size_t end) {
    const auto bitsOf = [&](size_t c) { return cornerBits(facets + c / 3 * kFacet, c % 3); };
    for (size_t c = begin; c < end; ++c) {
      if (c + kAhead < end) map_.prefetch(map_.keys().hash(bitsOf(c + kAhead)));
      lookUp(bitsOf(c), static_cast<uint32_t>(c));
    }
  }

  // Room at the mesh's end for newIn[slice] new vertices from each slice, in slice order,
  // charged (ModelTooLarge past the numbers a tag holds): the index of each slice's first one,
  // and last the mesh's new size.
  std::vector<size_t> roomForNewVertices(const std::vector<size_t>& newIn) {
    std::vector<size_t> firstOf(newIn.size() + 1, mesh_.vertices.size());
    for (size_t p = 0; p < newIn.size(); ++p) firstOf[p + 1] = firstOf[p] + newIn[p];
    const size_t added = firstOf.back() - mesh_.vertices.size();
    if (firstOf.back() > uint64_t{Map::kBusy} - kCorners) throw ModelTooLarge("too many vertices in one mesh");
    budget_.charge(added * charges::kPoint);
    growCharged(budget_, mesh_.vertices, added, [&] { mesh_.vertices.resize(firstOf.back()); });
    return firstOf;
  }

  // Once every corner is looked up, the corners still marked first are their keys' first:
  // each takes its rank among them in its slice. How many there are.
  size_t settle(size_t begin, size_t end) {
    size_t added = 0;
    for (size_t c = begin; c < end; ++c)
      if (found_[c] & kFirst) found_[c] |= uint64_t{added++} << kRankShift;
    return added;
  }

  // Each corner's vertex number, and the new corners' vertices; firstOf[slice] is the number
  // of the slice's first new vertex.
  void number(const char* facets, const std::vector<size_t>& firstOf, uint32_t* indices, size_t begin, size_t end) {
    size_t next = firstOf[begin / kSliceCorners];
    for (size_t c = begin; c < end; ++c) {
      uint64_t found = found_[c];
      if (found & kFirst) {
        mesh_.vertices[next] = pointOf(cornerBits(facets + c / 3 * kFacet, c % 3));
        map_.setNumber(found & kSlotBits, static_cast<uint32_t>(next));
        indices[c] = static_cast<uint32_t>(next++);
      } else if (found >= kCorners) {
        indices[c] = static_cast<uint32_t>(found - kCorners);
      } else {
        size_t first = found;
        while (!((found = found_[first]) & kFirst)) first = found;
        indices[c] = static_cast<uint32_t>(firstOf[first / kSliceCorners] + rankOf(found));
      }
    }
  }

  // Room for every corner of the next batch to bring a new key: each key is a vertex.
  void makeRoom(size_t corners) {
    const size_t count = std::max(map_.slotCount(), mapSlotsFor(mesh_.vertices.size() + corners));
    if (count != map_.slotCount()) map_.rebuild(count, budget_);
  }

  Mesh& mesh_;
  MemoryBudget& budget_;
  Map map_;
  tbb::affinity_partitioner affinity_;
  // Per corner of the batch in hand: kFirst | its slot (then | its rank), for the first corner
  // of a key new to the batch; else the tag it found: a lesser corner of its key, or kCorners +
  // its key's vertex number.
  std::vector<uint64_t> found_;
};

// The mesh of `facets` facets from `source`, batch by batch, the time checked before each.
template <class Facets>
MeshPtr readFacets(uint32_t facets, MemoryBudget& budget, Facets& source) {
  auto mesh = newMesh("");
  budget.charge(charges::kMesh + mesh->faces.cornerGrowthBytes(size_t{facets} * 3));
  mesh->faces.reserve(size_t{facets} * 3);
  const auto eachBatch = [&](auto& corners) {
    for (uint32_t first = 0; first < facets; first += kBatchFacets) {
      budget.checkTime();
      const uint32_t count = std::min(kBatchFacets, facets - first);
      if (!corners.add(source, source.batch(first, count), count)) return false;
      source.batchRead();
    }
    return true;
  };
  // Once the facets are read, the map's large blocks go back to the system, and the first
  // picture may take their place.
  const auto read = [&](auto&& corners) {
    if (!eachBatch(corners)) return false;
    budget.refund(corners.mapBytes());
    return true;
  };
  const bool shared = parallelForm(worthSharingBinaryCorners(facets)) && CornersShared::fits(facets);
  const bool whole = shared ? read(CornersShared(*mesh, facets, budget)) : read(CornersInTurn(*mesh, facets, budget));
  if (!whole) return nullptr;
  chargePicture(budget, mesh->vertices.size());
  return mesh;
}

}  // namespace

MeshPtr readBinaryStl(std::string_view bytes, MemoryBudget budget) {
  // The count is checked against the size before anything is reserved for it.
  if (!fitsBinaryStl(bytes)) throw FormatError("binary STL size does not match its facet count");
  FacetsInMemory source(bytes.data() + kHeader);
  return readFacets(littleEndian32(bytes.data() + 80), budget, source);
}

Reading readBinaryStlFile(int fd, uint64_t size, MemoryBudget budget, Progress* progress) {
  char header[kHeader];
  if (size < kHeader || !readAt(fd, header, kHeader, 0)) return std::nullopt;
  const uint32_t facets = littleEndian32(header + 80);
  if (!sizeFits(size, facets)) return std::nullopt;
  budget.charge(uint64_t{kBatchFacets} * kFacet);
  if (progress) progress->add(kHeader);
  FacetsFromFile source(fd, facets, progress);
  MeshPtr mesh = readFacets(facets, budget, source);
  return readingOf(mesh && endsAt(fd, size) ? mesh : nullptr);
}

}  // namespace ruruziv
