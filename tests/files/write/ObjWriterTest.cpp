// The OBJ writer: its text, and every fixture read back through the OBJ reader to the very
// vertices and faces it was written from.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "files/Errors.h"
#include "files/ModelFile.h"
#include "files/read/ObjReader.h"
#include "files/write/ObjWriter.h"

using namespace ruruziv;

namespace {

const std::string kFixtures = FIXTURES_DIR;

uint64_t bitsOf(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The same bits, or NaN for NaN (the text "nan" keeps no sign or payload).
bool sameNumber(double a, double b) { return std::isnan(a) ? std::isnan(b) : bitsOf(a) == bitsOf(b); }

TEST(ObjWriter, Text) {
  MeshPtr named = newMesh("part one");
  for (auto [x, y, z] : {std::array<double, 3>{0.1, -2, 1e300}, {1.0 / 3, -0.0, 5e-324}, {0, 0, 0}, {1, 1, 1}})
    named->vertices.push_back(newPoint(x, y, z));
  named->faces = {{0, 1, 2, 3}, {3, 2}, {0, 1, 2}};
  MeshPtr unnamed = newMesh("");
  for (int i = 0; i < 3; ++i) unnamed->vertices.push_back(newPoint(i, 0, 0));
  unnamed->faces = {{2, 1, 0}};
  EXPECT_EQ(objTextOf(*newGroup({named, unnamed}), "written here"),
            "# written here\n"
            "o part one\n"
            "v 0.1 -2.0 1e+300\n"
            "v 0.3333333333333333 -0.0 5e-324\n"
            "v 0.0 0.0 0.0\n"
            "v 1.0 1.0 1.0\n"
            "f 1 2 3 4\n"
            "f 4 3\n"
            "f 1 2 3\n"
            "v 0.0 0.0 0.0\n"
            "v 1.0 0.0 0.0\n"
            "v 2.0 0.0 0.0\n"
            "f 7 6 5\n");
  unnamed->faces = {{0, 1, 3}};
  EXPECT_THROW(objTextOf(*unnamed, ""), FormatError);
}

// Numbers whose shortest text is long or odd read back to the same double.
TEST(ObjWriter, HardNumbersReadBackToTheBit) {
  const double numbers[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(), -0.0, 0.1 + 0.2, 1e23, 9007199254740993.0,
                            123456789012345678.0, 1e-7, 1e17, 1e18, std::nextafter(1.0, 2.0), -2.2250738585072009e-308,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  MeshPtr mesh = newMesh("");
  for (double v : numbers) mesh->vertices.push_back(newPoint(v, -v, v / 3));
  const MeshPtr back = readObjText(objTextOf(*mesh, ""));
  ASSERT_EQ(back->vertices.size(), mesh->vertices.size());
  for (size_t i = 0; i < mesh->vertices.size(); ++i) {
    SCOPED_TRACE(numbers[i]);
    EXPECT_TRUE(sameNumber(back->vertices[i]->x, mesh->vertices[i]->x));
    EXPECT_TRUE(sameNumber(back->vertices[i]->y, mesh->vertices[i]->y));
    EXPECT_TRUE(sameNumber(back->vertices[i]->z, mesh->vertices[i]->z));
  }
}

// Every fixture that reads: the OBJ text reads back to its vertices to the bit, in order, and
// to its faces, with the meshes one after another.
TEST(ObjWriter, EveryFixtureReadsBackToTheBit) {
  DIR* d = opendir(kFixtures.c_str());
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  int compared = 0;
  for (const std::string& name : names) {
    std::vector<MeshPtr> meshes;
    try {
      meshes = readModelFile(kFixtures + "/" + name);
    } catch (const FormatError&) {
      continue;  // the fixtures of faults
    }
    SCOPED_TRACE(name);
    const GroupPtr scene = newGroup(std::vector<ShapePtr>(meshes.begin(), meshes.end()));
    const MeshPtr back = readObjText(objTextOf(*scene, "round trip"));
    size_t first = 0, face = 0;
    for (const MeshPtr& m : meshes) {
      ASSERT_LE(first + m->vertices.size(), back->vertices.size());
      for (size_t i = 0; i < m->vertices.size(); ++i) {
        const Point &p = *m->vertices[i], &q = *back->vertices[first + i];
        ASSERT_TRUE(sameNumber(p.x, q.x) && sameNumber(p.y, q.y) && sameNumber(p.z, q.z)) << "vertex " << first + i;
      }
      for (const FaceView f : m->faces) {
        ASSERT_LT(face, back->faces.size());
        Face shifted;
        for (int64_t c : f) shifted.push_back(c + static_cast<int64_t>(first));
        ASSERT_EQ(back->faces[face++], shifted);
      }
      first += m->vertices.size();
    }
    EXPECT_EQ(back->vertices.size(), first);
    EXPECT_EQ(back->faces.size(), face);
    ++compared;
  }
  EXPECT_EQ(compared, 30);
}

}  // namespace
