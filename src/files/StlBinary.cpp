#include "files/StlBinary.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "base/LargeBlocks.h"
#include "files/NewVertices.h"
#include "base/Threads.h"
#include "files/VertexMap.h"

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

  void add(const char* facets, uint32_t count) {
    const char* p = facets;
    for (uint32_t f = 0; f < count; ++f, p += kFacet) {
      if (f + kAhead < count)
        for (int corner = 0; corner < 3; ++corner) index_.prefetch(hash_(cornerBits(p + kAhead * kFacet, corner)));
      int64_t face[3];
      for (int corner = 0; corner < 3; ++corner) {
        const FloatBits bits = cornerBits(p, corner);
        const auto next = static_cast<int64_t>(mesh_.vertices.size());
        if (const uint64_t grown = index_.growthBytes(1)) budget_.charge(grown);  // the lookup grows the map first
        face[corner] = index_.findOrInsert(bits, next);
        if (face[corner] == next) {
          budget_.charge(charges::kPoint);
          growCharged(budget_, mesh_.vertices, 1, [&] { mesh_.vertices.push_back(pointOf(bits)); });
        }
      }
      mesh_.faces.emplace_back(face, face + 3);
    }
  }

  uint64_t mapBytes() const { return index_.bytes(); }

 private:
  Mesh& mesh_;
  MemoryBudget& budget_;
  BitsVertexMap index_;
  const KeyedBitsHash hash_;
};

// Every thread: the batch's corners are looked up in pieces, in one map that all threads
// share.
//
// A worked example, kCorners = 6 here for short numbers (two facets a batch). Batch 1 has
// the corners A B C | B D A, batch 2 the corners D E A | ...:
//   lookUp, batch 1, in any order on any thread: A's slot takes corner 5, then the atomic
//     minimum lowers it to 0; B's takes 1 (3 is larger); C 2; D 4.
//   second pass: corners 0 1 2 4 find their own number in their slots: new, one each per
//     piece counted; 3 finds 1 and 5 finds 0.
//   numbering by counts: A B C D become vertices 0 1 2 3 (the order of first corners), the
//     slots then hold kCorners + 0 ... kCorners + 3, and corners 3 and 5 take the numbers of
//     corners 1 and 0: faces (0 1 2) (1 3 0).
//   batch 2: D finds kCorners + 3 and takes vertex 3; E is new and becomes vertex 4; A takes 0. A key new to the batch holds the least of its corners here, which is the one that
// brings it in; a key from a batch before holds its vertex number. The new corners are then
// numbered in corner order by counts per piece, and every other corner takes the number of
// its key's first corner.
class CornersShared {
 public:
  // Whether a mesh of `facets` facets can be read so: a slot holds one of the batch's corners
  // or kCorners + a vertex number, below kBusy, and the mesh has at most 3 × facets vertices.
  static bool fits(uint32_t facets) { return uint64_t{facets} * 3 + kCorners < kBusy; }

  CornersShared(Mesh& mesh, uint32_t facets, MemoryBudget& budget) : mesh_(mesh), budget_(budget) {
    // What a batch's corners take besides its bytes: each one's slot.
    budget.charge(uint64_t{kCorners} * sizeof(uint64_t));
    // A closed mesh has about half as many vertices as facets.
    const size_t expected = facets / 2 + 1;
    budget.charge(growthBytes(mesh.vertices, expected));
    makeSlots(BitsVertexMap::slotsFor(expected));
    mesh.vertices.reserve(expected);
  }

  void add(const char* facets, uint32_t count) {
    const size_t corners = size_t{count} * 3;
    const auto bitsOf = [&](size_t c) { return cornerBits(facets + c / 3 * kFacet, c % 3); };
    makeRoom(corners);
    found_.resize(corners);
    forEachPiece(corners, kPiece, [&](size_t, size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c) {
        if (c + kAhead < end) __builtin_prefetch(&slots_[hash_(bitsOf(c + kAhead)) & mask_]);
        found_[c] = lookUp(bitsOf(c), static_cast<uint32_t>(c));
      }
    });
    // Each corner's key is read once more, now that it holds its least corner: a new corner
    // keeps its slot, to put its number there; every other corner takes what the slot holds.
    std::vector<size_t> newIn((corners + kPiece - 1) / kPiece, 0);
    forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
      size_t added = 0;  // counted apart: the pieces' counts share a cache line
      for (size_t c = begin; c < end; ++c) {
        if (c + kAhead < end) __builtin_prefetch(&slots_[found_[c + kAhead]]);
        const uint32_t tag = slots_[found_[c]].tag.load(std::memory_order_relaxed);
        const bool isNew = tag == c;
        found_[c] = isNew ? found_[c] | kNew : tag;
        added += isNew;
      }
      newIn[piece] = added;
    });
    const auto isNew = [&](size_t c) { return (found_[c] & kNew) != 0; };
    // A fresh mesh's corners are in 32 bits, and so are the numbers here.
    uint32_t* const indices = mesh_.faces.growNarrowCorners(corners);
    addCountedVertices(mesh_, budget_, corners, kPiece, uint64_t{kBusy} - kCorners, newIn, isNew,
                       [&](size_t c, size_t index) {
                         mesh_.vertices[index] = pointOf(bitsOf(c));
                         indices[c] = static_cast<uint32_t>(index);
                       });
    // The new keys take their numbers for the batches after.
    forEachPiece(corners, kPiece, [&](size_t, size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c) {
        if (isNew(c)) {
          slots_[found_[c] & ~kNew].tag.store(kCorners + indices[c], std::memory_order_relaxed);
        } else {
          const auto known = static_cast<uint32_t>(found_[c]);
          indices[c] = known >= kCorners ? known - kCorners : indices[known];
        }
      }
    });
    mesh_.faces.closeFacesOfSize(count, 3);
  }

  uint64_t mapBytes() const { return slots_.size() * sizeof(Slot); }

 private:
  static constexpr uint32_t kCorners = kBatchFacets * 3;
  static constexpr uint32_t kEmpty = 0xFFFFFFFF, kBusy = 0xFFFFFFFE;
  static constexpr uint64_t kNew = uint64_t{1} << 63;  // on a corner's slot: it brings its key in
  static constexpr size_t kPiece = 4096;

  struct Slot {
    FloatBits key;
    // kEmpty; kBusy while its key is written; the least corner of the batch with the key;
    // or kCorners + the key's vertex number.
    std::atomic<uint32_t> tag;
  };

  // The slot of corner c's key. A key new to the batch takes c, and keeps the least of its
  // corners: c replaces a later corner there.
  uint64_t lookUp(const FloatBits& bits, uint32_t c) {
    for (size_t i = hash_(bits) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      uint32_t tag = slot.tag.load(std::memory_order_acquire);
      while (tag == kEmpty) {
        if (slot.tag.compare_exchange_weak(tag, kBusy, std::memory_order_acquire)) {
          slot.key = bits;
          slot.tag.store(c, std::memory_order_release);
          return i;
        }
      }
      while (tag == kBusy) tag = slot.tag.load(std::memory_order_acquire);
      if (!(slot.key == bits)) continue;
      while (tag < kCorners && c < tag)
        if (slot.tag.compare_exchange_weak(tag, c, std::memory_order_relaxed)) return i;
      return i;
    }
  }

  // Every slot empty, set on every thread, which are the first to touch them.
  void makeSlots(size_t count) {
    budget_.charge(count * sizeof(Slot));
    slots_ = Slots(count);
    mask_ = count - 1;
    forEachPiece(count, size_t{1} << 16, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) slots_[i].tag.store(kEmpty, std::memory_order_relaxed);
    });
  }

  // Room for every corner of the next batch to bring a new key: each key is a vertex.
  void makeRoom(size_t corners) {
    size_t count = slots_.size();
    while (BitsVertexMap::slotsFor(mesh_.vertices.size() + corners) > count) count *= 2;
    if (count == slots_.size()) return;
    Slots old = std::move(slots_);
    makeSlots(count);
    for (Slot& from : old) {
      const uint32_t tag = from.tag.load(std::memory_order_relaxed);
      if (tag == kEmpty) continue;
      size_t i = hash_(from.key) & mask_;
      while (slots_[i].tag.load(std::memory_order_relaxed) != kEmpty) i = (i + 1) & mask_;
      slots_[i].key = from.key;
      slots_[i].tag.store(tag, std::memory_order_relaxed);
    }
    budget_.refund(old.size() * sizeof(Slot));  // large blocks, back to the system
  }

  Mesh& mesh_;
  MemoryBudget& budget_;
  const KeyedBitsHash hash_;
  // A large map's slots take huge pages where the system has them: its lookups land anywhere.
  using Slots = std::vector<Slot, FillInPlaceAllocator<Slot>>;
  Slots slots_;
  size_t mask_ = 0;
  // Per corner of the batch in hand: its slot; then for a new corner its slot | kNew, and
  // for any other what the slot held.
  std::vector<uint64_t> found_;
};

// The mesh of `facets` facets, where batch(first, count) gives the bytes of the facets from
// `first` on (null when they cannot be had).
template <class Batch>
MeshPtr readFacets(uint32_t facets, MemoryBudget& budget, const Batch& batch) {
  auto mesh = newMesh("");
  budget.charge(charges::kMesh + mesh->faces.cornerGrowthBytes(size_t{facets} * 3));
  mesh->faces.reserve(size_t{facets} * 3);
  const auto eachBatch = [&](auto& corners) {
    for (uint32_t first = 0; first < facets; first += kBatchFacets) {
      const uint32_t count = std::min(kBatchFacets, facets - first);
      const char* bytes = batch(first, count);
      if (!bytes) return false;
      corners.add(bytes, count);
    }
    return true;
  };
  // The shared map pays for its extra passes from four threads on: on two they took a fifth
  // longer than one thread's lookups in turn, on three as long.
  // Once the facets are read, the map's large blocks go back to the system, and the first
  // picture may take their place.
  const auto read = [&](auto&& corners) {
    if (!eachBatch(corners)) return false;
    budget.refund(corners.mapBytes());
    return true;
  };
  const bool shared = parallelForm(threadsAvailable() >= 4 && facets >= kBatchFacets) && CornersShared::fits(facets);
  const bool whole = shared ? read(CornersShared(*mesh, facets, budget)) : read(CornersInTurn(*mesh, facets, budget));
  if (!whole) return nullptr;
  chargePicture(budget, mesh->vertices.size());
  return mesh;
}

}  // namespace

MeshPtr readBinaryStl(std::string_view bytes, MemoryBudget budget) {
  // The count is checked against the size before anything is reserved for it.
  if (!fitsBinaryStl(bytes)) throw FormatError("binary STL size does not match its facet count");
  const char* facets = bytes.data() + kHeader;
  return readFacets(littleEndian32(bytes.data() + 80), budget,
                    [&](uint32_t first, uint32_t) { return facets + size_t{first} * kFacet; });
}

Reading readBinaryStlFile(int fd, uint64_t size, MemoryBudget budget, Progress* progress) {
  char header[kHeader];
  if (size < kHeader || !readAt(fd, header, kHeader, 0)) return std::nullopt;
  const uint32_t facets = littleEndian32(header + 80);
  if (!sizeFits(size, facets)) return std::nullopt;
  budget.charge(uint64_t{kBatchFacets} * kFacet);
  // In huge pages where the system has them: a batch's corners are looked up all over it.
  FileBytes buffer(size_t{std::min(kBatchFacets, facets)} * kFacet);
  if (progress) progress->add(kHeader);
  MeshPtr mesh = readFacets(facets, budget, [&](uint32_t first, uint32_t count) -> const char* {
    const size_t bytes = size_t{count} * kFacet;
    const uint64_t offset = kHeader + uint64_t{first} * kFacet;
    if (beforeReadingForTests) beforeReadingForTests(offset);
    if (!readAtInPieces(fd, buffer.data(), bytes, offset)) return nullptr;
    if (progress) progress->add(bytes);
    return buffer.data();
  });
  return readingOf(mesh && endsAt(fd, size) ? mesh : nullptr);
}

}  // namespace ruruziv
