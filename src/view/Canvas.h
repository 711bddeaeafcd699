// What the view draws on: the screen's canvas, an off-screen image's, or a test's recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ruruziv {

struct LineSegment {
  int64_t x1, y1, x2, y2;
};

// A canvas's pixels, for drawing that writes its opaque lines into them itself: `stride`
// pixels from one row to the next, the line colour as the pixels keep it.
struct PixelRows {
  uint32_t* pixels = nullptr;
  int width = 0, height = 0;
  int64_t stride = 0;
  uint32_t lineColor = 0;
};

struct Color {
  uint8_t r, g, b, a;
  bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void setTextColor(Color c) = 0;
  virtual void setLineColor(Color c) = 0;
  virtual void setAreaColor(Color c) = 0;
  virtual void setFontSize(double size) = 0;
  virtual double fontSize() const = 0;
  // Fills the rectangle with the area colour.
  virtual void fill(int x, int y, int w, int h) = 0;
  // A 1-pixel line in the line colour from pixel (x1, y1) to pixel (x2, y2), both included;
  // the ends may lie far outside the canvas.
  virtual void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2) = 0;
  // Many lines at once, in order; the same as line() for each.
  virtual void lines(const LineSegment* segments, size_t count) {
    for (size_t i = 0; i < count; ++i) line(segments[i].x1, segments[i].y1, segments[i].x2, segments[i].y2);
  }
  // Whether lines() may be called from several threads at once, each with its own segments,
  // and give the very picture it gives called in any order.
  virtual bool takesLinesFromThreads() const { return false; }
  // The pixels that lines() paints, when its lines are opaque and every pixel they reach takes
  // the line colour: a caller may then write the lines' pixels (forEachLinePixel's) itself,
  // from several threads at once, in place of calling lines(), until the canvas is next
  // changed otherwise. False when the canvas keeps no such pixels.
  virtual bool opaqueLinePixels(PixelRows&) { return false; }
  // Text in the text colour and font with its top-left corner at (x, y).
  virtual void text(int x, int y, std::string_view text) = 0;
};

}  // namespace ruruziv
