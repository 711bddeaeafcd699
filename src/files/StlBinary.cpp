#include "files/StlBinary.h"

#include <cstring>
#include <string>

#include "files/Errors.h"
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

MeshPtr readBinaryStl(std::string_view bytes, MemoryBudget budget) {
  // The count is checked against the size before anything is reserved for it.
  if (!fitsBinaryStl(bytes)) throw FormatError("binary STL size does not match its facet count");
  const uint32_t facets = littleEndian32(bytes.data() + 80);
  budget.charge(charges::kMesh + uint64_t{facets} * (charges::kFace + 3 * charges::kFaceIndex));
  auto mesh = newMesh("");
  mesh->faces.reserve(facets, size_t{facets} * 3);
  // A closed mesh has about half as many vertices as facets.
  BitsVertexMap index;
  index.reserve(facets / 2 + 1);
  mesh->vertices.reserve(facets / 2 + 1);
  const char* p = bytes.data() + kHeader;
  for (uint32_t f = 0; f < facets; ++f, p += kFacet) {
    int64_t face[3];
    for (int corner = 0; corner < 3; ++corner) {
      FloatBits bits;
      float xyz[3];
      for (int axis = 0; axis < 3; ++axis) {
        bits[axis] = littleEndian32(p + 12 + 12 * corner + 4 * axis);
        std::memcpy(&xyz[axis], &bits[axis], 4);
      }
      const auto next = static_cast<int64_t>(mesh->vertices.size());
      face[corner] = index.findOrInsert(bits, next);
      if (face[corner] == next) {
        budget.charge(charges::kVertex);
        mesh->vertices.push_back(newPoint(xyz[0], xyz[1], xyz[2]));
      }
    }
    mesh->faces.emplace_back(face, face + 3);
  }
  return mesh;
}

}  // namespace ruruziv
