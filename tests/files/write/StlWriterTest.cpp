#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>

#include <unistd.h>

#include "TempFolder.h"
#include "files/Errors.h"
#include "files/io/FileSave.h"
#include "files/write/StlInParts.h"
#include "files/read/StlReader.h"
#include "files/write/Triangulate.h"
#include "model/Shape.h"

#include "MeshOf.h"

using namespace ruruziv;

namespace {

TEST(StlWriter, WritesAMeshByteForByte) {
  auto mesh = meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  EXPECT_EQ(mesh->toStl(),
            "solid \nfacet normal 0 0 0\n\touter loop\n\t\tvertex 0.0 0.0 0.0\n\t\tvertex 1.0 0.0 0.0\n"
            "\t\tvertex 0.0 1.0 0.0\n\tendloop\nendfacet\nendsolid ");
  EXPECT_EQ(newPoint(1e17, -0.0, 1e-8)->toStl(), "vertex 1e+17 -0.0 1e-8");
  EXPECT_EQ(newMesh("n")->toStl(), "solid n\nendsolid n");
}

TEST(StlWriter, GroupsJoinMembersWithOneLineFeed) {
  auto a = newMesh("a"), b = newMesh("b");
  auto group = newGroup({a, newGroup({}), newGroup({b})});
  EXPECT_EQ(group->toStl(), "solid a\nendsolid a\n\nsolid b\nendsolid b");
  EXPECT_EQ(newGroup({})->toStl(), "");
}

TEST(StlWriter, PolygonsBecomeCoveringTriangles) {
  // A concave L-shaped hexagon: a fan from its first corner would cross the notch.
  auto mesh = meshOf({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}, {{0, 1, 2, 3, 4, 5}});
  const auto back = readStlText(viewOf(mesh->toStl() + "\n"));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->faces.size(), 4u);
  double area = 0;
  for (const Face& f : back[0]->faces) {
    ASSERT_EQ(f.size(), 3u);
    const Point &p = *back[0]->vertices[f[0]], &q = *back[0]->vertices[f[1]], &r = *back[0]->vertices[f[2]];
    const double signedArea = ((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x)) / 2;
    EXPECT_GT(signedArea, 0);  // winding kept
    area += signedArea;
  }
  EXPECT_EQ(area, 3);
}

TEST(StlWriter, DegenerateAndShortFaces) {
  auto collinear = meshOf({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {{0, 1, 2, 3}, {0, 1}, {2}, {}});
  const auto back = readStlText(viewOf(collinear->toStl() + "\n"));
  EXPECT_EQ(back[0]->faces.size(), 2u);  // a fan of two; the short faces are left out
}

TEST(StlWriter, FaceIndexOutOfRangeFailsTheWholeText) {
  for (Face face : {Face{0, 1, 3}, Face{-1, 0, 1}, Face{0, 1, 2, 7}}) {
    auto mesh = meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {face});
    auto group = newGroup({newMesh("fine"), mesh});
    try {
      group->toStl();
      ADD_FAILURE();
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "face index out of range");
    }
  }
}

}  // namespace

// A large mesh is written in pieces on several threads: the text is the one-thread text, and
// reads back as the mesh's own triangles, facet by facet, across every piece boundary.
TEST(StlWriter, LargeMeshesWriteTheSameTextOnAnyThreads) {
  std::mt19937 random(5);
  auto mesh = newMesh("big");
  for (int i = 0; i < 40000; ++i)
    mesh->vertices.push_back(newPoint(i % 200 * 0.5, (random() % 100000) / 7.0, i / 200 - 0.1 * (i % 3)));
  for (int f = 0; f < 50000; ++f) {
    const auto at = [&] { return static_cast<int64_t>(random() % 40000); };
    if (f % 97 == 0) mesh->faces.push_back({at(), at(), at(), at()});
    else if (f % 101 == 0) mesh->faces.push_back({at(), at()});
    else mesh->faces.push_back({at(), at(), at()});
  }
  const auto scene = newGroup({mesh, newMesh("empty"), mesh});
  StlText one, eight;
  tbb::task_arena(1).execute([&] { one = scene->toStl(); });
  tbb::task_arena(8).execute([&] { eight = scene->toStl(); });
  ASSERT_EQ(eight, one);

  const auto back = readStlText(viewOf(one));
  ASSERT_EQ(back.size(), 3u);
  std::vector<Triangle> triangles;
  forEachTriangle(*mesh, [&](int64_t a, int64_t b, int64_t c) { triangles.push_back({a, b, c}); });
  ASSERT_EQ(back[0]->faces.size(), triangles.size());
  for (size_t f = 0; f < triangles.size(); ++f)
    for (int k = 0; k < 3; ++k) {
      const Point& written = *back[0]->vertices[back[0]->faces[f][k]];
      const Point& original = *mesh->vertices[triangles[f][k]];
      ASSERT_TRUE(written.x == original.x && written.y == original.y && written.z == original.z) << "facet " << f;
    }
}

// A scene saved as its text is made, a part at a time: the file holds toStl()'s text and the
// tail, on one thread as on eight, with meshes, points and empty groups around a mesh whose
// facets take several parts. A face index outside its mesh fails before the file is touched.
TEST(StlWriter, ASceneSavedInPartsIsItsText) {
  std::mt19937 random(11);
  auto mesh = newMesh("big");
  for (int i = 0; i < 60000; ++i) mesh->vertices.push_back(newPoint(i * 0.25, (random() % 100000) / 7.0, -i / 3.0));
  for (int f = 0; f < 150000; ++f) {
    const auto at = [&] { return static_cast<int64_t>(random() % 60000); };
    mesh->faces.push_back(f % 89 == 0 ? Face{at(), at(), at(), at(), at()} : Face{at(), at(), at()});
  }
  const auto scene = newGroup({newPoint(1, 2.5, -3), mesh, newGroup({}), newGroup({newMesh("b"), mesh}), newMesh("")});
  StlText expected = scene->toStl();
  expected += '\n';
  ASSERT_GT(expected.size(), size_t{40} << 20);
  test::TempFolder folder;
  const std::string path = folder.path() + "/scene.stl";
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    unlink(path.c_str());
    tbb::task_arena(threads).execute([&] { saveFile(path, *stlInParts(*scene, "\n")); });
    EXPECT_TRUE(test::readFile(path) == std::string_view(viewOf(expected)));
  }
  EXPECT_EQ(stlInParts(*newGroup({}))->size(), 0u);

  folder.write("scene.stl", "old");
  auto broken = meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}});
  try {
    saveFile(path, *stlInParts(*newGroup({mesh, broken}), "\n"));
    ADD_FAILURE() << "saved";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "face index out of range");
  }
  EXPECT_EQ(test::readFile(path), "old");
}

namespace {

// A text's long fills run in pieces on several threads; every character is filled all the same.
TEST(StlText, LongFillsReachEveryCharacter) {
  tbb::task_arena(4).execute([] {
    for (const size_t size : {size_t{100}, (size_t{9} << 20) + 5}) {
      StlText text(size, 'x');
      text.resize(2 * size + 1, 'y');
      ASSERT_EQ(text.size(), 2 * size + 1);
      EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(size), 'x'), static_cast<ptrdiff_t>(size));
      EXPECT_EQ(std::count(text.begin() + static_cast<ptrdiff_t>(size), text.end(), 'y'), static_cast<ptrdiff_t>(size + 1));
    }
  });
}

}  // namespace
