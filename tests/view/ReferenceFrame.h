// The frame drawn the plain way, to hold the real one to its pixels: every vertex read through
// its point, turned, projected and placed at its 64-bit pixel, and every edge of every face
// handed to the canvas on its own, in face order.
#pragma once

#include <cmath>
#include <vector>

#include "model/Shape.h"
#include "view/Canvas.h"
#include "view/Render.h"
#include "view/ViewState.h"

namespace ruruziv::test {

struct ReferencePlace {
  bool shown;  // in front of the eye, with a pixel (no NaN)
  int64_t x, y;
};

// The projection of a moved vertex, its pixel's fraction dropped toward zero and far values held
// at ±2^62.
inline ReferencePlace referencePlace(double x, double y, double z, const ViewState& view, double centerX, double centerY) {
  const double depth = y - view.eye.y;
  double px = 0, py = 0;
  if (depth != 0) {
    px = (x - view.eye.x) * (view.projectionScale / depth);
    py = (z - view.eye.z) * (view.projectionScale / depth);
  }
  const double sx = centerX + px, sy = centerY - py;
  if (!(y > view.eye.y + 0.001) || std::isnan(sx) || std::isnan(sy)) return {false, 0, 0};
  const auto pixel = [](double v) {
    const double far = 4611686018427387904.0;
    return static_cast<int64_t>(std::fmax(-far, std::fmin(far, v)));
  };
  return {true, pixel(sx), pixel(sy)};
}

// Every edge of every mesh of `scene`, each vertex moved by move(x, y, z) first.
template <class Move>
void referenceEdges(Canvas& canvas, const Shape& scene, const ViewState& view, double centerX, double centerY,
                    const Move& move) {
  for (const Mesh* mesh : meshesOf(scene)) {
    std::vector<ReferencePlace> places;
    for (const PointPtr& p : mesh->vertices) {
      double x = p->x, y = p->y, z = p->z;
      move(x, y, z);
      places.push_back(referencePlace(x, y, z, view, centerX, centerY));
    }
    for (const FaceView face : mesh->faces) {
      const size_t n = face.size();
      bool named = n >= 2;
      for (const int64_t i : face) named = named && i >= 0 && static_cast<size_t>(i) < places.size();
      if (!named) continue;
      for (size_t k = 0; k < (n == 2 ? 1 : n); ++k) {
        const ReferencePlace& a = places[face[k]];
        const ReferencePlace& b = places[face[(k + 1) % n]];
        if (a.shown && b.shown) canvas.line(a.x, a.y, b.x, b.y);
      }
    }
  }
}

// renderView's picture without its overlay.
inline void referencePicture(Canvas& canvas, const Shape& scene, ViewState view) {
  const int w = canvas.width(), h = canvas.height();
  view.projectionScale = h < w ? h : w;
  canvas.setAreaColor(kBackgroundColor);
  canvas.fill(0, 0, w, h);
  canvas.setLineColor(kLineColor);
  const VertexTurn turn = VertexTurn::of(view);
  referenceEdges(canvas, scene, view, w * 0.5, h * 0.5, [&](double& x, double& y, double& z) {
    turnInPlane(x, y, turn.cz, turn.sz);
    turnInPlane(y, z, turn.cx, turn.sx);
  });
}

// drawFramed's lines.
inline void referenceFramed(Canvas& canvas, const Shape& scene, const Framing& f) {
  referenceEdges(canvas, scene, f.view, f.centerX, f.centerY, [&](double& x, double& y, double& z) {
    x = (x - f.center.x) / f.halfExtent;
    y = (y - f.center.y) / f.halfExtent;
    z = (z - f.center.z) / f.halfExtent;
    turnInPlane(x, y, f.turn.cz, f.turn.sz);
    turnInPlane(y, z, f.turn.cx, f.turn.sx);
  });
}

}  // namespace ruruziv::test
