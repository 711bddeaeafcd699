#include "view/ViewState.h"

#include <cmath>

namespace ruruziv {

void ViewState::placeEye() {
  // The reach is the larger of the width and the height as the eye sees the box.
  const double reach = (boundsSize.x >= boundsSize.z || std::isnan(boundsSize.z)) ? boundsSize.x : boundsSize.z;
  eye.y = boundsCenter.y - 1.5 * reach;
  // At or inside the near face: half a depth in front of it instead.
  if (eye.y >= boundsMin.y) eye.y = boundsCenter.y - boundsSize.y;
}

void ViewState::fitView(const Shape& scene) {
  const PointPtr low = scene.minCorner(), high = scene.maxCorner();
  boundsMin = low ? *low : Point();
  boundsMax = high ? *high : Point();
  boundsSize = boundsMax - boundsMin;
  boundsCenter = (boundsMin + boundsMax) / 2.0;
  eye.x = boundsCenter.x;
  eye.z = boundsCenter.z;
  placeEye();
  v = 0;
  u = 0;
  zoomStep = std::fabs(eye.y - boundsCenter.y) / 5;
}

void ViewState::resetView() {
  v = 0;
  u = 0;
  placeEye();
  repaint();
}

void ViewState::zoomIn() {
  // The step that reaches or passes the centre depth is still taken; no further one.
  if (eye.y < boundsCenter.y) eye.y = eye.y + zoomStep;
  repaint();
}

void ViewState::zoomOut() {
  eye.y = eye.y - zoomStep;
  repaint();
}

void ViewState::turnLeft() {
  double t = u + 15;
  if (t > 180) t = t - 360;
  u = t;
  repaint();
}

void ViewState::turnRight() {
  double t = u - 15;
  if (t < -180) t = t + 360;
  u = t;
  repaint();
}

void ViewState::tiltUp() {
  if (v < 90) v = v + 15;
  repaint();
}

void ViewState::tiltDown() {
  if (v > -90) v = v - 15;
  repaint();
}

}  // namespace ruruziv
