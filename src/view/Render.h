// The picture: background, the turned scene as a perspective wireframe, the overlay text.
#pragma once

#include <string>
#include <vector>

#include "model/Shape.h"
#include "view/Canvas.h"
#include "view/ViewState.h"

namespace ruruziv {

constexpr Color kBackgroundColor{47, 79, 79, 255};
constexpr Color kLineColor{248, 248, 255, 255};
constexpr Color kTextColor{255, 245, 238, 255};

struct ProjectedVertex {
  double px;  // pixels right of the canvas centre
  double py;  // pixels above the canvas centre
  bool visible;
};

// Turns projected edges (origin at the canvas centre, y up) into canvas pixels.
class PlotLine {
 public:
  PlotLine(double centerX, double centerY, Canvas& canvas) : centerX_(centerX), centerY_(centerY), canvas_(canvas) {}
  void operator()(double x1, double y1, double x2, double y2);

  // Reused by every mesh of one picture, so that drawing allocates per picture only.
  std::vector<ProjectedVertex> scratch;

 private:
  double centerX_, centerY_;
  Canvas& canvas_;
};

// Paints one complete picture of `scene` as `view` sees it; sets view.projectionScale.
void renderView(Canvas& canvas, const ShapePtr& scene, ViewState& view);

std::string positionText(const Point& eye);

}  // namespace ruruziv
