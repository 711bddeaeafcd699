#include "files/StlBinary.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files/Errors.h"
#include "files/Threads.h"
#include "files/VertexMap.h"

namespace ruruziv {

namespace {

constexpr size_t kHeader = 84, kFacet = 50;

uint32_t littleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

bool fitsBinaryStl(std::string_view bytes) {
  if (bytes.size() < kHeader) return false;
  const uint64_t needed = kHeader + kFacet * uint64_t{littleEndian32(bytes.data() + 80)};
  return bytes.size() >= needed && bytes.size() - needed < kFacet;
}

std::string binaryStlSizeMessage(std::string_view bytes) {
  const uint64_t facets = littleEndian32(bytes.data() + 80);
  return "binary STL: " + std::to_string(facets) + " facets need " + std::to_string(kHeader + kFacet * facets) +
         " bytes, the file has " + std::to_string(bytes.size());
}

namespace {

inline FloatBits cornerBits(const char* facet, int corner) {
  FloatBits bits;
  for (int axis = 0; axis < 3; ++axis) bits[axis] = littleEndian32(facet + 12 + 12 * corner + 4 * axis);
  return bits;
}

PointPtr pointOf(const FloatBits& bits) {
  float xyz[3];
  std::memcpy(xyz, bits.words, sizeof xyz);
  return newPoint(xyz[0], xyz[1], xyz[2]);
}

// The same mesh on every thread. The corners are shared out by the top bits of their hashes;
// each shard finds, in corner order, the first corner of each of its keys. The first corners
// are numbered in corner order by counts per piece, and every corner takes its first's number.
constexpr size_t kShardBits = 6, kShards = size_t{1} << kShardBits, kPiece = 65536;
// How many corners ahead the map's slots are loaded.
constexpr uint32_t kAhead = 8;

void readCornersInParallel(const char* facetsStart, uint32_t facets, Mesh& mesh, MemoryBudget& budget) {
  const size_t corners = size_t{facets} * 3;
  const KeyedBitsHash hash;
  const auto bitsOf = [&](size_t corner) { return cornerBits(facetsStart + corner / 3 * kFacet, static_cast<int>(corner % 3)); };
  std::vector<uint8_t> shardOf(corners);
  forEachPiece(corners, kPiece, [&](size_t, size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) shardOf[c] = static_cast<uint8_t>(hash(bitsOf(c)) >> (64 - kShardBits));
  });
  // The corners by shard, each shard's in corner order: counted per piece, then placed.
  const size_t pieces = (corners + kPiece - 1) / kPiece;
  std::vector<std::array<uint32_t, kShards>> place(pieces);
  forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
    place[piece].fill(0);
    for (size_t c = begin; c < end; ++c) ++place[piece][shardOf[c]];
  });
  std::array<uint32_t, kShards + 1> shardStart{};
  uint32_t at = 0;
  for (size_t shard = 0; shard < kShards; ++shard) {
    shardStart[shard] = at;
    for (size_t piece = 0; piece < pieces; ++piece) at += std::exchange(place[piece][shard], at);
  }
  shardStart[kShards] = at;
  std::vector<uint32_t> byShard(corners);
  forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) byShard[place[piece][shardOf[c]]++] = static_cast<uint32_t>(c);
  });
  std::vector<uint32_t> first(corners);  // the first corner of each corner's key
  forEachPiece(kShards, 1, [&](size_t shard, size_t, size_t) {
    BitsVertexMap index;
    index.reserve(corners / 6 / kShards + 1);
    std::vector<uint32_t> firstOfId;
    for (uint32_t i = shardStart[shard]; i < shardStart[shard + 1]; ++i) {
      if (i + kAhead < shardStart[shard + 1]) index.prefetch(hash(bitsOf(byShard[i + kAhead])));
      const size_t c = byShard[i];
      const auto id = static_cast<size_t>(index.findOrInsert(bitsOf(c), static_cast<int64_t>(firstOfId.size())));
      if (id == firstOfId.size()) firstOfId.push_back(static_cast<uint32_t>(c));
      first[c] = firstOfId[id];
    }
  });
  std::vector<size_t> newBefore((corners + kPiece - 1) / kPiece + 1, 0);
  forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
    size_t added = 0;
    for (size_t c = begin; c < end; ++c) added += first[c] == c;
    newBefore[piece + 1] = added;
  });
  for (size_t p = 1; p < newBefore.size(); ++p) newBefore[p] += newBefore[p - 1];
  const size_t vertices = newBefore.back();
  if (vertices > BitsVertexMap::kMaxIndex + size_t{1}) throw ModelTooLarge("too many vertices in one mesh");
  budget.charge(vertices * charges::kVertex);
  mesh.vertices.resize(vertices);
  int64_t* const indices = mesh.faces.growCorners(corners);
  forEachPiece(corners, kPiece, [&](size_t piece, size_t begin, size_t end) {
    size_t next = newBefore[piece];
    for (size_t c = begin; c < end; ++c) {
      if (first[c] != c) continue;
      mesh.vertices[next] = pointOf(bitsOf(c));
      indices[c] = static_cast<int64_t>(next++);
    }
  });
  forEachPiece(corners, kPiece, [&](size_t, size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c)
      if (first[c] != c) indices[c] = indices[first[c]];
  });
  for (size_t end = 3; end <= corners; end += 3) mesh.faces.closeFaceAt(end);
}

}  // namespace

MeshPtr readBinaryStl(std::string_view bytes, MemoryBudget budget) {
  // The count is checked against the size before anything is reserved for it.
  if (!fitsBinaryStl(bytes)) throw FormatError("binary STL size does not match its facet count");
  const uint32_t facets = littleEndian32(bytes.data() + 80);
  budget.charge(charges::kMesh + uint64_t{facets} * (charges::kFace + 3 * charges::kFaceIndex));
  auto mesh = newMesh("");
  mesh->faces.reserve(facets, size_t{facets} * 3);
  // The shards pay for their extra passes from four threads on (on two they cost a third
  // more than one thread). Corner numbers must fit 32 bits there.
  if (threadsAvailable() >= 4 && facets >= kPiece && size_t{facets} * 3 <= UINT32_MAX) {
    readCornersInParallel(bytes.data() + kHeader, facets, *mesh, budget);
    return mesh;
  }
  // A closed mesh has about half as many vertices as facets.
  BitsVertexMap index;
  index.reserve(facets / 2 + 1);
  mesh->vertices.reserve(facets / 2 + 1);
  const char* p = bytes.data() + kHeader;
  const KeyedBitsHash hash;
  for (uint32_t f = 0; f < facets; ++f, p += kFacet) {
    if (f + kAhead < facets)
      for (int corner = 0; corner < 3; ++corner) index.prefetch(hash(cornerBits(p + kAhead * kFacet, corner)));
    int64_t face[3];
    for (int corner = 0; corner < 3; ++corner) {
      const FloatBits bits = cornerBits(p, corner);
      const auto next = static_cast<int64_t>(mesh->vertices.size());
      face[corner] = index.findOrInsert(bits, next);
      if (face[corner] == next) {
        budget.charge(charges::kVertex);
        mesh->vertices.push_back(pointOf(bits));
      }
    }
    mesh->faces.emplace_back(face, face + 3);
  }
  return mesh;
}

}  // namespace ruruziv
