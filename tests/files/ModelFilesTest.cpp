// Every real model file of the fixtures (and of the shared corpus, where it is present)
// against the counts or the message that its manifest expects, and the round trip of each
// model through the STL writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tbb/task_arena.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/read/ObjReader.h"
#include "files/ModelFile.h"
#include "files/read/StlReader.h"
#include "model/Primitives.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

const std::string kFixtures = FIXTURES_DIR;
const std::string kExtraModels = EXTRA_MODELS_DIR;

struct Expected {
  std::string file, textRules, withBinary;
};

// The rows of the folder's manifest table; none when the folder has no manifest.
std::vector<Expected> manifest(const std::string& folder) {
  std::ifstream in(folder + "/MANIFEST.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t start = text.find("## Expected"), stop = text.find("## Sources");
  if (start == std::string::npos || stop == std::string::npos || stop < start) return {};
  const std::string table = text.substr(start, stop - start);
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
  return asScene(readModelFile(path));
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

void expectEachFileReads(const std::string& folder) {
  for (const Expected& e : manifest(folder)) {
    const std::string path = folder + "/" + e.file;
    EXPECT_EQ(outcome([&] { return readByTextRules(path); }), e.textRules) << e.file;
    EXPECT_EQ(outcome([&] { return readAsTheViewerOpens(path); }), e.withBinary) << e.file << " (binary STL)";
  }
}

TEST(ModelFiles, ManifestIsRead) { EXPECT_EQ(manifest(kFixtures).size(), 33u); }

TEST(ModelFiles, EachFixtureReadsAsExpected) { expectEachFileReads(kFixtures); }

TEST(ModelFiles, EachFileOfTheSharedCorpusReadsAsExpected) {
  struct stat info {};
  if (::stat((kExtraModels + "/MANIFEST.md").c_str(), &info) != 0)
    GTEST_SKIP() << "no shared corpus at " << kExtraModels;
  ASSERT_FALSE(manifest(kExtraModels).empty()) << "the shared manifest has no Expected table";
  expectEachFileReads(kExtraModels);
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
  const auto after = readStlText(viewOf(scene->toStl() + "\n"));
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
  EXPECT_EQ(asScene(readStlText(viewOf(scene->toStl() + "\n")))->vertexCount(), 137);
  for (const Expected& e : manifest(kFixtures)) {
    if (e.withBinary.rfind("error", 0) == 0) continue;
    const GroupPtr model = readAsTheViewerOpens(kFixtures + "/" + e.file);
    // Polygons come back as triangles; the triangle models keep their faces one for one.
    bool triangles = true;
    for (auto& m : model->members)
      for (const auto f : std::static_pointer_cast<Mesh>(m)->faces) triangles = triangles && f.size() == 3;
    if (triangles) expectRoundTrip(model, e.file);
  }
}

// A real text with a stray control byte in a number after its first line and past the binary
// header's 84 bytes, whole and cut short: the number's own message, not the binary layout's.
TEST(ModelFiles, AStrayControlByteInARealTextIsTheTextsFault) {
  std::string text = test::readFile(kFixtures + "/prusaslicer_20mmbox-CR.stl");
  const size_t number = text.find("2.000000e+01", 100);
  ASSERT_NE(number, std::string::npos);
  text.replace(number, 12, "\x10");
  test::TempFolder folder;
  for (const size_t size : {text.size(), size_t{454}}) {
    const std::string path = folder.write("stray.stl", text.substr(0, size));
    EXPECT_EQ(outcome([&] { return readAsTheViewerOpens(path); }), "error \"invalid float: \\x10\"") << size;
  }
}

// A chosen reader holds whatever the name and the content say; bytes in memory, which have no
// name, go by their content.
TEST(ModelFiles, ChosenReadersAndBytesInMemory) {
  test::TempFolder folder;
  const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  const std::string stl =
      "solid t\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";
  // The faces a reading gives, "none" where it finds no reader.
  const auto faces = [](const auto& read) {
    try {
      return std::to_string(asScene(read())->faceCount());
    } catch (const NoReader&) {
      return std::string("none");
    }
  };
  const std::string objNamedStl = folder.write("triangle.stl", obj), stlNamedTxt = folder.write("notes.txt", stl);
  EXPECT_THROW(readModelFile(objNamedStl), FormatError);
  EXPECT_EQ(faces([&] { return readModelFile(objNamedStl, systemAvailableMemory, nullptr, ReaderChoice::Obj); }), "1");
  EXPECT_EQ(faces([&] { return readModelFile(stlNamedTxt); }), "none");
  EXPECT_EQ(faces([&] { return readModelFile(stlNamedTxt, systemAvailableMemory, nullptr, ReaderChoice::Stl); }), "1");
  EXPECT_EQ(faces([&] { return readModelFile(stlNamedTxt, systemAvailableMemory, nullptr, ReaderChoice::Obj); }), "0");

  for (const ReaderChoice choice : {ReaderChoice::ByName, ReaderChoice::ByNameOrContent}) {
    EXPECT_EQ(faces([&] { return readModelBytes(obj, choice); }), "1");
    EXPECT_EQ(faces([&] { return readModelBytes(stl, choice); }), "1");
    EXPECT_EQ(faces([&] { return readModelBytes("hello\n", choice); }), "none");
  }
  EXPECT_EQ(faces([&] { return readModelBytes(stl, ReaderChoice::Obj); }), "0");
  EXPECT_THROW(readModelBytes(obj, ReaderChoice::Stl), FormatError);
  const std::string binary(readWholeFile(kFixtures + "/numpy-stl_binary_Cube.stl"));
  EXPECT_EQ(faces([&] { return readModelBytes(binary, ReaderChoice::ByName); }), "12");
}

TEST(ModelFiles, MissingFileIsAFileError) {
  try {
    readModelFile("/nonexistent/x.stl");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "cannot open: /nonexistent/x.stl");
  }
}

}  // namespace

// A file the route reads twice (binary STL that the text chunks give way on, OBJ that the
// pieces give way on at a line longer than a piece) counts each byte once: the progress the
// status line shows never passes the whole, and ends at it.
TEST(ModelFiles, ProgressCountsEachByteOnce) {
  std::string binary(80, 'h');
  const uint32_t facets = 200000;
  binary.append(reinterpret_cast<const char*>(&facets), 4);
  for (uint32_t f = 0; f < facets; ++f) {
    char facet[50] = {};
    const float corner[9] = {float(f % 700), float(f / 700), 0, float(f % 700 + 1), float(f / 700), 0, float(f % 700), float(f / 700 + 1), 0};
    std::memcpy(facet + 12, corner, sizeof corner);
    binary.append(facet, 50);
  }
  std::string obj = "# " + std::string(600 << 10, 'c') + "\n";
  for (int i = 0; obj.size() < 5 * (size_t{1} << 20); ++i) obj += "v " + std::to_string(i) + " 1 2\nf 1 " + std::to_string(i + 1) + " -1\n";
  test::TempFolder folder;
  for (const auto& [name, bytes] : {std::pair{"model.stl", binary}, std::pair{"model.obj", obj}}) {
    const std::string path = folder.write(name, bytes);
    for (const int threads : {1, 4}) {
      Progress progress;
      std::atomic<uint64_t> most = 0;  // the OBJ pieces call in from every thread
      beforeReadingForTests = [&](uint64_t) {
        const uint64_t done = progress.done;
        for (uint64_t seen = most; seen < done && !most.compare_exchange_weak(seen, done);) {
        }
      };
      tbb::task_arena(threads).execute([&] { ASSERT_NO_THROW(readModelFile(path, [] { return 0; }, &progress)); });
      beforeReadingForTests = nullptr;
      EXPECT_LE(most.load(), bytes.size()) << name << " on " << threads << " threads";
      EXPECT_EQ(progress.done, bytes.size()) << name << " on " << threads << " threads";
      EXPECT_EQ(progress.total, bytes.size());
    }
  }
}

// The route tells the format of the reading that held and the file's names, in every form of
// every reading: the text in chunks or whole, binary STL batch by batch or whole (its header
// may begin as a solid line), OBJ in pieces or whole.
TEST(ModelFiles, FormatAndNamesInEveryForm) {
  test::TempFolder folder;
  const std::string facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
  const std::string binary = std::string(readWholeFile(kFixtures + "/numpy-stl_binary_Cube.stl"));
  const struct {
    std::string name, bytes;
    FileFormat format;
    std::vector<std::string> names;
  } rows[] = {
      {"two.stl", "solid one\n" + facet + "endsolid one\n\nsolid\t two  \n" + facet + "endsolid\nsolid\nendsolid\n",
       FileFormat::TextStl, {"one", "two", ""}},
      {"binary.stl", binary, FileFormat::BinaryStl, {}},
      {"header.stl", "solid x" + binary.substr(7), FileFormat::BinaryStl, {}},
      {"parts.obj", "o a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\ng b\no  c d \nf 1 3 2\n", FileFormat::Obj, {"a", "c d"}},
  };
  for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel}) {
    const ChosenStrategy chosen(strategy);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (strategy == Strategy::Parallel ? " in parallel" : " on one thread"));
      ModelSource source{row.format == FileFormat::Obj ? FileFormat::TextStl : FileFormat::Obj, {"stale"}};
      tbb::task_arena(4).execute([&] {
        ASSERT_NO_THROW(readModelFile(folder.write(row.name, row.bytes), systemAvailableMemory, nullptr, ReaderChoice::ByName, &source));
      });
      EXPECT_STREQ(formatName(source.format), formatName(row.format));
      EXPECT_EQ(source.names, row.names);
      source = {};
      ASSERT_NO_THROW(readModelBytes(row.bytes, ReaderChoice::ByNameOrContent, MemoryBudget(), &source));
      EXPECT_STREQ(formatName(source.format), formatName(row.format));
      EXPECT_EQ(source.names, row.names);
    }
  }
}
