#include "files/StlBinary.h"

#include <cstring>
#include <stdexcept>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/StlReader.h"

namespace ruruziv {

namespace {

constexpr size_t kHeader = 84, kFacet = 50;

uint32_t littleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Open-addressing map from the bits of three floats to a vertex index, 16 bytes a slot.
class BitsIndex {
 public:
  explicit BitsIndex(size_t expected) {
    size_t size = 1024;
    while (size * 7 < expected * 10) size *= 2;
    slots_.resize(size);
  }
  // The index stored for `key`, or `candidate` after storing it.
  uint32_t findOrInsert(const uint32_t key[3], uint32_t candidate) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s = {{key[0], key[1], key[2]}, candidate};
        ++used_;
        return candidate;
      }
      if (s.key[0] == key[0] && s.key[1] == key[1] && s.key[2] == key[2]) return s.index;
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    uint32_t key[3] = {0, 0, 0};
    uint32_t index = kEmpty;
  };
  size_t slotOf(const uint32_t key[3]) const {
    uint64_t h = (key[0] * 0x9E3779B97F4A7C15ull) ^ (key[1] * 0xC2B2AE3D27D4EB4Full) ^ (key[2] * 0x165667B19E3779F9ull);
    h ^= h >> 29;
    return h & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      size_t i = slotOf(s.key);
      while (slots_[i].index != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace

bool fitsBinaryStl(std::string_view bytes) {
  if (bytes.size() < kHeader) return false;
  const uint64_t needed = kHeader + kFacet * uint64_t{littleEndian32(bytes.data() + 80)};
  return bytes.size() >= needed && bytes.size() - needed < kFacet;
}

MeshPtr readBinaryStl(std::string_view bytes) {
  // The count is checked against the size before anything is reserved for it.
  if (!fitsBinaryStl(bytes)) throw FormatError("binary STL size does not match its facet count");
  const uint32_t facets = littleEndian32(bytes.data() + 80);
  auto mesh = newMesh("");
  mesh->faces.reserve(facets, size_t{facets} * 3);
  BitsIndex index(facets / 2 + 1);  // a closed mesh has about half as many vertices as facets
  mesh->vertices.reserve(facets / 2 + 1);
  const char* p = bytes.data() + kHeader;
  for (uint32_t f = 0; f < facets; ++f, p += kFacet) {
    int64_t face[3];
    for (int corner = 0; corner < 3; ++corner) {
      uint32_t bits[3];
      float xyz[3];
      for (int axis = 0; axis < 3; ++axis) {
        bits[axis] = littleEndian32(p + 12 + 12 * corner + 4 * axis);
        std::memcpy(&xyz[axis], &bits[axis], 4);
      }
      if (mesh->vertices.size() >= 0xFFFFFFFF) throw std::length_error("too many vertices");
      const auto next = static_cast<uint32_t>(mesh->vertices.size());
      face[corner] = index.findOrInsert(bits, next);
      if (face[corner] == next) mesh->vertices.push_back(newPoint(xyz[0], xyz[1], xyz[2]));
    }
    mesh->faces.emplace_back(face, face + 3);
  }
  return mesh;
}

std::vector<MeshPtr> readStlFile(const std::string& path) { return readStlBytes(readWholeFile(path)); }

std::vector<MeshPtr> readStlBytes(std::string_view bytes) {
  if (!fitsBinaryStl(bytes)) return readStlText(bytes);
  try {
    auto meshes = readStlText(bytes);
    if (!meshes.empty()) return meshes;
  } catch (const FormatError&) {
    // A binary file read as text; its layout decides.
  }
  return {readBinaryStl(bytes)};
}

}  // namespace ruruziv
