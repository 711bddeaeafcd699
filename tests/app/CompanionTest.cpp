// The command-line companion, run as the program it is, against what the viewer's own
// workflows show and write for the same files.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>

#include "app/Companion.h"
#include "files/ModelFile.h"
#include "files/StlBinary.h"
#include "files/StlBinaryWriter.h"
#include "files/StlReader.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

const std::string kCli = CLI_PATH;
const std::string kFixtures = FIXTURES_DIR;

// A window that answers its dialogs from a list and keeps what it was told.
class QuietWindow : public WorkflowWindow {
 public:
  std::deque<std::string> paths;
  std::string message, status, title;
  int width = 320, height = 200;
  std::string runOpenDialog() override { return next(); }
  std::string runSaveDialog() override { return next(); }
  std::string runExportDialog() override { return next(); }
  void showMessage(const std::string& text) override { message = text; }
  void setStatus(const std::string& text) override { status = text; }
  std::string statusText() const override { return status; }
  void setTitle(const std::string& text) override { title = text; }
  void requestRepaint() override {}
  int drawingWidth() const override { return width; }
  int drawingHeight() const override { return height; }
  void setBusy(bool) override {}

 private:
  std::string next() {
    std::string p = paths.front();
    paths.pop_front();
    return p;
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

using test::readFile;

class Companion : public ::testing::Test {
 protected:

  Outcome cli(const std::string& arguments) {
    const std::string out = dir + "/.out", err = dir + "/.err";
    const int raw = std::system((kCli + " " + arguments + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  }
  bool exists(const std::string& name) const { return access((dir + "/" + name).c_str(), F_OK) == 0; }

  test::TempFolder folder;
  const std::string dir = folder.path();
};

std::vector<std::string> fixtureModels() {
  std::vector<std::string> names;
  DIR* d = opendir(kFixtures.c_str());
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (endsWithIgnoringCase(n, ".stl") || endsWithIgnoringCase(n, ".obj")) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// info's first line is the viewer's status after Open, or the viewer's message and exit 1;
// convert writes the bytes of the viewer's Save.
TEST_F(Companion, InfoAndConvertAgreeWithTheViewerOnEveryFixture) {
  const auto names = fixtureModels();
  ASSERT_EQ(names.size(), 33u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string model = kFixtures + "/" + name;
    QuietWindow window;
    AppState state;
    window.paths = {model, dir + "/saved.stl"};
    openModel(window, state);
    const Outcome info = cli("info '" + model + "'");
    if (!window.message.empty()) {
      EXPECT_EQ(info.status, 1);
      EXPECT_EQ(info.err, window.message + "\n");
      EXPECT_EQ(info.out, "");
      continue;
    }
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), window.status);
    saveModel(window, state);
    ASSERT_EQ(cli("convert '" + model + "' " + dir + "/converted.stl").status, 0);
    EXPECT_EQ(readFile(dir + "/converted.stl"), readFile(dir + "/saved.stl"));

    // Binary STL: the very triangles of the text, each corner as a float.
    ASSERT_EQ(cli("convert '" + model + "' " + dir + "/binary.stl --binary").status, 0);
    const std::string bytes = readFile(dir + "/binary.stl");
    ASSERT_TRUE(fitsBinaryStl(bytes));
    EXPECT_EQ(bytes.substr(0, 13), "binary STL wr");
    const MeshPtr binary = readBinaryStl(bytes);
    std::vector<std::array<float, 3>> fromText, fromBinary;
    for (const MeshPtr& m : readStlText(readFile(dir + "/saved.stl")))
      for (const FaceView f : m->faces)
        for (int64_t i : f) fromText.push_back({float(m->vertices[i]->x), float(m->vertices[i]->y), float(m->vertices[i]->z)});
    for (const FaceView f : binary->faces)
      for (int64_t i : f) fromBinary.push_back({float(binary->vertices[i]->x), float(binary->vertices[i]->y), float(binary->vertices[i]->z)});
    EXPECT_EQ(fromBinary, fromText);
  }
}

TEST_F(Companion, InfoListsMeshesAndBounds) {
  const std::string model = kFixtures + "/assimp_triangle_with_two_solids.stl";
  EXPECT_EQ(cli("info " + model).out,
            "6 vertices and 2 faces loaded.\nmesh 1: 3 vertices, 1 faces\nmesh 2: 3 vertices, 1 faces\n"
            "min -1.0 -1.0 0.0\nmax 3.0 3.0 0.0\n");
  EXPECT_EQ(cli("info --json " + kFixtures + "/tinyobjloader_cube.obj").out,
            "{\"vertices\": 8, \"faces\": 6, \"meshes\": [{\"vertices\": 8, \"faces\": 6}], \"min\": [0.0, 0.0, 0.0], "
            "\"max\": [2.0, 2.0, 2.0]}\n");
  EXPECT_EQ(cli("info --json " + kFixtures + "/openscad_empty2.stl").out,
            "{\"vertices\": 0, \"faces\": 0, \"meshes\": [{\"vertices\": 0, \"faces\": 0}], \"min\": null, \"max\": null}\n");
}

// A binary facet's normal is the unit cross product of its corners, zero when degenerate.
TEST_F(Companion, BinaryNormals) {
  auto mesh = newMesh("");
  for (auto [x, y, z] : {std::array<double, 3>{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {4, 0, 0}})
    mesh->vertices.push_back(newPoint(x, y, z));
  mesh->faces = {{0, 1, 2}, {0, 1, 3}, {0, 1}};
  const std::string bytes = binaryStlOf(*newGroup({mesh}), "h");
  ASSERT_EQ(bytes.size(), 84u + 2 * 50);
  float normal[6];
  std::memcpy(normal, bytes.data() + 84, 12);
  std::memcpy(normal + 3, bytes.data() + 134, 12);
  EXPECT_EQ(std::vector<float>(normal, normal + 6), (std::vector<float>{0, 0, 1, 0, 0, 0}));
  mesh->faces = {{0, 1, 9}};
  EXPECT_THROW(binaryStlOf(*mesh, "h"), FormatError);
}

uint64_t pixelsOf(const std::string& path, int& w, int& h, std::string& pixels) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!image) return 0;
  w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  pixels.clear();
  for (int y = 0; y < h; ++y)
    pixels.append(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(image)) + y * stride, size_t(w) * channels);
  g_object_unref(image);
  return 1;
}

// render writes the picture of the viewer's Export in the same state: turned and zoomed by
// the keys, at the drawing area's size.
TEST_F(Companion, RenderIsTheViewersExport) {
  const std::string model = kFixtures + "/numpy-stl_ascii_HalfDonut.stl";
  QuietWindow window;
  window.width = 300, window.height = 170;
  AppState state;
  window.paths = {model, dir + "/export.png"};
  openModel(window, state);
  for (int i = 0; i < 2; ++i) state.view.turnLeft();
  state.view.tiltDown();
  for (int i = 0; i < 3; ++i) state.view.zoomIn();
  exportScreenshot(window, state);
  ASSERT_EQ(cli("render " + model + " " + dir + "/render.png --size 300x170 --turn 30,-15 --zoom 3").status, 0);
  int w1, h1, w2, h2;
  std::string a, b;
  ASSERT_TRUE(pixelsOf(dir + "/export.png", w1, h1, a));
  ASSERT_TRUE(pixelsOf(dir + "/render.png", w2, h2, b));
  EXPECT_EQ(w2, 300);
  EXPECT_EQ(h2, 170);
  EXPECT_TRUE(a == b);

  // Zoom Out by a negative count, and the default size.
  ASSERT_EQ(cli("render " + model + " " + dir + "/far.bmp --zoom -2").status, 0);
  ASSERT_TRUE(pixelsOf(dir + "/far.bmp", w2, h2, b));
  EXPECT_EQ(w2, 854);
  EXPECT_EQ(h2, 480);
  EXPECT_EQ(cli("render " + model + " " + dir + "/x.gif").err, "Please save as BMP, PNG or JPG.\n");
}

TEST_F(Companion, ThumbnailsFollowTheConvention) {
  const std::string model = kFixtures + "/prusaslicer_20mmbox-CR.stl";
  ASSERT_EQ(cli("thumbnail -s 128 " + model + " " + dir + "/t.png").status, 0);
  int w, h;
  std::string pixels;
  ASSERT_TRUE(pixelsOf(dir + "/t.png", w, h, pixels));
  EXPECT_LE(w, 128);
  EXPECT_LE(h, 128);
  EXPECT_NE(pixels.find(std::string("\xF8\xF8\xFF", 3)), std::string::npos);  // lines are drawn

  // Failures write nothing and say why; misuse exits 2.
  mkfifo((dir + "/pipe.stl").c_str(), 0644);
  const std::pair<std::string, int> failures[] = {
      {"thumbnail -s 64 " + kFixtures + "/tinyobjloader_issue-140-zero-face-idx.obj " + dir + "/bad.png", 1},
      {"thumbnail -s 64 " + dir + "/pipe.stl " + dir + "/bad.png", 1},
      {"thumbnail -s 64 " + dir + "/missing.stl " + dir + "/bad.png", 1},
      {"thumbnail -s 0 " + model + " " + dir + "/bad.png", 2},
      {"thumbnail " + model + " " + dir + "/bad.png", 2},
      {"thumbnail -s 64 " + model, 2},
      {"", 2},
      {"paint " + model, 2},
      {"info --color " + model, 2},
      {"render " + model + " " + dir + "/bad.png --size 10by10", 2},
  };
  for (const auto& [arguments, status] : failures) {
    const Outcome r = cli(arguments);
    EXPECT_EQ(r.status, status) << arguments;
    EXPECT_FALSE(r.err.empty()) << arguments;
    EXPECT_FALSE(exists("bad.png")) << arguments;
  }
  EXPECT_EQ(cli("thumbnail -s 64 " + dir + "/pipe.stl " + dir + "/bad.png").err, "cannot open: " + dir + "/pipe.stl\n");
  EXPECT_EQ(cli("--version").out, "ruruziv3d-cli " RURUZIV_VERSION "\n");
  EXPECT_EQ(cli("--help").status, 0);
}

}  // namespace
