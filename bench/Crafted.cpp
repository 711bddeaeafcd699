// Vertex lines crafted against a plain, unkeyed hash of their text: the one the STL text reader
// used before its hash was keyed. Every line's text after "vertex" is " 1 2 3 @" and two 8-byte
// blocks of an ignored fifth field, the second chosen so that it cancels the first in that
// hash. Read with that hash, the file put every vertex on one probe chain.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/Bench.h"

namespace ruruziv::bench {

namespace {

constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;

uint64_t mixBlock(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMultiplier;
  return h ^ (h >> 32);
}

// The old hash over whole 8-byte blocks, tail step and all.
uint64_t plainHash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = mixBlock(h, w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

bool fitsInAField(uint64_t w) {
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<unsigned char>(w >> (8 * i));
    if (b == 0 || b == ' ' || (b >= '\t' && b <= '\r')) return false;
  }
  return true;
}

uint64_t printableBlock(std::mt19937_64& random) {
  uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= uint64_t{static_cast<unsigned char>('!' + random() % 94)} << (8 * i);
  return w;
}

std::string blocks(uint64_t a, uint64_t b) {
  std::string s(16, '\0');
  std::memcpy(s.data(), &a, 8);
  std::memcpy(s.data() + 8, &b, 8);
  return s;
}

void writeSolid(const std::string& path, const std::vector<std::string>& fields) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << "solid crafted\n";
  for (size_t i = 0; i + 3 <= fields.size(); i += 3) {
    out << "facet normal 0 0 1\nouter loop\n";
    for (size_t k = i; k < i + 3; ++k) out << "vertex 1 2 3 @" << fields[k] << "\n";
    out << "endloop\nendfacet\n";
  }
  out << "endsolid crafted\n";
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

CraftedFiles generateCrafted(long lines, const std::string& folder) {
  std::mt19937_64 random(7);
  const std::string prefix = " 1 2 3 @";  // the first block of every key
  uint64_t start;
  std::memcpy(&start, prefix.data(), 8);
  const uint64_t afterPrefix = mixBlock(0x9E3779B97F4A7C15ull ^ (prefix.size() + 16), start);
  const uint64_t target = 0x5A5A5A5A5A5A5A5Aull;  // what every key's blocks come to before the last mix
  std::vector<std::string> crafted, ordinary;
  uint64_t firstHash = 0;
  while (static_cast<long>(crafted.size()) < lines) {
    const uint64_t a = printableBlock(random);
    const uint64_t b = mixBlock(afterPrefix, a) ^ target;  // cancels a: mixBlock(.., b) is the same for all
    if (!fitsInAField(b)) continue;
    const std::string field = blocks(a, b);
    const uint64_t h = plainHash(prefix + field);
    if (crafted.empty()) firstHash = h;
    if (h != firstHash) throw std::logic_error("crafted keys do not collide");
    crafted.push_back(field);
    ordinary.push_back(blocks(printableBlock(random), printableBlock(random)));
  }
  const std::string tag = std::to_string(lines);
  CraftedFiles files{folder + "/crafted-" + tag + ".stl", folder + "/ordinary-" + tag + ".stl"};
  writeSolid(files.crafted, crafted);
  writeSolid(files.ordinary, ordinary);
  return files;
}

}  // namespace ruruziv::bench
