/*
 * Counts how many lines cross a pixel and turns the counts into opacity. Threads drawing lines add
 * to tables of their own; counts() sums these, and paint() sets the opacity from the median count,
 * so both belong after the last line is drawn.
 */
#include "toolkit/Coverage.h"

#include <algorithm>
#include <cmath>

#include "view/LinePixels.h"

namespace ruruziv {

LineCoverage::LineCoverage(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      counts_(std::vector<uint32_t>(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0)) {}

void LineCoverage::line(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const LineSegment segment{x1, y1, x2, y2};
  lines(&segment, 1);
}

void LineCoverage::lines(const LineSegment* segments, size_t count) {
  if (width_ == 0 || height_ == 0) return;
  std::vector<uint32_t>& mine = counts_.local();
  for (size_t i = 0; i < count; ++i) {
    const LineSegment& s = segments[i];
    forEachLinePixel(s.x1, s.y1, s.x2, s.y2, width_, height_, width_, [&](size_t pixel) { ++mine[pixel]; });
  }
}

std::vector<uint32_t> LineCoverage::counts() const {
  std::vector<uint32_t> sum(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0);
  for (const std::vector<uint32_t>& table : counts_)
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += table[i];
  return sum;
}

bool LineCoverage::paint(Image& image, Color color) const {
  const std::vector<uint32_t> count = counts();
  std::vector<uint32_t> reached;
  for (uint32_t c : count)
    if (c > 0) reached.push_back(c);
  if (reached.empty()) return false;
  // With an even number this is the upper middle: of 1, 2, 3, 4 it is 3.
  auto middle = reached.begin() + static_cast<std::ptrdiff_t>(reached.size() / 2);
  std::nth_element(reached.begin(), middle, reached.end());
  // A median of 1 or 2 gives 0.9, and 8 gives 0.5 + 0.1 = 0.6.
  const double median = *middle, medianAlpha = std::min(0.9, 0.5 + 0.8 / median);
  const double clear = std::pow(1 - medianAlpha, 1 / median);  // (1 − a)^median = 1 − medianAlpha
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      // A count of 0 gives alpha 0, so untouched pixels are overwritten as transparent. setPixel
      // checks no bounds, so the image must be at least this size.
      const double alpha = 1 - std::pow(clear, count[static_cast<size_t>(y) * width_ + x]);
      image.setPixel(x, y, {color.r, color.g, color.b, static_cast<uint8_t>(std::lround(alpha * 255))});
    }
  return true;
}

}  // namespace ruruziv
