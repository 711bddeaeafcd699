// The view parameters and the navigation operations that change them.
#pragma once

#include <functional>

#include "model/Shape.h"

namespace ruruziv {

class ViewState {
 public:
  double u = 0;  // turn about z, degrees, a multiple of 15 in [-180, 180]
  double v = 0;  // tilt about x, degrees, a multiple of 15 in [-90, 90]
  double zoomStep = 0;
  Point eye;
  double projectionScale = 0;  // set by each picture: the smaller side of its canvas
  Point boundsMin, boundsMax, boundsSize, boundsCenter;  // the scene at the last fit (zero before)

  // Called at the end of every navigation operation; the application repaints.
  std::function<void()> requestRepaint;

  void fitView(const Shape& scene);
  void resetView();
  void zoomIn();
  void zoomOut();
  void turnLeft();
  void turnRight();
  void tiltUp();
  void tiltDown();

 private:
  void placeEye();
  void repaint() const {
    if (requestRepaint) requestRepaint();
  }
};

}  // namespace ruruziv
