// A picture drawn on several threads is pixel for pixel the one-thread picture.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <random>
#include <vector>

#include "files/ModelFile.h"
#include "model/Primitives.h"
#include "toolkit/Coverage.h"
#include "toolkit/Image.h"
#include "view/PixelCanvas.h"
#include "view/ReferenceFrame.h"
#include "view/Render.h"

using namespace ruruziv;

namespace {

// A wavy grid of 320 × 320 cells, a few long faces across it, polygons, a two-index face and
// faces with indices outside the mesh.
GroupPtr largeScene() {
  auto mesh = newMesh("grid");
  const int n = 320;
  std::mt19937 random(3);
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j)
      mesh->vertices.push_back(newPoint(i / 32.0 - 5, (random() % 1000) / 500.0, j / 32.0 - 5));
  auto at = [&](int i, int j) { return static_cast<int64_t>(i * (n + 1) + j); };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      mesh->faces.push_back({at(i, j), at(i + 1, j), at(i, j + 1)});
      mesh->faces.push_back({at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  for (int k = 0; k < 200; ++k) mesh->faces.push_back({at(0, k), at(n, n - k), at(k, n)});
  mesh->faces.push_back({at(1, 1), at(5, 9), at(40, 3), at(7, 80), at(2, 2)});
  mesh->faces.push_back({at(3, 3), at(300, 250)});
  mesh->faces.push_back({at(3, 3), -1, at(4, 4)});
  mesh->faces.push_back({at(3, 3), at(n, n) + 1, at(4, 4)});
  return newGroup({mesh});
}

std::vector<uint32_t> picture(const ShapePtr& scene, double u, double v, int threads) {
  Image image(854, 480);
  ViewState view;
  view.fitView(*scene);
  view.u = u;
  view.v = v;
  tbb::task_arena(threads).execute([&] { renderView(image, scene, view, DrawPath::TurnEachVertex); });
  std::vector<uint32_t> pixels;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) pixels.push_back(image.pixel(x, y));
  return pixels;
}

}  // namespace

TEST(ParallelFrame, EveryPixelAsOnOneThread) {
  const GroupPtr scene = largeScene();
  for (const auto& [u, v] : {std::pair{0.0, 0.0}, {30.0, -30.0}, {135.0, 80.0}}) {
    const auto one = picture(scene, u, v, 1);
    EXPECT_EQ(picture(scene, u, v, 8), one) << u << " " << v;
    EXPECT_EQ(picture(scene, u, v, 3), one) << u << " " << v;
    size_t lit = 0;
    for (uint32_t p : one) lit += p != one.front();
    EXPECT_GT(lit, one.size() / 20);  // the grid covers much of the picture
  }
}

// The framed picture's line counts, each thread counting into a table of its own, add up to
// the one-thread counts.
TEST(ParallelFrame, FramedCountsAsOnOneThread) {
  const GroupPtr scene = largeScene();
  const auto counts = [&](int threads) {
    LineCoverage coverage(300, 200);
    tbb::task_arena(threads).execute([&] { drawFramed(coverage, *scene, *frameScene(*scene, 30, -20, 300, 200, 0.9)); });
    return coverage.counts();
  };
  const auto one = counts(1);
  EXPECT_EQ(counts(8), one);
  EXPECT_EQ(counts(3), one);
  EXPECT_GT(std::count_if(one.begin(), one.end(), [](uint32_t c) { return c > 1; }), 300 * 200 / 4);
}

namespace {

// What the drawing must get right beside the common case, from an eye at (0, -15, 0): vertices at
// the eye's depth, just behind and just in front of its near limit, with pixels beyond 32 bits
// and beyond 2^62, not finite; faces with two or three corners on one pixel while another corner
// is hidden or on the same pixel; faces of every size, with corners that name no vertex, in a
// list that keeps 64-bit corners. Beside it, on a canvas of 37 × 23, triangles within a pixel
// that reach the column just past the right edge, on a middle row and on the last.
GroupPtr awkwardScene() {
  const double nan = std::nan(""), inf = HUGE_VAL;
  auto mesh = newMesh("awkward");
  const double points[][3] = {
      {0, 0, 0},       {1, 0, 0},          {0, 0, 1},          {-3, 5, 2},         // 0-3: ordinary
      {1, -15, 1},     {1, -14.999, 1},    {1, -14.9989, 1},   {-1, -14.9989, -1},  // 4-7: at and near the eye
      {1e9, 0, 0},     {-1e9, 0, 3e9},     {1e300, 0, -1e300}, {0, 0, -1e305},      // 8-11: far pixels
      {nan, 0, 0},     {inf, 0, 0},        {0, inf, 0},        {0, 0, -inf},        // 12-15: not finite
      {2, 0, 2},       {2.001, 0, 2.001},  {2.002, 0, 2},      {0, -20, 0},         // 16-19: one pixel; behind
      {-2, 1, -2},     {-2.001, 1, -2},    {40, 0, 40},        {-40, 0, -40},       // 20-23: one pixel; off the canvas
  };
  for (const auto& p : points) mesh->vertices.push_back(newPoint(p[0], p[1], p[2]));
  const std::vector<Face> faces = {
      {0, 1, 2}, {0, 1, 2, 3}, {1, 3},                      // ordinary
      {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {6, 7}, {7, 3, 2},   // the eye's depth and its near limit
      {8, 0, 1}, {8, 9}, {10, 2}, {10, 11, 0}, {9, 3},      // beyond 32 bits and 2^62
      {12, 0, 1}, {13, 0}, {14, 1, 2}, {15, 3}, {13, 15},   // not finite
      {16, 17, 18}, {16, 17, 19}, {16, 17}, {16, 16, 16},   // on one pixel, the rest shown or hidden
      {16, 17, 18, 19, 0}, {20, 21, 19}, {20, 21, 19, 19},  // polygons on one pixel
      {22, 23}, {22, 0, 23}, {23, 1},                       // across and off the canvas
      {0, 24, 1}, {0, -1, 1}, {0, 5000000000, 1}, {0}, {}, {1, 2, 3, 24},  // names no vertex
  };
  mesh->faces = faces;
  auto specks = newMesh("specks");
  const double speckPoints[][3] = {
      {11.7, 0, 0},    {12.4, 0, 0},    {11.7, 0, -0.6},  // pixels (36, 11), (37, 11), (36, 12)
      {11.7, 0, -7.2}, {12.4, 0, -7.2}, {12.4, 0, -7},    // pixels (36, 22), (37, 22) twice
  };
  for (const auto& p : speckPoints) specks->vertices.push_back(newPoint(p[0], p[1], p[2]));
  specks->faces = {{0, 1, 2}, {3, 4, 5}};
  return newGroup({mesh, specks});
}

GroupPtr fixtureScene(const std::string& name) {
  const auto meshes = readModelFile(std::string(FIXTURES_DIR) + "/" + name);
  auto scene = newGroup({});
  for (const MeshPtr& mesh : meshes) addMember(*scene, mesh);
  return scene;
}

std::vector<uint32_t> pixelsOf(Image& image) {
  std::vector<uint32_t> pixels;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) pixels.push_back(image.pixel(x, y));
  return pixels;
}

struct Frame {
  std::string name;
  GroupPtr scene;
  ViewState view;
};

// Each scene at a few views: fitted and turned, zoomed in until half of it is behind the eye;
// the awkward one from its own eye.
std::vector<Frame> frames() {
  std::vector<std::pair<std::string, GroupPtr>> fitted = {
      {"start scene", defaultScene()},
      {"grid", largeScene()},
      {"spider", fixtureScene("assimp_spider.obj")},
      {"cornell box", fixtureScene("tinyobjloader_cornell_box.obj")},
      {"printbed", fixtureScene("prusaslicer_voron_printbed-v2-250.stl")},
  };
  std::vector<Frame> all;
  for (const auto& [name, scene] : fitted) {
    ViewState view;
    view.fitView(*scene);
    for (const auto& [u, v] : {std::pair{0.0, 0.0}, {30.0, -30.0}, {135.0, 75.0}, {-165.0, 15.0}}) {
      view.u = u, view.v = v;
      all.push_back({name + " at " + std::to_string(u) + ", " + std::to_string(v), scene, view});
    }
    for (int i = 0; i < 5; ++i) view.zoomIn();
    all.push_back({name + " zoomed in", scene, view});
  }
  ViewState fromMinus15;
  fromMinus15.eye = Point(0, -15, 0);
  all.push_back({"awkward", awkwardScene(), fromMinus15});
  fromMinus15.u = 30, fromMinus15.v = -30;
  all.push_back({"awkward, turned", awkwardScene(), fromMinus15});
  return all;
}

}  // namespace

size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t count = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) count += a[i] != b[i];
  return count;
}

// The frame on 1, 2 and 6 threads is pixel for pixel the plain drawing of every edge: on a
// picture, and on a canvas that offers its pixels to the frame's own line writing.
TEST(ParallelFrame, EveryPixelAsThePlainDrawing) {
  PictureLook look;
  look.overlay = false;
  for (const Frame& frame : frames()) {
    for (const auto& [w, h] : {std::pair{854, 480}, {37, 23}}) {
      SCOPED_TRACE(frame.name + " on " + std::to_string(w) + " x " + std::to_string(h));
      Image reference(w, h);
      test::referencePicture(reference, *frame.scene, frame.view);
      test::PixelCanvas pixelReference(w, h);
      test::referencePicture(pixelReference, *frame.scene, frame.view);
      for (int threads : {1, 2, 6}) {
        Image image(w, h);
        test::PixelCanvas canvas(w, h);
        tbb::task_arena(threads).execute([&] {
          for (Canvas* c : {static_cast<Canvas*>(&image), static_cast<Canvas*>(&canvas)}) {
            ViewState view = frame.view;
            renderView(*c, frame.scene, view, drawPathFor(*frame.scene), look);
          }
        });
        EXPECT_EQ(differing(pixelsOf(image), pixelsOf(reference)), 0u) << threads << " threads, picture";
        EXPECT_EQ(differing(canvas.pixels, pixelReference.pixels), 0u) << threads << " threads, pixel canvas";
      }
    }
  }
}

// The same for the framed picture's line counts.
TEST(ParallelFrame, FramedCountsAsThePlainDrawing) {
  for (const Frame& frame : frames()) {
    SCOPED_TRACE(frame.name);
    const auto framing = frameScene(*frame.scene, frame.view.u, frame.view.v, 300, 200, 0.9);
    ASSERT_TRUE(framing);
    LineCoverage reference(300, 200);
    test::referenceFramed(reference, *frame.scene, *framing);
    for (int threads : {1, 2, 6}) {
      LineCoverage coverage(300, 200);
      tbb::task_arena(threads).execute([&] { drawFramed(coverage, *frame.scene, *framing); });
      EXPECT_EQ(coverage.counts(), reference.counts()) << threads << " threads";
    }
  }
}
