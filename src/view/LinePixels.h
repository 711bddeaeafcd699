// The pixels of a 1-pixel line, for every canvas that rasterizes lines itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "view/Canvas.h"

namespace ruruziv {

// Clips the segment to [0, w) × [0, h) (Liang–Barsky); false when nothing is left.
inline bool clipLine(double& x1, double& y1, double& x2, double& y2, int w, int h) {
  double t0 = 0, t1 = 1;
  const double dx = x2 - x1, dy = y2 - y1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x1, (w - 1) - x1, y1, (h - 1) - y1};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return false;
      if (t > t0) t0 = t;
    } else {
      if (t < t0) return false;
      if (t < t1) t1 = t;
    }
  }
  const double ax = x1 + t0 * dx, ay = y1 + t0 * dy;
  x2 = x1 + t1 * dx;
  y2 = y1 + t1 * dy;
  x1 = ax;
  y1 = ay;
  return true;
}

inline bool insideCanvas(int64_t x, int64_t y, int w, int h) {
  return static_cast<uint64_t>(x) < static_cast<uint64_t>(w) && static_cast<uint64_t>(y) < static_cast<uint64_t>(h);
}

// Calls plot(i) with i = y · stride + x for every pixel (x, y) of the line from (x1, y1) to
// (x2, y2), both ends included, that lies in [0, w) × [0, h), each once, from the first end on.
template <class Plot>
inline void forEachLinePixel(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int w, int h, int64_t stride, Plot plot) {
  if (!insideCanvas(x1, y1, w, h) || !insideCanvas(x2, y2, w, h)) {
    double ax = static_cast<double>(x1), ay = static_cast<double>(y1);
    double bx = static_cast<double>(x2), by = static_cast<double>(y2);
    if (!clipLine(ax, ay, bx, by, w, h)) return;
    // Held inside: far ends leave the clipped points a little off in floating point.
    const auto column = [&](double v) { return std::clamp<int64_t>(std::llround(v), 0, w - 1); };
    const auto row = [&](double v) { return std::clamp<int64_t>(std::llround(v), 0, h - 1); };
    x1 = column(ax), y1 = row(ay), x2 = column(bx), y2 = row(by);
  }
  // Bresenham, both ends included; both ends now lie inside, and so does every step.
  const int64_t dx = std::llabs(x2 - x1), dy = -std::llabs(y2 - y1);
  const int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  const int64_t rowStep = sy * stride;
  size_t pixel = static_cast<size_t>(y1 * stride + x1);
  int64_t error = dx + dy;
  for (int64_t steps = std::max(dx, -dy);; --steps) {
    plot(pixel);
    if (steps == 0) return;
    const int64_t e2 = 2 * error;
    if (e2 >= dy) {
      error += dy;
      pixel += sx;
    }
    if (e2 <= dx) {
      error += dx;
      pixel += rowStep;
    }
  }
}

// An opaque pixel write that other threads may make to the same pixel at the same time, with the
// same colour. A pixel that has the colour already is only read: a store would take its cache
// line from the other cores that read or write it. Relaxed atomics are plain moves on the
// common machines.
inline void putOpaque(uint32_t& pixel, uint32_t color) {
  if (__atomic_load_n(&pixel, __ATOMIC_RELAXED) != color) __atomic_store_n(&pixel, color, __ATOMIC_RELAXED);
}

[[gnu::noinline]] inline void putLongOpaqueLine(const PixelRows& rows, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  forEachLinePixel(x1, y1, x2, y2, rows.width, rows.height, rows.stride, [&](size_t i) { putOpaque(rows.pixels[i], rows.lineColor); });
}

// An opaque line into `rows` in their line colour, as forEachLinePixel reaches it.
inline void putOpaqueLine(const PixelRows& rows, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const int w = rows.width, h = rows.height;
  if (insideCanvas(x1, y1, w, h) && insideCanvas(x2, y2, w, h) && x2 - x1 + 1 <= 2 && x1 - x2 + 1 <= 2 &&
      y2 - y1 + 1 <= 2 && y1 - y2 + 1 <= 2) {
    // Ends at most one pixel apart, as most edges of a large model are: both ends are the line.
    putOpaque(rows.pixels[y1 * rows.stride + x1], rows.lineColor);
    putOpaque(rows.pixels[y2 * rows.stride + x2], rows.lineColor);
    return;
  }
  putLongOpaqueLine(rows, x1, y1, x2, y2);
}

}  // namespace ruruziv
