// A picture drawn on several threads is pixel for pixel the one-thread picture.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>
#include <vector>

#include "toolkit/Coverage.h"
#include "toolkit/Image.h"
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
