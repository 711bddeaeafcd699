// Every real model file of the shared folder against the counts or the message that its
// manifest expects, and the round trip of each model through the STL writer.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/ObjReader.h"
#include "files/StlBinary.h"
#include "files/StlReader.h"
#include "model/Primitives.h"

using namespace ruruziv;

namespace {

const std::string kModels = MODELS_DIR;

struct Expected {
  std::string file, textRules, withBinary;
};

std::vector<Expected> manifest() {
  std::ifstream in(kModels + "/MANIFEST.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const std::string table = text.substr(text.find("## Expected"), text.find("## Sources") - text.find("## Expected"));
  std::vector<Expected> rows;
  const std::regex row(R"(\| `([^`]+)` \| ([^|]+?) \| ([^|]+?) \|)");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return rows;
}

bool isObj(const std::string& file) { return file.size() > 4 && file.substr(file.size() - 4) == ".obj"; }

template <class Read>
std::string outcome(Read read) {
  try {
    const GroupPtr scene = read();
    return std::to_string(scene->vertexCount()) + "/" + std::to_string(scene->faceCount());
  } catch (const FormatError& e) {
    return std::string("error \"") + e.what() + "\"";
  }
}

GroupPtr asScene(std::vector<MeshPtr> meshes) {
  return newGroup(std::vector<ShapePtr>(meshes.begin(), meshes.end()));
}

GroupPtr readByTextRules(const std::string& path) {
  if (isObj(path)) return asScene({readObj(path)});
  return asScene(readStlText(readWholeFile(path)));
}

GroupPtr readAsTheViewerOpens(const std::string& path) {
  if (isObj(path)) return asScene({readObj(path)});
  return asScene(readStlFile(path));
}

std::vector<const Point*> pointsOf(const Shape& shape) {
  std::vector<const Point*> points;
  if (auto g = dynamic_cast<const Group*>(&shape))
    for (auto& m : g->members) {
      auto inner = pointsOf(*m);
      points.insert(points.end(), inner.begin(), inner.end());
    }
  if (auto m = dynamic_cast<const Mesh*>(&shape))
    for (auto& p : m->vertices) points.push_back(p.get());
  return points;
}

TEST(ModelFiles, ManifestIsRead) { EXPECT_EQ(manifest().size(), 33u); }

TEST(ModelFiles, EachFileReadsAsExpected) {
  for (const Expected& e : manifest()) {
    const std::string path = kModels + "/" + e.file;
    EXPECT_EQ(outcome([&] { return readByTextRules(path); }), e.textRules) << e.file;
    EXPECT_EQ(outcome([&] { return readAsTheViewerOpens(path); }), e.withBinary) << e.file << " (binary STL)";
  }
}

// Written as STL text and read back: the same meshes and faces, every face corner at the
// same coordinates bit for bit, and one vertex for each distinct position the faces use.
void expectRoundTrip(const GroupPtr& scene, const std::string& what) {
  std::vector<MeshPtr> before;
  for (const ShapePtr& m : scene->members) {
    if (auto mesh = std::dynamic_pointer_cast<Mesh>(m)) before.push_back(mesh);
    if (auto group = std::dynamic_pointer_cast<Group>(m))
      for (const ShapePtr& inner : group->members) before.push_back(std::static_pointer_cast<Mesh>(inner));
  }
  const auto after = readStlText(scene->toStl() + "\n");
  ASSERT_EQ(after.size(), before.size()) << what;
  for (size_t k = 0; k < before.size(); ++k) {
    const Mesh &source = *before[k], &back = *after[k];
    ASSERT_EQ(back.faces.size(), source.faces.size()) << what;
    std::set<std::array<double, 3>> positions;
    for (size_t f = 0; f < source.faces.size(); ++f)
      for (size_t c = 0; c < 3; ++c) {
        const Point &p = *source.vertices[source.faces[f][c]], &q = *back.vertices[back.faces[f][c]];
        ASSERT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z) << what;
        positions.insert({p.x, p.y, p.z});
      }
    EXPECT_EQ(back.vertices.size(), positions.size()) << what;
  }
}

TEST(ModelFiles, RoundTripThroughTheWriter) {
  const GroupPtr scene = defaultScene();
  expectRoundTrip(scene, "default scene");
  EXPECT_EQ(asScene(readStlText(scene->toStl() + "\n"))->vertexCount(), 137);
  for (const Expected& e : manifest()) {
    if (e.withBinary.rfind("error", 0) == 0) continue;
    const GroupPtr model = readAsTheViewerOpens(kModels + "/" + e.file);
    // Polygons come back as triangles; the triangle models keep their faces one for one.
    bool triangles = true;
    for (auto& m : model->members)
      for (const auto f : std::static_pointer_cast<Mesh>(m)->faces) triangles = triangles && f.size() == 3;
    if (triangles) expectRoundTrip(model, e.file);
  }
}

TEST(ModelFiles, MissingFileIsAFileError) {
  try {
    readStlFile("/nonexistent/x.stl");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "cannot open: /nonexistent/x.stl");
  }
}

}  // namespace
