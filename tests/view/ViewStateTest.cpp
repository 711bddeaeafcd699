#include <gtest/gtest.h>

#include <cmath>

#include "model/Primitives.h"
#include "view/ViewState.h"

using namespace ruruziv;

namespace {

// A fitted view of a box with the given extent and centre; counts the repaints asked for.
struct Fitted {
  ViewState view;
  int repaints = 0;
  Fitted(double sx, double sy, double sz, double cy = 0) {
    auto b = box(sx, sy, sz);
    b->moveY(cy);
    view.fitView(*b);
    view.requestRepaint = [this] { ++repaints; };
  }
};

TEST(ViewState, TurningWrapsAtHalfCircle) {
  Fitted f(2, 2, 2);
  for (int i = 0; i < 12; ++i) f.view.turnLeft();
  EXPECT_EQ(f.view.u, 180);
  f.view.turnLeft();
  EXPECT_EQ(f.view.u, -165);
  EXPECT_EQ(f.repaints, 13);
  f.view.resetView();
  for (int i = 0; i < 12; ++i) f.view.turnRight();
  EXPECT_EQ(f.view.u, -180);
  f.view.turnRight();
  EXPECT_EQ(f.view.u, 165);
}

TEST(ViewState, TiltStopsAtTheLimitsAndStillRepaints) {
  Fitted f(2, 2, 2);
  for (int i = 0; i < 7; ++i) f.view.tiltUp();
  EXPECT_EQ(f.view.v, 90);
  EXPECT_EQ(f.repaints, 7);
  for (int i = 0; i < 14; ++i) f.view.tiltDown();
  EXPECT_EQ(f.view.v, -90);
  EXPECT_EQ(f.repaints, 21);
}

TEST(ViewState, PlacesTheEye) {
  struct Case {
    double sx, sy, sz, eyeY, step;
  };
  const Case cases[] = {
      {10, 4, 6, -15, 3},   // reach is the width
      {2, 12, 1, -12, 2.4}, // the eye would stand inside the box
      {3, 9, 1, -9, 1.8},   // exactly on the near face
      {2, 2, 4, -6, 1.2},   // reach is the height
      {4, 0, 0, -6, 1.2},   // flat: a line along x
      {0, 0, 0, 0, 0},      // a single point: the eye stands on it
  };
  for (const Case& c : cases) {
    Fitted f(c.sx, c.sy, c.sz);
    EXPECT_EQ(f.view.eye.y, c.eyeY) << c.sx << " " << c.sy << " " << c.sz;
    EXPECT_DOUBLE_EQ(f.view.zoomStep, c.step);
  }
}

TEST(ViewState, ZoomStopsAtTheCentreDepth) {
  Fitted f(10, 4, 6);
  for (int i = 0; i < 5; ++i) f.view.zoomIn();
  EXPECT_EQ(f.view.eye.y, 0);
  f.view.zoomIn();
  EXPECT_EQ(f.view.eye.y, 0);
  EXPECT_EQ(f.repaints, 6);
  for (int i = 0; i < 20; ++i) f.view.zoomOut();
  EXPECT_EQ(f.view.eye.y, -60);
  f.view.turnLeft();
  f.view.resetView();
  EXPECT_EQ(f.view.eye.y, -15);
  EXPECT_EQ(f.view.u, 0);
  EXPECT_EQ(f.view.zoomStep, 3);
}

TEST(ViewState, EmptyAndNanScenes) {
  ViewState view;
  view.fitView(*newGroup({}));
  EXPECT_EQ(view.eye.x, 0);
  EXPECT_EQ(view.eye.y, 0);
  EXPECT_EQ(view.zoomStep, 0);
  view.zoomIn();
  EXPECT_EQ(view.eye.y, 0);

  // No y coordinate is a number: the depth bounds stay infinite, the centre is NaN.
  auto mesh = newMesh("");
  mesh->vertices = {newPoint(1, std::nan(""), 1), newPoint(3, std::nan(""), 2)};
  view.fitView(*mesh);
  EXPECT_EQ(view.eye.x, 2);
  EXPECT_TRUE(std::isnan(view.eye.y));
  EXPECT_TRUE(std::isnan(view.zoomStep));
  view.zoomIn();
  EXPECT_TRUE(std::isnan(view.eye.y));
}

// Every key works before any model was fitted: the bounds are zero, not missing.
TEST(ViewState, NavigationBeforeTheFirstFit) {
  ViewState view;
  int repaints = 0;
  view.requestRepaint = [&] { ++repaints; };
  view.zoomIn();
  view.zoomOut();
  view.turnLeft();
  view.tiltDown();
  EXPECT_EQ(view.u, 15);
  EXPECT_EQ(view.v, -15);
  view.resetView();
  EXPECT_EQ(view.eye.y, 0);
  EXPECT_EQ(view.u, 0);
  EXPECT_EQ(repaints, 5);
}

TEST(ViewState, StartSceneView) {
  ViewState view;
  view.fitView(*defaultScene());
  EXPECT_EQ(view.eye.x, 0);
  EXPECT_EQ(view.eye.y, -15);
  EXPECT_EQ(view.eye.z, 2.5);
}

}  // namespace
