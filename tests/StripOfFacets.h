// A binary STL of a strip of facets, none sharing all three corners: quick to read, and as
// long as a test needs its save to be.
#pragma once

#include <cstdint>
#include <string>

namespace ruruziv::test {

inline std::string binaryStripOfFacets(int facets) {
  std::string out(80, ' ');
  const auto put = [&](const auto& value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(static_cast<uint32_t>(facets));
  for (int f = 0; f < facets; ++f) {
    const float corners[12] = {0, 0, 1, float(f), 0, 0, 0, float(f + 1), 0, 0, 0, float(f + 2)};
    put(corners);
    put(uint16_t{0});
  }
  return out;
}

}  // namespace ruruziv::test
