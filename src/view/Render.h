// The picture: background, the turned scene as a perspective wireframe, the overlay text.
#pragma once

#include <optional>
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
  bool placed;     // the canvas pixel below is defined (no coordinate is NaN)
  int64_t x, y;    // the canvas pixel
};

// Turns projected points (origin at the canvas centre, y up) into canvas pixels, and hands
// the edges between them to the canvas in batches.
class PlotLine {
 public:
  PlotLine(double centerX, double centerY, Canvas& canvas) : centerX_(centerX), centerY_(centerY), canvas_(canvas) {}
  ~PlotLine() { flush(); }
  PlotLine(const PlotLine&) = delete;
  PlotLine& operator=(const PlotLine&) = delete;

  // The pixel of a projected point, computed once per vertex rather than once per edge.
  void place(ProjectedVertex& p) const;
  void edge(const ProjectedVertex& from, const ProjectedVertex& to) {
    if (!from.placed || !to.placed) return;
    batch_[batched_++] = {from.x, from.y, to.x, to.y};
    if (batched_ == kBatch) flush();
  }
  void flush();

  // Another PlotLine onto the same canvas, for a thread of its own; only when
  // takesEdgesFromThreads().
  PlotLine sameTarget() const { return PlotLine(centerX_, centerY_, canvas_); }
  bool takesEdgesFromThreads() const { return canvas_.takesLinesFromThreads(); }

  // Reused by every mesh of one picture, so that drawing allocates per picture only.
  std::vector<ProjectedVertex> scratch;

 private:
  static constexpr size_t kBatch = 1024;
  double centerX_, centerY_;
  Canvas& canvas_;
  LineSegment batch_[kBatch];
  size_t batched_ = 0;
};

// The view's turn for each vertex on its way to the projection: rotateZ by u, then rotateX by v,
// with the very arithmetic of Point's own rotations. `none` leaves the coordinates as they are.
struct VertexTurn {
  double cz = 1, sz = 0, cx = 1, sx = 0;
  bool none = true;
  static VertexTurn of(const ViewState& view);
};

// The two ways a picture turns the scene. Turning every vertex on its way to the projection
// gives the very coordinates that turning a deep copy gives, when no object is reached twice.
// A shared object is turned once for each path that reaches it in the copy, so a scene that
// shares takes the literal deep copy.
enum class DrawPath { TurnEachVertex, TurnDeepCopy };

// Decided once, where the scene changes: TurnDeepCopy when any object is reached twice.
DrawPath drawPathFor(const Shape& scene);

// How a picture looks beyond what the view sees: the viewer's, unless a caller asks otherwise.
struct PictureLook {
  Color background = kBackgroundColor;
  bool overlay = true;  // the eye's position and the turn, top left
};

// Paints one complete picture of `scene` as `view` sees it; sets view.projectionScale.
void renderView(Canvas& canvas, const ShapePtr& scene, ViewState& view, DrawPath path, const PictureLook& look = {});

std::string positionText(const Point& eye);

// ---- a framed picture of any model, for thumbnails

// A fixed view of the whole model, whatever its coordinates: each vertex is moved by −center,
// divided by `halfExtent` (so that the bounds fit in [−1, 1] on every axis), turned as `turn`
// says about that centre, and projected as `view` sees it (the eye in front of the unit box,
// the projection's scale), with the projection's origin at canvas point (centerX, centerY).
// A vertex with a coordinate that is not finite is left out, with its edges.
struct Framing {
  Point center;
  double halfExtent = 1;
  VertexTurn turn;
  ViewState view;
  double centerX = 0, centerY = 0;
};

// The framing of `scene` turned to u and v (degrees) in which the projections of its finite
// vertices fill `fill` of the width or the height of a width × height canvas, whichever they
// reach first, centred, and stay a pixel clear of every edge. nullopt without a finite vertex.
std::optional<Framing> frameScene(const Shape& scene, double u, double v, int width, int height, double fill);

// Hands every edge that the framing shows to the canvas; no background, no text.
void drawFramed(Canvas& canvas, const Shape& scene, const Framing& framing);

}  // namespace ruruziv
