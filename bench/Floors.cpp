// ruruziv-bench floors: each of our paths beside a floor on the same file and machine, a short
// program that does less than the viewer and as fast as the system lets it. The floors share
// nothing with the viewer's code but the opened model (for the picture check, the text the
// save writes and the triangles the make+write floor writes) and the view's arithmetic, copied
// here.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/Workflows.h"
#include "bench/Bench.h"
#include "files/ModelFile.h"
#include "files/write/Triangulate.h"
#include "toolkit/Image.h"
#include "view/Render.h"

namespace ruruziv::bench {
namespace {

// ---- a floor in a child of its own

using Checks = std::array<double, 4>;

// A floor's timed work, the numbers that show it was done, taken from its output after the
// last run (so that the compiler cannot drop the work), and what a run leaves behind, tidied
// away outside the time.
struct Floor {
  std::function<void()> run;
  std::function<Checks()> checks;
  std::function<void()> tidy = [] {};
};

// Runs in a child, as our own modes do in `measure`: its median leaves out the first run's
// one-time costs (the first text's fonts, the allocator's first memory) as theirs does.
constexpr int kRunsPerChild = 3;

struct ChildRun {
  bool ok = false;
  double ms = 0, minMs = 0, peakRssMib = 0;
  Checks checks{};
};

// Prepares the floor and runs it kRunsPerChild times in a child on `threads` (0: every core):
// the median and least of its times, its peak memory through the first run, its checks.
ChildRun inChild(int threads, const std::function<Floor()>& prepare) {
  constexpr size_t kNumbers = 3 + std::tuple_size_v<Checks>;
  const auto out = numbersFromChild(kNumbers, threads, [&] {
    std::vector<double> numbers(kNumbers);
    const Floor floor = prepare();
    std::array<double, kRunsPerChild> times{};
    for (int i = 0; i < kRunsPerChild; ++i) {
      const auto start = std::chrono::steady_clock::now();
      floor.run();
      times[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (i == 0) numbers[2] = peakRssKib() / 1024.0;
      if (i == kRunsPerChild - 1) {
        const Checks checks = floor.checks();
        std::copy(checks.begin(), checks.end(), numbers.begin() + 3);
      }
      floor.tidy();
    }
    std::sort(times.begin(), times.end());
    numbers[0] = times[kRunsPerChild / 2];
    numbers[1] = times[0];
    return numbers;
  });
  ChildRun r;
  r.ok = out.has_value();
  if (!r.ok) return r;
  r.ms = (*out)[0];
  r.minMs = (*out)[1];
  r.peakRssMib = (*out)[2];
  std::copy(out->begin() + 3, out->end(), r.checks.begin());
  return r;
}

// ---- the file

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) fail("cannot open " + path);
    size = static_cast<uint64_t>(info.st_size);
  }
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
  uint64_t size = 0;
};

// Bytes [begin, end) of the file, whole.
void readRange(int fd, char* into, uint64_t begin, uint64_t end) {
  while (begin < end) {
    const ssize_t n = pread(fd, into, end - begin, static_cast<off_t>(begin));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("pread");
    if (n == 0) throw std::runtime_error("the file ended early");
    into += n;
    begin += static_cast<uint64_t>(n);
  }
}

// Fresh memory, on huge pages where the system offers them, as the viewer's large buffers are.
class Mapped {
 public:
  explicit Mapped(size_t bytes) : bytes_(std::max<size_t>(bytes, 1)) {
    data_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data_ == MAP_FAILED) throw std::bad_alloc();
    madvise(data_, bytes_, MADV_HUGEPAGE);
  }
  ~Mapped() { munmap(data_, bytes_); }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  template <class T>
  T* as() const { return static_cast<T*>(data_); }

 private:
  void* data_;
  size_t bytes_;
};

// Each piece size here the fastest of three tried on 1M facets and 8 threads (256 KiB, 1 MiB
// and 4 MiB; 4,096, 16,384 and 65,536 facets).
constexpr uint64_t kReadPiece = uint64_t{1} << 20;

// ---- read: the whole file into one buffer, in pieces on every thread

Floor readFloor(const std::string& path) {
  auto bytes = std::make_shared<std::unique_ptr<Mapped>>();
  auto size = std::make_shared<uint64_t>(0);
  return {[path, bytes, size] {
            const OpenFile file(path);
            *bytes = std::make_unique<Mapped>(file.size);
            *size = file.size;
            char* into = (*bytes)->as<char>();
            tbb::parallel_for(uint64_t{0}, (file.size + kReadPiece - 1) / kReadPiece, [&](uint64_t k) {
              readRange(file.fd, into + k * kReadPiece, k * kReadPiece, std::min(file.size, (k + 1) * kReadPiece));
            });
          },
          [bytes, size]() -> Checks {
            const auto* b = (*bytes)->as<const unsigned char>();
            uint64_t sum = 0;
            for (uint64_t i = 0; i < *size; ++i) sum += b[i];
            return {static_cast<double>(*size), static_cast<double>(sum), 0, 0};
          },
          [bytes] { bytes->reset(); }};
}

// ---- binary STL: read and convert every facet's corners to doubles, none shared

constexpr size_t kFacetBytes = 50, kHeaderBytes = 84;
constexpr uint64_t kFacetPiece = 4096;

// The facet count of a binary STL file, or nullopt when its size says it is none.
std::optional<uint64_t> binaryFacets(const OpenFile& file) {
  if (file.size < kHeaderBytes) return std::nullopt;
  char header[kHeaderBytes];
  readRange(file.fd, header, 0, kHeaderBytes);
  uint32_t count;
  std::memcpy(&count, header + 80, 4);  // little-endian machines only
  if (file.size != kHeaderBytes + kFacetBytes * uint64_t{count}) return std::nullopt;
  return count;
}

// Nine numbers a facet, the corners of each facet (or of each triangle) in file order.
struct Corners {
  std::unique_ptr<Mapped> memory;
  double* xyz = nullptr;
  uint64_t count = 0;  // numbers
};

double sumOf(const double* v, uint64_t n) {
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += v[i];
  return sum;
}

void readAndConvert(const std::string& path, Corners& out) {
  const OpenFile file(path);
  const auto facets = binaryFacets(file);
  if (!facets) throw std::runtime_error("not binary STL: " + path);
  out.count = 9 * *facets;
  out.memory = std::make_unique<Mapped>(out.count * sizeof(double));
  out.xyz = out.memory->as<double>();
  tbb::parallel_for(uint64_t{0}, (*facets + kFacetPiece - 1) / kFacetPiece, [&](uint64_t k) {
    thread_local std::vector<char> buffer;
    const uint64_t first = k * kFacetPiece, end = std::min(*facets, first + kFacetPiece);
    buffer.resize((end - first) * kFacetBytes);
    readRange(file.fd, buffer.data(), kHeaderBytes + first * kFacetBytes, kHeaderBytes + end * kFacetBytes);
    for (uint64_t f = first; f < end; ++f) {
      float corners[9];
      std::memcpy(corners, buffer.data() + (f - first) * kFacetBytes + 12, sizeof corners);
      for (int i = 0; i < 9; ++i) out.xyz[9 * f + i] = corners[i];
    }
  });
}

Floor convertFloor(const std::string& path) {
  auto corners = std::make_shared<Corners>();
  return {[path, corners] { readAndConvert(path, *corners); },
          [corners]() -> Checks {
            return {static_cast<double>(corners->count), sumOf(corners->xyz, corners->count), 0, 0};
          },
          [corners] { *corners = Corners(); }};
}

// ---- text: every number parsed on every thread, from pieces of the file split at line ends

constexpr uint64_t kTextPiece = uint64_t{256} << 10;

// Calls parse(piece, first, end) on every thread with the lines that begin in each piece of
// kTextPiece bytes, whole, read from the file into a buffer of the thread's own.
template <class Parse>
void forEachLinePiece(const OpenFile& file, const Parse& parse) {
  tbb::parallel_for(uint64_t{0}, (file.size + kTextPiece - 1) / kTextPiece, [&](uint64_t k) {
    thread_local std::vector<char> buffer;
    const uint64_t begin = k * kTextPiece, end = std::min(file.size, begin + kTextPiece);
    const uint64_t from = begin == 0 ? 0 : begin - 1;  // a line begins at `begin` after a '\n'
    buffer.resize(end - from);
    readRange(file.fd, buffer.data(), from, end);
    const size_t last = end - 1 - from;  // the piece's last byte
    size_t start = 0;
    if (begin > 0) {
      const void* newline = std::memchr(buffer.data(), '\n', last);
      if (!newline) return;  // every byte continues a line begun before
      start = static_cast<const char*>(newline) - buffer.data() + 1;
    }
    // The last line that begins here ends at the first '\n' from the piece's last byte on.
    size_t stop = 0;
    for (size_t at = last;;) {
      const void* newline = std::memchr(buffer.data() + at, '\n', buffer.size() - at);
      if (newline) {
        stop = static_cast<const char*>(newline) - buffer.data() + 1;
        break;
      }
      const uint64_t readTo = from + buffer.size();
      if (readTo == file.size) {
        stop = buffer.size();
        break;
      }
      at = buffer.size();
      const uint64_t more = std::min<uint64_t>(file.size - readTo, 65536);
      buffer.resize(buffer.size() + more);
      readRange(file.fd, buffer.data() + at, readTo, readTo + more);
    }
    parse(k, buffer.data() + start, buffer.data() + stop);
  });
}

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  return p;
}

const char* nextLine(const char* p, const char* end) {
  const void* newline = std::memchr(p, '\n', end - p);
  return newline ? static_cast<const char*>(newline) + 1 : end;
}

// Whether the line at p begins with `word` and a blank.
bool startsWithWord(const char* p, const char* end, std::string_view word) {
  return static_cast<size_t>(end - p) > word.size() && std::memcmp(p, word.data(), word.size()) == 0 &&
         (p[word.size()] == ' ' || p[word.size()] == '\t');
}

template <class Number>
const char* parseNumber(const char* p, const char* end, std::vector<Number>& out) {
  Number v;
  const auto r = std::from_chars(p, end, v);
  if (r.ec != std::errc()) throw std::runtime_error("not a number: " + std::string(p, std::min<const char*>(end, p + 20)));
  out.push_back(v);
  return r.ptr;
}

// What the text floors parse, a flat array of each kind a piece.
struct Parsed {
  std::vector<std::vector<double>> numbers;  // STL text: the vertex lines'; OBJ: the v lines'
  std::vector<std::vector<int32_t>> indices;  // OBJ: the f lines'
  std::vector<uint64_t> faces;                // OBJ: the f lines, a piece
  Checks checks() const {
    double numberCount = 0, sum = 0, indexCount = 0, faceCount = 0;
    for (const auto& piece : numbers) numberCount += piece.size(), sum += sumOf(piece.data(), piece.size());
    for (const auto& piece : indices)
      for (int32_t i : piece) indexCount += 1, sum += i;
    for (uint64_t f : faces) faceCount += f;
    return {numberCount, sum, indexCount, faceCount};
  }
};

void parseStlText(const std::string& path, Parsed& out) {
  const OpenFile file(path);
  out.numbers.resize((file.size + kTextPiece - 1) / kTextPiece);
  forEachLinePiece(file, [&](uint64_t k, const char* p, const char* end) {
    auto& numbers = out.numbers[k];
    numbers.reserve(static_cast<size_t>(end - p) / 12);
    while (p < end) {
      p = skipBlanks(p, end);
      if (startsWithWord(p, end, "vertex")) {
        p += 6;
        for (int i = 0; i < 3; ++i) p = parseNumber(skipBlanks(p, end), end, numbers);
      }
      p = nextLine(p, end);
    }
  });
}

void parseObj(const std::string& path, Parsed& out) {
  const OpenFile file(path);
  const uint64_t pieces = (file.size + kTextPiece - 1) / kTextPiece;
  out.numbers.resize(pieces);
  out.indices.resize(pieces);
  out.faces.resize(pieces);
  forEachLinePiece(file, [&](uint64_t k, const char* p, const char* end) {
    auto& numbers = out.numbers[k];
    auto& indices = out.indices[k];
    numbers.reserve(static_cast<size_t>(end - p) / 12);
    indices.reserve(static_cast<size_t>(end - p) / 8);
    const auto lineEnds = [&](const char* q) { return q == end || *q == '\n' || *q == '#'; };
    while (p < end) {
      p = skipBlanks(p, end);
      if (startsWithWord(p, end, "v")) {
        for (p = skipBlanks(p + 1, end); !lineEnds(p); p = skipBlanks(p, end)) p = parseNumber(p, end, numbers);
      } else if (startsWithWord(p, end, "f")) {
        ++out.faces[k];
        for (p = skipBlanks(p + 1, end); !lineEnds(p); p = skipBlanks(p, end)) {
          p = parseNumber(p, end, indices);
          while (p < end && *p == '/') ++p;  // a texture or normal index follows, or none
        }
      }
      p = nextLine(p, end);
    }
  });
}

Floor parseFloor(const std::string& path, bool obj) {
  auto parsed = std::make_shared<Parsed>();
  return {[path, obj, parsed] { obj ? parseObj(path, *parsed) : parseStlText(path, *parsed); },
          [parsed] { return parsed->checks(); }, [parsed] { *parsed = Parsed(); }};
}

// ---- frame: the model's triangles from flat float arrays, projected and drawn on every thread

constexpr int kWidth = 854, kHeight = 480;
constexpr double kTurn = 30, kTilt = -30;  // as the frame mode turns the fitted view
constexpr uint32_t kBackground = 0xff2f4f4f, kLit = 0xfff8f8ff;  // ARGB, as the viewer paints

struct FlatMesh {
  std::vector<float> x, y, z;
  std::vector<uint32_t> corners;  // three a triangle
  double low[3] = {0, 0, 0}, high[3] = {0, 0, 0};  // the bounds of the model's own doubles
};

// The vertices of corners with the same coordinates, to the bit, shared (prepared untimed, so
// that the floor projects each vertex once, as the viewer does).
void shareCorners(const double* xyz, uint64_t count, FlatMesh& mesh, std::vector<double>& vertices) {
  const uint64_t corners = count / 3;
  size_t slots = 1;
  while (slots < 2 * corners) slots *= 2;
  std::vector<uint32_t> table(slots, 0);  // a vertex's number + 1
  mesh.corners.reserve(corners);
  for (uint64_t c = 0; c < corners; ++c) {
    uint64_t bits[3];
    std::memcpy(bits, xyz + 3 * c, sizeof bits);
    uint64_t h = (bits[0] * 0x9e3779b97f4a7c15ULL) ^ (bits[1] * 0xc2b2ae3d27d4eb4fULL) ^ (bits[2] * 0x165667b19e3779f9ULL);
    h ^= h >> 29;
    for (size_t s = h & (slots - 1);; s = (s + 1) & (slots - 1)) {
      if (table[s] == 0) {
        vertices.insert(vertices.end(), xyz + 3 * c, xyz + 3 * c + 3);
        table[s] = static_cast<uint32_t>(vertices.size() / 3);
      } else if (std::memcmp(&vertices[3 * (table[s] - 1)], xyz + 3 * c, 3 * sizeof(double)) != 0) {
        continue;
      }
      mesh.corners.push_back(table[s] - 1);
      break;
    }
  }
}

FlatMesh flatMeshOf(const std::string& path) {
  FlatMesh mesh;
  std::vector<double> vertices;
  if (endsWithIgnoringCase(path, ".obj")) {
    Parsed parsed;
    parseObj(path, parsed);
    for (const auto& piece : parsed.numbers) vertices.insert(vertices.end(), piece.begin(), piece.end());
    for (const auto& piece : parsed.indices)
      for (int32_t i : piece) mesh.corners.push_back(static_cast<uint32_t>(i - 1));
    const Checks counts = parsed.checks();
    if (counts[2] != 3 * counts[3] || vertices.size() % 3 != 0)
      throw std::runtime_error("the frame floor takes OBJ triangles of plain indices only");
    for (uint32_t c : mesh.corners)
      if (c >= vertices.size() / 3) throw std::runtime_error("the frame floor takes positive indices of vertices only");
  } else if (const OpenFile file(path); binaryFacets(file)) {
    Corners corners;
    readAndConvert(path, corners);
    shareCorners(corners.xyz, corners.count, mesh, vertices);
  } else {
    Parsed parsed;
    parseStlText(path, parsed);
    std::vector<double> xyz;
    for (const auto& piece : parsed.numbers) xyz.insert(xyz.end(), piece.begin(), piece.end());
    shareCorners(xyz.data(), xyz.size(), mesh, vertices);
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) mesh.low[axis] = kInfinity, mesh.high[axis] = -kInfinity;
  for (size_t i = 0; i < vertices.size(); ++i) {
    mesh.low[i % 3] = vertices[i] < mesh.low[i % 3] ? vertices[i] : mesh.low[i % 3];
    mesh.high[i % 3] = vertices[i] > mesh.high[i % 3] ? vertices[i] : mesh.high[i % 3];
  }
  if (vertices.empty()) std::fill(mesh.low, mesh.low + 3, 0.0), std::fill(mesh.high, mesh.high + 3, 0.0);
  for (size_t i = 0; i < vertices.size(); i += 3) {
    mesh.x.push_back(static_cast<float>(vertices[i]));
    mesh.y.push_back(static_cast<float>(vertices[i + 1]));
    mesh.z.push_back(static_cast<float>(vertices[i + 2]));
  }
  return mesh;
}

// The view of the first frame: fitted to the bounds, turned and tilted, with its projection.
struct FrameView {
  double eyeX, eyeY, eyeZ, scale, cz, sz, cx, sx;
};

FrameView frameView(const FlatMesh& mesh) {
  double size[3], center[3];
  for (int a = 0; a < 3; ++a) size[a] = mesh.high[a] - mesh.low[a], center[a] = (mesh.low[a] + mesh.high[a]) / 2.0;
  const double reach = (size[0] >= size[2] || std::isnan(size[2])) ? size[0] : size[2];
  double eyeY = center[1] - 1.5 * reach;
  if (eyeY >= mesh.low[1]) eyeY = center[1] - size[1];
  constexpr double kDegreesToRadians = 0.017453292519943295;
  return {center[0], eyeY, center[2], std::min(kWidth, kHeight),
          std::cos(kTurn * kDegreesToRadians), std::sin(kTurn * kDegreesToRadians),
          std::cos(kTilt * kDegreesToRadians), std::sin(kTilt * kDegreesToRadians)};
}

constexpr int32_t kUnseen = INT32_MIN;

// The pixel of a vertex, or kUnseen behind the eye or where a coordinate is NaN.
std::array<int32_t, 2> pixelOf(const FrameView& v, double x, double y, double z) {
  double a = x * v.cz - y * v.sz, b = x * v.sz + y * v.cz;  // turned about z
  const double depth = b * v.cx - z * v.sx, height = b * v.sx + z * v.cx;  // tilted about x
  if (!(depth > v.eyeY + 0.001)) return {kUnseen, kUnseen};
  const double f = v.scale / (depth - v.eyeY);
  const double px = kWidth * 0.5 + (a - v.eyeX) * f, py = kHeight * 0.5 - (height - v.eyeZ) * f;
  if (std::isnan(px) || std::isnan(py)) return {kUnseen, kUnseen};
  const auto held = [](double p) { return static_cast<int32_t>(std::clamp(p, -1e9, 1e9)); };
  return {held(px), held(py)};
}

struct FrameFloor {
  FlatMesh mesh;
  FrameView view{};
  std::vector<std::array<int32_t, 2>> pixels;
  std::unique_ptr<std::atomic<uint32_t>[]> image{new std::atomic<uint32_t>[kWidth * kHeight]};
  std::atomic<uint64_t> clipped{0};  // lines with an end outside, left out

  void run() {
    clipped = 0;
    for (int i = 0; i < kWidth * kHeight; ++i) image[i].store(kBackground, std::memory_order_relaxed);
    const size_t vertices = mesh.x.size();
    pixels.resize(vertices);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, vertices, 8192), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) pixels[i] = pixelOf(view, mesh.x[i], mesh.y[i], mesh.z[i]);
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, mesh.corners.size() / 3, 8192),
                      [&](const tbb::blocked_range<size_t>& r) {
                        uint64_t left = 0;
                        for (size_t t = r.begin(); t < r.end(); ++t) {
                          const uint32_t* c = &mesh.corners[3 * t];
                          left += line(pixels[c[0]], pixels[c[1]]) + line(pixels[c[1]], pixels[c[2]]) +
                                  line(pixels[c[2]], pixels[c[0]]);
                        }
                        clipped += left;
                      });
  }

  // Bresenham from one end to the other, both included; 1 when left out for an end outside.
  int line(std::array<int32_t, 2> from, std::array<int32_t, 2> to) {
    if (from[0] == kUnseen || to[0] == kUnseen) return 0;
    const auto inside = [](std::array<int32_t, 2> p) { return p[0] >= 0 && p[0] < kWidth && p[1] >= 0 && p[1] < kHeight; };
    if (!inside(from) || !inside(to)) return 1;
    int x = from[0], y = from[1];
    const int dx = std::abs(to[0] - x), dy = -std::abs(to[1] - y), sx = x < to[0] ? 1 : -1, sy = y < to[1] ? 1 : -1;
    for (int error = dx + dy;;) {
      image[y * kWidth + x].store(kLit, std::memory_order_relaxed);
      if (x == to[0] && y == to[1]) return 0;
      const int e2 = 2 * error;
      if (e2 >= dy) error += dy, x += sx;
      if (e2 <= dx) error += dx, y += sy;
    }
  }

  double lit() const {
    double n = 0;
    for (int i = 0; i < kWidth * kHeight; ++i) n += image[i].load(std::memory_order_relaxed) == kLit;
    return n;
  }
};

std::shared_ptr<FrameFloor> makeFrameFloor(const std::string& path) {
  auto floor = std::make_shared<FrameFloor>();
  floor->mesh = flatMeshOf(path);
  floor->view = frameView(floor->mesh);
  return floor;
}

Floor frameFloor(const std::string& path) {
  const auto floor = makeFrameFloor(path);
  return {[floor] { floor->run(); },
          [floor]() -> Checks {
            return {floor->lit(), static_cast<double>(floor->clipped.load()), static_cast<double>(floor->mesh.x.size()),
                    static_cast<double>(floor->mesh.corners.size() / 3)};
          }};
}

// Our picture of the frame mode, without its text, against the floor's, pixel by pixel.
Floor frameCheck(const std::string& path) {
  const auto floor = makeFrameFloor(path);
  auto state = std::make_shared<AppState>();
  replaceScene(*state, openScene(path)->members);
  state->view.fitView(*state->scene);
  state->view.u = kTurn;
  state->view.v = kTilt;
  return {[] {},
          [floor, state]() -> Checks {
            Image image(kWidth, kHeight);
            PictureLook look;
            look.overlay = false;
            renderView(image, state->scene, state->view, state->drawPath, look);
            floor->run();
            double ours = 0, differing = 0;
            for (int y = 0; y < kHeight; ++y)
              for (int x = 0; x < kWidth; ++x) {
                const bool lit = image.pixel(x, y) == kLit;
                ours += lit;
                differing += lit != (floor->image[y * kWidth + x].load() == kLit);
              }
            return {floor->lit(), ours, differing, 0};
          }};
}

// ---- write: the bytes our save writes, with its flushes; make+write: a text made and written

// The save's pieces, each handed to the disk once written.
constexpr size_t kWritePiece = size_t{4} << 20;

// `bytes` into a new file `out`, as the save flushes them: pieces of kWritePiece, each handed
// to the disk, then the file and its folder flushed.
void writeFlushed(const std::string& out, std::string_view bytes) {
  const int fd = ::open(out.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create " + out);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, std::min(kWritePiece, bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write " + out);
    sync_file_range(fd, static_cast<off_t>(done), n, SYNC_FILE_RANGE_WRITE);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || ::close(fd) != 0) fail("cannot flush " + out);
  const std::string folder = out.substr(0, out.rfind('/'));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || ::close(dir) != 0) fail("cannot flush " + folder);
}

double sizeOnDisk(const std::string& out) {
  struct stat info {};
  if (stat(out.c_str(), &info) != 0) fail("the floor's file is gone: " + out);
  return static_cast<double>(info.st_size);
}

Floor writeFloor(const std::string& path) {
  auto text = std::make_shared<StlText>(openScene(path)->toStl());
  *text += '\n';
  const std::string out = outputFile(".floor.stl");
  return {[text, out] { writeFlushed(out, viewOf(*text)); },
          [text, out]() -> Checks { return {sizeOnDisk(out), static_cast<double>(text->size()), 0, 0}; },
          [out] { unlink(out.c_str()); }};
}

// The model's vertices as flat doubles and its triangles as corner indices, taken from the
// opened model outside the time: what any writer of its text starts from.
struct FlatModel {
  std::vector<double> xyz;
  std::vector<uint32_t> corners;
};

FlatModel flatModelOf(const std::string& path) {
  FlatModel model;
  const GroupPtr scene = openScene(path);
  for (const ShapePtr& member : scene->members) {
    const auto* mesh = dynamic_cast<const Mesh*>(member.get());
    if (!mesh) throw std::runtime_error("the make+write floor takes meshes only");
    if (model.xyz.size() / 3 + mesh->vertices.size() > UINT32_MAX)
      throw std::runtime_error("the make+write floor takes at most 2^32 - 1 vertices");
    const auto first = static_cast<uint32_t>(model.xyz.size() / 3);
    for (const PointPtr& p : mesh->vertices) model.xyz.insert(model.xyz.end(), {p->x, p->y, p->z});
    forEachTriangle(*mesh, [&](int64_t a, int64_t b, int64_t c) {
      model.corners.insert(model.corners.end(), {first + static_cast<uint32_t>(a), first + static_cast<uint32_t>(b),
                                                 first + static_cast<uint32_t>(c)});
    });
  }
  return model;
}

// One solid of the model's triangles, made on every thread into one buffer: each vertex's line
// once (std::to_chars, shortest) into a slot of its own, the size of each piece of facets from
// its lines' lengths, then each piece copied into its place.
struct MadeText {
  const FlatModel* model = nullptr;
  std::unique_ptr<Mapped> memory;
  size_t size = 0;

  static constexpr size_t kSlot = 96;  // "\t\tvertex " and three numbers of at most 24 characters
  static constexpr std::string_view kHead = "solid floor\n", kTail = "endsolid floor\n";
  static constexpr std::string_view kStart = "facet normal 0 0 0\n\touter loop\n", kEnd = "\tendloop\nendfacet\n";

  void make() {
    const size_t vertices = model->xyz.size() / 3, facets = model->corners.size() / 3;
    const Mapped slots(vertices * kSlot);
    std::vector<uint8_t> length(vertices);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, vertices, kFacetPiece), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t v = r.begin(); v < r.end(); ++v) {
        char* const line = slots.as<char>() + v * kSlot;
        char* out = std::copy_n("\t\tvertex ", 9, line);
        for (int i = 0; i < 3; ++i) {
          out = std::to_chars(out, line + kSlot, model->xyz[3 * v + i]).ptr;
          *out++ = i < 2 ? ' ' : '\n';
        }
        length[v] = static_cast<uint8_t>(out - line);
      }
    });
    const uint32_t* corners = model->corners.data();
    const uint64_t pieces = (facets + kFacetPiece - 1) / kFacetPiece;
    std::vector<size_t> start(pieces + 1, 0);
    tbb::parallel_for(uint64_t{0}, pieces, [&](uint64_t k) {
      size_t bytes = 0;
      for (size_t c = 3 * k * kFacetPiece; c < 3 * std::min(facets, (k + 1) * kFacetPiece); ++c) bytes += length[corners[c]];
      start[k + 1] = bytes + (std::min(facets, (k + 1) * kFacetPiece) - k * kFacetPiece) * (kStart.size() + kEnd.size());
    });
    for (uint64_t k = 0; k < pieces; ++k) start[k + 1] += start[k];
    size = kHead.size() + start[pieces] + kTail.size();
    memory = std::make_unique<Mapped>(size);
    char* const text = memory->as<char>();
    std::copy(kHead.begin(), kHead.end(), text);
    tbb::parallel_for(uint64_t{0}, pieces, [&](uint64_t k) {
      char* out = text + kHead.size() + start[k];
      for (size_t f = k * kFacetPiece; f < std::min(facets, (k + 1) * kFacetPiece); ++f) {
        out = std::copy(kStart.begin(), kStart.end(), out);
        for (int i = 0; i < 3; ++i) {
          const uint32_t v = corners[3 * f + i];
          out = std::copy_n(slots.as<const char>() + v * kSlot, length[v], out);
        }
        out = std::copy(kEnd.begin(), kEnd.end(), out);
      }
    });
    std::copy(kTail.begin(), kTail.end(), text + size - kTail.size());
  }

  // The facets and vertex lines in the text, counted afresh from its bytes.
  std::array<double, 2> counted() const {
    const std::string_view text(memory->as<const char>(), size);
    double facetLines = 0, vertexLines = 0;
    for (size_t at = 0; (at = text.find("\n", at)) != std::string_view::npos; ++at) {
      const std::string_view next = text.substr(at + 1);
      facetLines += next.substr(0, 6) == "facet ";
      vertexLines += next.substr(0, 9) == "\t\tvertex ";
    }
    return {facetLines, vertexLines};
  }
};

Floor makeWriteFloor(const std::string& path) {
  auto model = std::make_shared<FlatModel>(flatModelOf(path));
  auto made = std::make_shared<MadeText>();
  made->model = model.get();
  const std::string out = outputFile(".floor.stl");
  return {[model, made, out] {
            made->make();
            writeFlushed(out, std::string_view(made->memory->as<const char>(), made->size));
          },
          [made, out]() -> Checks {
            const auto [facets, vertexLines] = made->counted();
            return {sizeOnDisk(out), static_cast<double>(made->size), facets, vertexLines};
          },
          [made, out] {
            unlink(out.c_str());
            made->memory.reset();
          }};
}

// ---- the runs, alternating, and their lines

struct Series {
  std::vector<double> ms;
  double leastMs = 0, peakRssMib = 0;
  Checks checks{};
  bool ok = true, checksVary = false;
  void add(bool good, double time, double least, double peak, const Checks& c = {}) {
    if (!good) ok = false;
    if (!good) return;
    if (ms.empty()) peakRssMib = peak, checks = c, leastMs = least;
    checksVary = checksVary || c != checks;
    leastMs = std::min(leastMs, least);
    ms.push_back(time);
  }
  double median() const {
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

void printSeries(const std::string& what, const std::string& path, const Series& s, int threads, const std::string& extra) {
  if (!s.ok || s.ms.empty()) {
    std::printf("%s %s failed\n", what.c_str(), path.c_str());
  } else {
    std::printf("%s %s median_ms=%.1f min_ms=%.1f reps=%zu peak_rss_mib=%.1f threads=%d%s\n", what.c_str(), path.c_str(),
                s.median(), s.leastMs, s.ms.size(), s.peakRssMib, threads, extra.c_str());
  }
  std::fflush(stdout);
}

std::string ratioTo(const Series& ours, const Series& floor) {
  char text[64] = "";
  if (ours.ok && floor.ok && !ours.ms.empty() && !floor.ms.empty())
    std::snprintf(text, sizeof text, " ratio=%.2f", ours.median() / floor.median());
  return text;
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string checked(bool good) { return good ? " check=ok" : " check=MISMATCH"; }

// One of our paths against its floors: `reps` rounds of ours, then each floor, each in a child
// of its own.
struct Path {
  std::string ours;
  std::vector<std::pair<std::string, std::function<Floor()>>> floors;
};

std::pair<Series, std::vector<Series>> alternate(const Path& path, int reps, int threads, const OursOnce& ours) {
  Series own;
  std::vector<Series> floors(path.floors.size());
  for (int round = 0; round < reps; ++round) {
    const Timing t = ours(path.ours, kRunsPerChild);
    own.add(t.ok, t.ms, t.minMs, t.peakRssMib);
    for (size_t f = 0; f < floors.size(); ++f) {
      const ChildRun r = inChild(threads, path.floors[f].second);
      floors[f].add(r.ok, r.ms, r.minMs, r.peakRssMib, r.checks);
    }
  }
  return {own, floors};
}

}  // namespace

int runFloors(const std::string& path, int reps, int threads, const OursOnce& ours) {
  const bool obj = endsWithIgnoringCase(path, ".obj");
  bool binary = false;
  try {
    binary = !obj && binaryFacets(OpenFile(path)).has_value();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruruziv-bench: %s\n", e.what());
    return 1;
  }
  // The model's counts, from our reader, for the floors' numbers to be checked against.
  const ChildRun model = inChild(threads, [&path] {
    return Floor{[] {}, [&path]() -> Checks {
                   const auto meshes = readModelFile(path);
                   double facets = 0, vertices = 0;
                   for (const auto& mesh : meshes) facets += mesh->faceCount(), vertices += mesh->vertexCount();
                   return {facets, vertices, 0, 0};
                 }};
  });
  if (!model.ok) return 1;
  const double facets = model.checks[0];
  bool good = true;

  Path open{"open", {{"read", [path] { return readFloor(path); }}}};
  const std::string openFloor = binary ? "read+convert" : "parse";
  if (binary)
    open.floors.emplace_back(openFloor, [path] { return convertFloor(path); });
  else
    open.floors.emplace_back(openFloor, [path, obj] { return parseFloor(path, obj); });
  const auto [openOurs, openFloors] = alternate(open, reps, threads, ours);
  printSeries("open", path, openOurs, threads, "");
  const Series& read = openFloors[0];
  printSeries("floor open[read]", path, read, threads,
              ratioTo(openOurs, read) + " bytes=" + number(read.checks[0]) + " byte_sum=" + number(read.checks[1]));
  const Series& parse = openFloors[1];
  const Checks& c = parse.checks;
  std::string extra = ratioTo(openOurs, parse) + " numbers=" + number(c[0]) + " sum=" + number(c[1]);
  const bool counted = obj ? c[2] == 3 * facets : c[0] == 9 * facets;  // triangles: ours has one face a facet
  if (obj) extra += " indices=" + number(c[2]) + " f_lines=" + number(c[3]);
  extra += " model_facets=" + number(facets) + checked(counted && !parse.checksVary);
  good = good && counted;
  printSeries("floor open[" + openFloor + "]", path, parse, threads, extra);

  const ChildRun picture = inChild(threads, [path] { return frameCheck(path); });
  const Path frame{"frame", {{"frame", [path] { return frameFloor(path); }}}};
  const auto [frameOurs, frameFloors] = alternate(frame, reps, threads, ours);
  printSeries("frame", path, frameOurs, threads, "");
  const Checks& f = frameFloors[0].checks;
  const bool same = picture.ok && picture.checks[2] == 0 && f[1] == 0 && f[3] == facets;
  good = good && same;
  printSeries("floor frame", path, frameFloors[0], threads,
              ratioTo(frameOurs, frameFloors[0]) + " lit=" + number(f[0]) + " clipped=" + number(f[1]) +
                  " vertices=" + number(f[2]) + " triangles=" + number(f[3]) + " ours_lit=" + number(picture.checks[1]) +
                  " differing_pixels=" + (picture.ok ? number(picture.checks[2]) : "unknown") +
                  checked(same && !frameFloors[0].checksVary));

  const Path save{"save",
                  {{"write", [path] { return writeFloor(path); }}, {"make+write", [path] { return makeWriteFloor(path); }}}};
  const auto [saveOurs, saveFloors] = alternate(save, reps, threads, ours);
  printSeries("save", path, saveOurs, threads, "");
  const Checks& w = saveFloors[0].checks;
  const bool whole = w[0] == w[1];
  good = good && whole;
  printSeries("floor write", path, saveFloors[0], threads,
              ratioTo(saveOurs, saveFloors[0]) + " bytes=" + number(w[0]) + checked(whole && !saveFloors[0].checksVary));
  const Checks& m = saveFloors[1].checks;
  const bool made = m[0] == m[1] && m[2] == facets && m[3] == 3 * facets;
  good = good && made;
  printSeries("floor make+write", path, saveFloors[1], threads,
              ratioTo(saveOurs, saveFloors[1]) + " bytes=" + number(m[0]) + " ours_bytes=" + number(w[1]) +
                  " facets=" + number(m[2]) + " vertex_lines=" + number(m[3]) + " model_facets=" + number(facets) +
                  checked(made && !saveFloors[1].checksVary));
  return good && openOurs.ok && frameOurs.ok && saveOurs.ok ? 0 : 1;
}

}  // namespace ruruziv::bench
