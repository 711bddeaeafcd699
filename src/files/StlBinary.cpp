#include "files/StlBinary.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/NewVertices.h"
#include "files/Threads.h"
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

bool fitsBinaryStl(std::string_view bytes) {
  return bytes.size() >= kHeader && sizeFits(bytes.size(), littleEndian32(bytes.data() + 80));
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

// The facets are taken in windows, in file order; only the window in hand is in memory.
constexpr uint32_t kWindowFacets = 65536;

// How many corners ahead the map's slots are loaded: a large map is mostly out of the cache.
constexpr uint32_t kAhead = 8;

// One thread: each corner looked up in turn.
class CornersInTurn {
 public:
  CornersInTurn(Mesh& mesh, uint32_t facets, MemoryBudget& budget) : mesh_(mesh), budget_(budget) {
    // A closed mesh has about half as many vertices as facets.
    index_.reserve(facets / 2 + 1);
    mesh.vertices.reserve(facets / 2 + 1);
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
        face[corner] = index_.findOrInsert(bits, next);
        if (face[corner] == next) {
          budget_.charge(charges::kVertex);
          mesh_.vertices.push_back(pointOf(bits));
        }
      }
      mesh_.faces.emplace_back(face, face + 3);
    }
  }

 private:
  Mesh& mesh_;
  MemoryBudget& budget_;
  BitsVertexMap index_;
  const KeyedBitsHash hash_;
};

// Every thread: a window's corners are shared out by the top bits of their hashes, and each
// of 64 shards looks its own up, in corner order. The corners that bring a new key in are
// numbered in corner order by counts per piece, and every other corner takes the number of
// its key's first corner. The shards remember each key's number for the windows after.
class CornersInShards {
 public:
  CornersInShards(Mesh& mesh, uint32_t facets, MemoryBudget& budget) : mesh_(mesh), budget_(budget) {
    // What a window's corners take besides its bytes: their shards, places and numbers.
    budget.charge(uint64_t{kWindowFacets} * 3 * (sizeof(uint8_t) + sizeof(ShardItem) + sizeof(int64_t)));
    // Each shard's slots are made and first touched on a thread of their own: on one, that
    // took about a sixth of a 1M-facet open.
    forEachPiece(kShards, 1, [&](size_t s, size_t, size_t) { shards_[s].map.reserve(facets / 2 / kShards + 1); });
    mesh.vertices.reserve(facets / 2 + 1);
  }

  void add(const char* facets, uint32_t count) {
    const size_t corners = size_t{count} * 3;
    const auto cornerAt = [&](size_t c) { return cornerOf(facets + c / 3 * kFacet, c % 3); };
    const auto bitsOf = [&](size_t c) { return cornerBits(facets + c / 3 * kFacet, c % 3); };
    sortByShard(corners, bitsOf);
    found_.resize(corners);
    // The keys the window before brought in are settled on the way, from the numbers its
    // corners were given.
    forEachPiece(kShards, 1, [&](size_t s, size_t, size_t) {
      Shard& shard = shards_[s];
      shard.numbers.settle(cornersBefore_);
      shard.newIn.fill(0);
      for (uint32_t i = shardStart_[s]; i < shardStart_[s + 1]; ++i) {
        // A shard's corners lie all over the window, and so do their slots: both are loaded
        // a few corners ahead, the slot from the hash kept beside the corner.
        if (i + kAhead < shardStart_[s + 1]) {
          __builtin_prefetch(cornerAt(byShard_[i + kAhead].corner));
          shard.map.prefetch(byShard_[i + kAhead].hash);
        }
        const auto [c, hash] = byShard_[i];
        const auto candidate = static_cast<int64_t>(shard.numbers.size());
        const auto index = shard.map.findOrInsertHashed(bitsOf(c), hash, candidate);
        if (index == candidate) ++shard.newIn[c / kPiece];  // c is its key's first corner
        found_[c] = shard.numbers.found(static_cast<size_t>(index), c);
      }
    });
    const auto isNew = [&](size_t c) { return found_[c] == -static_cast<int64_t>(c) - 1; };
    std::vector<size_t> newIn((corners + kPiece - 1) / kPiece, 0);
    for (const Shard& shard : shards_)
      for (size_t piece = 0; piece < newIn.size(); ++piece) newIn[piece] += shard.newIn[piece];
    // A fresh mesh's corners are in 32 bits, and so are the map's numbers.
    uint32_t* const indices = mesh_.faces.growNarrowCorners(corners);
    addCountedVertices(mesh_, budget_, corners, kPiece, uint64_t{BitsVertexMap::kMaxIndex} + 1, newIn, isNew,
                       [&](size_t c, size_t index) {
                         mesh_.vertices[index] = pointOf(bitsOf(c));
                         indices[c] = static_cast<uint32_t>(index);
                       });
    forEachPiece(corners, kPiece, [&](size_t, size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c)
        if (!isNew(c)) indices[c] = found_[c] >= 0 ? static_cast<uint32_t>(found_[c]) : indices[-found_[c] - 1];
    });
    cornersBefore_ = indices;  // the corners are reserved for every facet: they stay in place
    mesh_.faces.closeFacesOfSize(count, 3);
  }

 private:
  // A window's corners go to the threads in pieces: 48 of them, so that 8 threads share them
  // evenly (12 pieces of 16,384 took two rounds, half of the second idle).
  static constexpr size_t kShardBits = 6, kShards = size_t{1} << kShardBits, kPiece = 4096;

  struct Shard {
    BitsVertexMap map;
    KeyNumbers numbers;  // by the map's id
    std::array<uint32_t, kWindowFacets * 3 / kPiece> newIn;  // the keys it was first to meet, by piece
  };

  // byShard_: the window's corners by shard, each shard's in corner order, counted per piece
  // and then placed.
  template <class BitsOf>
  void sortByShard(size_t corners, const BitsOf& bitsOf) {
    shardOf_.resize(corners);
    const size_t pieces = (corners + kPiece - 1) / kPiece;
    place_.resize(pieces);
    forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
      place_[piece].fill(0);
      for (size_t c = begin; c < end; ++c) {
        shardOf_[c] = static_cast<uint8_t>(hash_(bitsOf(c)) >> (64 - kShardBits));
        ++place_[piece][shardOf_[c]];
      }
    });
    uint32_t at = 0;
    for (size_t shard = 0; shard < kShards; ++shard) {
      shardStart_[shard] = at;
      for (size_t piece = 0; piece < pieces; ++piece) at += std::exchange(place_[piece][shard], at);
    }
    shardStart_[kShards] = at;
    byShard_.resize(corners);
    forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c)
        byShard_[place_[piece][shardOf_[c]]++] = {static_cast<uint32_t>(c), static_cast<uint32_t>(hash_(bitsOf(c)))};
    });
  }

  Mesh& mesh_;
  MemoryBudget& budget_;
  const KeyedBitsHash hash_;
  std::array<Shard, kShards> shards_;
  const uint32_t* cornersBefore_ = nullptr;  // the numbers of the last window's corners
  // Per corner of the window in hand.
  std::vector<uint8_t> shardOf_;
  struct ShardItem {
    uint32_t corner;
    // The low half of its bits' hash, which finds its slot. A mesh has fewer than 2^32 keys,
    // spread evenly over the shards by the keyed hash, so a shard's map stays far below 2^32
    // slots.
    uint32_t hash;
  };
  std::vector<ShardItem> byShard_;
  std::vector<int64_t> found_;  // the number its key has, or -(corner + 1) of the key's first corner here
  std::vector<std::array<uint32_t, kShards>> place_;
  std::array<uint32_t, kShards + 1> shardStart_{};
};

// The mesh of `facets` facets, where window(first, count) gives the bytes of the facets from
// `first` on (null when they cannot be had).
template <class Window>
MeshPtr readFacets(uint32_t facets, MemoryBudget& budget, const Window& window) {
  budget.charge(charges::kMesh + uint64_t{facets} * (charges::kFace + 3 * charges::kFaceIndex));
  auto mesh = newMesh("");
  mesh->faces.reserve(size_t{facets} * 3);
  const auto eachWindow = [&](auto& corners) {
    for (uint32_t first = 0; first < facets; first += kWindowFacets) {
      const uint32_t count = std::min(kWindowFacets, facets - first);
      const char* bytes = window(first, count);
      if (!bytes) return false;
      corners.add(bytes, count);
    }
    return true;
  };
  // The shards pay for their extra passes from four threads on (on two they cost a third
  // more than one thread).
  if (threadsAvailable() >= 4 && facets >= kWindowFacets) {
    CornersInShards corners(*mesh, facets, budget);
    return eachWindow(corners) ? mesh : nullptr;
  }
  CornersInTurn corners(*mesh, facets, budget);
  return eachWindow(corners) ? mesh : nullptr;
}

}  // namespace

MeshPtr readBinaryStl(std::string_view bytes, MemoryBudget budget) {
  // The count is checked against the size before anything is reserved for it.
  if (!fitsBinaryStl(bytes)) throw FormatError("binary STL size does not match its facet count");
  const char* facets = bytes.data() + kHeader;
  return readFacets(littleEndian32(bytes.data() + 80), budget,
                    [&](uint32_t first, uint32_t) { return facets + size_t{first} * kFacet; });
}

MeshPtr readBinaryStlFile(int fd, uint64_t size, MemoryBudget& budget, Progress* progress) {
  char header[kHeader];
  if (size < kHeader || !readAt(fd, header, kHeader, 0)) return nullptr;
  const uint32_t facets = littleEndian32(header + 80);
  if (!sizeFits(size, facets)) return nullptr;
  budget.charge(uint64_t{kWindowFacets} * kFacet);
  // In huge pages where the system has them: a window's corners are looked up all over it.
  FileBytes buffer(size_t{std::min(kWindowFacets, facets)} * kFacet);
  if (progress) progress->add(kHeader);
  MeshPtr mesh = readFacets(facets, budget, [&](uint32_t first, uint32_t count) -> const char* {
    const size_t bytes = size_t{count} * kFacet;
    if (!readAtInPieces(fd, buffer.data(), bytes, kHeader + uint64_t{first} * kFacet)) return nullptr;
    if (progress) progress->add(bytes);
    return buffer.data();
  });
  return mesh && endsAt(fd, size) ? mesh : nullptr;
}

}  // namespace ruruziv
