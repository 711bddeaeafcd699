// Lines counted rather than painted, for pictures in which dense meshes stay readable: how many
// lines reach each pixel decides how opaque it is.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <cstdint>
#include <vector>

#include "toolkit/Image.h"
#include "view/Canvas.h"

namespace ruruziv {

// A canvas that counts, for each pixel, the lines that reach it; areas and text leave no trace.
// The counts do not depend on the order of the lines, so lines may come from several threads:
// each counts into its own table (shared atomic counts made a 1M-facet thumbnail take 1.2 to
// 1.6 times as long), and the tables are added up at the end. Pictures of more than
// kThreadedPixels take lines from one thread, so that the tables stay within 4 MiB a thread.
class LineCoverage final : public Canvas {
 public:
  LineCoverage(int width, int height);

  int width() const override { return width_; }
  int height() const override { return height_; }
  void setTextColor(Color) override {}
  void setLineColor(Color) override {}
  void setAreaColor(Color) override {}
  void setFontSize(double) override {}
  double fontSize() const override { return 0; }
  void fill(int, int, int, int) override {}
  void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2) override;
  void lines(const LineSegment* segments, size_t count) override;
  static constexpr int64_t kThreadedPixels = 1 << 20;
  bool takesLinesFromThreads() const override { return int64_t{width_} * height_ <= kThreadedPixels; }
  void text(int, int, std::string_view) override {}

  // The lines that reached each pixel, row by row.
  std::vector<uint32_t> counts() const;

  // Paints the lines into `image` (of this size) in `color` over transparency. A pixel that c
  // lines reach takes the alpha 1 − (1 − a)^c, as c lines of alpha a drawn over each other
  // give, with a chosen so that the median m of the reached pixels takes min(0.9, 0.5 + 0.8/m):
  // a sparse wireframe (m of 1 or 2, every edge drawn for both its faces) keeps near-opaque
  // lines, and a dense mesh, which reaches every pixel of its outline many times, is half
  // opaque where it is typical and shows where its lines crowd (folds, outlines, fine
  // detail) rather than a solid blob. False when no line reached any pixel.
  bool paint(Image& image, Color color) const;

 private:
  int width_, height_;
  tbb::enumerable_thread_specific<std::vector<uint32_t>> counts_;
};

}  // namespace ruruziv
