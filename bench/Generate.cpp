// The benchmark inputs, made at run time: a closed wavy torus in the common exporter layout.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Bench.h"

namespace ruruziv::bench {
namespace {

std::string fixed7(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 7);
  return std::string(buf, r.ptr);
}

std::string scientific6(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 6);
  return std::string(buf, r.ptr);
}

}  // namespace

void generateTorus(long facets, const std::string& folder) {
  // u × v quads of two triangles; v the largest divisor of facets / 2 up to its square root.
  const long quads = std::max(9L, facets / 2);
  long v = std::max(3L, std::lround(std::sqrt(quads / 2.0)));
  while (v > 3 && quads % v != 0) --v;
  const long u = std::max(3L, quads / v);
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<std::array<double, 3>> points;
  std::vector<std::string> texts;
  for (long i = 0; i < u; ++i)
    for (long j = 0; j < v; ++j) {
      const double theta = kTwoPi * i / u, phi = kTwoPi * j / v;
      const double r = 3 + 0.3 * std::sin(5 * theta), ring = 10 + r * std::cos(phi);
      points.push_back({ring * std::cos(theta), ring * std::sin(theta), r * std::sin(phi)});
      const auto& p = points.back();
      texts.push_back(fixed7(p[0]) + " " + fixed7(p[1]) + " " + fixed7(p[2]));
    }
  auto at = [&](long i, long j) { return ((i % u + u) % u) * v + (j % v + v) % v; };
  std::vector<std::array<long, 3>> triangles;
  for (long i = 0; i < u; ++i)
    for (long j = 0; j < v; ++j) {
      triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }

  const std::string base = folder + "/torus-" + std::to_string(triangles.size());
  std::ofstream stl(base + ".stl", std::ios::binary), obj(base + ".obj", std::ios::binary);
  if (!stl || !obj) throw std::runtime_error("cannot write into " + folder);
  stl << "solid torus\n";
  for (const auto& t : triangles) {
    const auto &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
    double n[3] = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                   (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                   (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    stl << "facet normal " << scientific6(n[0] / length) << ' ' << scientific6(n[1] / length) << ' '
        << scientific6(n[2] / length) << "\n  outer loop\n";
    for (long k : t) stl << "    vertex " << texts[k] << '\n';
    stl << "  endloop\nendfacet\n";
  }
  stl << "endsolid torus\n";
  // The same mesh as binary STL: the header, the count, then 50 bytes a facet.
  std::ofstream binary(base + "-binary.stl", std::ios::binary);
  std::string header(80, ' ');
  header.replace(0, 12, "binary torus");
  binary << header;
  const auto count = static_cast<uint32_t>(triangles.size());
  binary.write(reinterpret_cast<const char*>(&count), 4);  // little-endian machines only
  for (const auto& t : triangles) {
    float record[12] = {0, 0, 0};
    for (int corner = 0; corner < 3; ++corner)
      for (int axis = 0; axis < 3; ++axis) record[3 + 3 * corner + axis] = static_cast<float>(points[t[corner]][axis]);
    binary.write(reinterpret_cast<const char*>(record), 48);
    binary.write("\0\0", 2);
  }
  for (const auto& text : texts) obj << "v " << text << '\n';
  for (const auto& t : triangles) obj << "f " << t[0] + 1 << ' ' << t[1] + 1 << ' ' << t[2] + 1 << '\n';
}

}  // namespace ruruziv::bench
