// The command-line companion, run as the program it is, against what the viewer's own
// workflows show and write for the same files.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "app/Companion.h"
#include "files/ModelFile.h"
#include "files/read/StlBinary.h"
#include "files/write/StlBinaryWriter.h"
#include "files/read/StlReader.h"
#include "toolkit/Coverage.h"
#include "view/Render.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

// Pasted unquoted into shell command lines by cli() and handed to execv by exec(). It must hold no
// space or shell character, and it must be absolute, because one test changes the working
// directory before it calls exec().
const std::string kCli = CLI_PATH;
// Most tests paste paths made from this into cli() without quotes, so it must hold no spaces
// either.
const std::string kFixtures = FIXTURES_DIR;

// A window that answers its dialogs from a list and keeps what it was told.
class QuietWindow : public WorkflowWindow {
 public:
  // The answers to the dialogs, in the order in which the workflows will ask: a test that opens
  // and then saves lists the model first and the output second.
  std::deque<std::string> paths;
  // message stays empty until a workflow reports something, which is how a test tells a model that
  // opened from one that was refused.
  std::string message, status, title;
  // The size reported as the drawing area's. A test that compares an export with the companion's
  // render has to set it to the same size as the --size it passes.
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
  // Takes the front path off the list for good. The list must hold one path for each dialog that
  // the workflow opens, since front() on an empty deque is undefined.
  std::string next() {
    std::string p = paths.front();
    paths.pop_front();
    return p;
  }
};

// What one run left behind. status is the exit status, or -1 when the run did not end by a normal
// exit; out is empty when exec() sent standard output somewhere other than its default file.
struct Outcome {
  int status;
  std::string out, err;
};

using test::readFile;

// The ground the tests share: googletest builds a new fixture for each test, so each one works in
// its own empty folder. cli() goes through a shell and suits plain arguments; exec() starts the
// program directly and suits empty, odd or exact arguments and a chosen standard input or output.
class Companion : public ::testing::Test {
 protected:

  // The shell splits the arguments at spaces, so a path with unusual characters needs its own
  // quotes. The two streams go to .out and .err in the test's folder, which the next run
  // overwrites; a test that lists a folder's names must therefore use another folder.
  Outcome cli(const std::string& arguments) {
    const std::string out = dir + "/.out", err = dir + "/.err";
    const int raw = std::system((kCli + " " + arguments + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  }
  bool exists(const std::string& name) const { return access((dir + "/" + name).c_str(), F_OK) == 0; }

  // The program with exactly these arguments (no shell between), its standard input from
  // `input`, its standard output into `output` (kept in the outcome when it is the default),
  // or closed for kClosed.
  static constexpr const char* kClosed = "(closed)";
  // An empty `output` stands for the default file, the one case in which the text is read back
  // into the outcome. The child sets up its descriptors between fork and exec, so the test process
  // keeps its own streams untouched.
  Outcome exec(const std::vector<std::string>& args, const std::string& input = "/dev/null", std::string output = "") {
    const bool kept = output.empty();
    if (kept) output = dir + "/.out";
    const std::string err = dir + "/.err";
    // execv takes an array of non-const char pointers that ends with a null one. The pointers lead
    // into kCli and `args`, which both outlive the call; no text is copied.
    std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // These run in the child alone. All files are opened before any descriptor is replaced, and
      // opening with O_TRUNC drops what an earlier run wrote.
      const int in = open(input.c_str(), O_RDONLY), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int o = output == kClosed ? -1 : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(e, 2);
      // For kClosed descriptor 1 is closed outright instead of being pointed at /dev/null, so that
      // a write to it fails with "Bad file descriptor" and does not vanish quietly.
      if (o >= 0) dup2(o, 1);
      else close(1);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit ends the copied test process at once, without running its
      // exit handlers or flushing stdio buffers inherited from the parent; 127 is what a shell
      // reports for a command it cannot find.
      _exit(127);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    // The output is read back when it went to the default file alone: a read of /dev/full delivers
    // zero bytes without end, and for kClosed there is no file.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, kept ? readFile(output) : "", readFile(err)};
  }

  // Must stay above `dir`: members are initialized in the order of their declaration, and `dir`
  // copies its path from this one. Its destructor removes the folder with everything that the test
  // made.
  test::TempFolder folder;
  const std::string dir = folder.path();
};

// The names, without their folder, of the fixtures with an .stl or .obj ending in any case. The
// folder must exist, since the handle from opendir is used directly.
std::vector<std::string> fixtureModels() {
  std::vector<std::string> names;
  DIR* d = opendir(kFixtures.c_str());
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (endsWithIgnoringCase(n, ".stl") || endsWithIgnoringCase(n, ".obj")) names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the run, and the order of its failures, the same on
  // every machine.
  std::sort(names.begin(), names.end());
  return names;
}

// info's first line is the viewer's status after Open, or the viewer's message and exit 1;
// convert writes the bytes of the viewer's Save.
TEST_F(Companion, InfoAndConvertAgreeWithTheViewerOnEveryFixture) {
  const auto names = fixtureModels();
  // The exact count makes sure that the loop below does not pass by finding nothing to check.
  // Adding or removing a fixture model means changing this number.
  ASSERT_EQ(names.size(), 33u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string model = kFixtures + "/" + name;
    QuietWindow window;
    AppState state;
    // openModel takes the first path and saveModel the second. When the model is refused the
    // second stays in the list, which does no harm because each fixture gets a new window.
    window.paths = {model, dir + "/saved.stl"};
    openModel(window, state);
    // The single quotes keep a fixture name with spaces or brackets in one piece through the
    // shell.
    const Outcome info = cli("info '" + model + "'");
    // The viewer refused this model, so the companion must fail with the same words on standard
    // error and nothing on standard output. There is no scene to save or convert, hence the
    // `continue`.
    if (!window.message.empty()) {
      EXPECT_EQ(info.status, 1);
      EXPECT_EQ(info.err, window.message + "\n");
      EXPECT_EQ(info.out, "");
      continue;
    }
    EXPECT_EQ(info.status, 0);
    // The first line alone is compared, because the viewer's status has no counterpart for the
    // meshes, bounds and measures that info prints after it.
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), window.status);
    saveModel(window, state);
    ASSERT_EQ(cli("convert '" + model + "' " + dir + "/converted.stl").status, 0);
    EXPECT_EQ(readFile(dir + "/converted.stl"), readFile(dir + "/saved.stl"));

    // Binary STL: the very triangles of the text, each corner as a float.
    ASSERT_EQ(cli("convert '" + model + "' " + dir + "/binary.stl --binary").status, 0);
    const std::string bytes = readFile(dir + "/binary.stl");
    ASSERT_TRUE(fitsBinaryStl(bytes));
    // Compares just the first 13 bytes of the header, so the rest of its wording may change. Many
    // STL readers take a file that begins with "solid" for text, which makes the opening of a
    // binary header matter.
    EXPECT_EQ(bytes.substr(0, 13), "binary STL wr");
    const MeshPtr binary = readBinaryStl(bytes);
    // Binary STL holds 32-bit floats while the text is read into doubles. Narrowing both sides to
    // float lets the comparison be exact instead of needing a tolerance.
    std::vector<std::array<float, 3>> fromText, fromBinary;
    // The text may give several meshes and the binary file gives one, so the text's corners are
    // strung together mesh after mesh. Indices are resolved to coordinates, which makes it
    // irrelevant how either reader shares its vertices.
    for (const MeshPtr& m : readStlText(readFile(dir + "/saved.stl")))
      for (const FaceView f : m->faces)
        for (int64_t i : f) fromText.push_back({float(m->vertices[i]->x), float(m->vertices[i]->y), float(m->vertices[i]->z)});
    for (const FaceView f : binary->faces)
      for (int64_t i : f) fromBinary.push_back({float(binary->vertices[i]->x), float(binary->vertices[i]->y), float(binary->vertices[i]->z)});
    // The order counts as well: the same triangles in another order, or with their corners
    // rotated, would fail.
    EXPECT_EQ(fromBinary, fromText);
  }
}

TEST_F(Companion, InfoListsMeshesAndBounds) {
  const std::string model = kFixtures + "/assimp_triangle_with_two_solids.stl";
  EXPECT_EQ(cli("info " + model).out,
            "6 vertices and 2 faces loaded.\nmesh 1: 3 vertices, 1 faces\nmesh 2: 3 vertices, 1 faces\n"
            "min -1.0 -1.0 0.0\nmax 3.0 3.0 0.0\n"
            "size 4.0 4.0 0.0\narea 2.5\nvolume none (not closed)\nopen_edges 6\nnon_manifold_edges 0\nreversed_edges 0\n"
            "degenerate_faces 0\nparts 2\nformat stl-text\nnames \"testTriangle_1\", \"testTriangle_2\"\n");
  EXPECT_EQ(cli("info --json " + kFixtures + "/tinyobjloader_cube.obj").out,
            "{\"vertices\": 8, \"faces\": 6, \"meshes\": [{\"vertices\": 8, \"faces\": 6}], \"min\": [0.0, 0.0, 0.0], "
            "\"max\": [2.0, 2.0, 2.0], \"size\": [2.0, 2.0, 2.0], \"area\": 24.0, \"volume\": 8.0, \"open_edges\": 0, "
            "\"non_manifold_edges\": 0, \"reversed_edges\": 0, \"degenerate_faces\": 0, \"parts\": 1, "
            "\"format\": \"obj\", \"names\": [], \"path\": \"" + kFixtures + "/tinyobjloader_cube.obj\"}\n");
  EXPECT_EQ(cli("info --json " + kFixtures + "/openscad_empty2.stl").out,
            "{\"vertices\": 0, \"faces\": 0, \"meshes\": [{\"vertices\": 0, \"faces\": 0}], \"min\": null, \"max\": null, "
            "\"size\": null, \"area\": 0.0, \"volume\": null, \"open_edges\": 0, \"non_manifold_edges\": 0, "
            "\"reversed_edges\": 0, \"degenerate_faces\": 0, \"parts\": 0, \"format\": \"stl-text\", "
            "\"names\": [\"OpenSCAD_Model\"], \"path\": \"" + kFixtures + "/openscad_empty2.stl\"}\n");
}

// After the report, the format of the reading that held and the names the file gives, from a
// file or standard input; Save writes none of the names.
TEST_F(Companion, InfoNamesTheFormatAndTheNames) {
  const std::string facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  const std::string binary = std::string(readFile(kFixtures + "/numpy-stl_binary_Cube.stl"));
  const struct {
    std::string name, bytes, text, json;
  } rows[] = {
      {"two.stl", "solid  first part \n" + facet + "endsolid\nSOLID\n" + facet + "endsolid\n", "format stl-text\nnames \"first part\", \"\"",
       R"("format": "stl-text", "names": ["first part", ""])"},
      {"quoted.stl", "solid a \"b\" \\ c\n" + facet + "endsolid\n", R"(format stl-text
names "a \"b\" \\ c")", R"("format": "stl-text", "names": ["a \"b\" \\ c"])"},
      {"cube.stl", binary, "format stl-binary\nnames none", R"("format": "stl-binary", "names": [])"},
      // A binary file whose header begins as a solid line: the text reading gives way.
      {"header.stl", "solid x" + binary.substr(7), "format stl-binary\nnames none", R"("format": "stl-binary", "names": [])"},
      {"objects.obj", "o wheel\n" + triangle + "g not an object\no \t  axle  \n" + triangle, "format obj\nnames \"wheel\", \"axle\"",
       R"("format": "obj", "names": ["wheel", "axle"])"},
      {"plain.obj", triangle, "format obj\nnames none", R"("format": "obj", "names": [])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.write(row.name, row.bytes);
    const Outcome text = exec({"info", path}), json = exec({"info", "--json", path}), piped = exec({"info", "-"}, path);
    ASSERT_EQ(text.status, 0) << text.err;
    // Right after the report's last line.
    const auto afterParts = [](const std::string& out) { return out.substr(out.find('\n', out.rfind("\nparts ") + 1) + 1); };
    EXPECT_EQ(afterParts(text.out), row.text + "\n");
    EXPECT_EQ(afterParts(piped.out), row.text + "\n");
    EXPECT_NE(json.out.find(", " + row.json + ", \"path\": "), std::string::npos) << json.out;
  }
  const Outcome saved = exec({"convert", folder.path() + "/two.stl", "-"});
  EXPECT_EQ(saved.out.substr(0, 7), "solid \n");
}

// info --intersections counts the pairs of faces that cross and names them, mesh and faces
// counting from 1 as in the file: after the names, and in JSON before the path.
TEST_F(Companion, InfoNamesTheFacesThatCross) {
  // The second and third triangles pass through each other; the first is apart.
  const std::string model = folder.write("crossing.obj",
                                         "v 5 5 5\nv 6 5 5\nv 5 6 5\nv 0 0 0\nv 2 0 0\nv 0 2 0\nv 0.5 0.5 -1\nv 0.5 0.5 1\nv 1 -1 0.5\n"
                                         "f 1 2 3\nf 4 5 6\nf 7 8 9\n");
  const Outcome text = exec({"info", "--intersections", model}), json = exec({"info", "--json", "--intersections", model});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.substr(text.out.find("\nnames ") + 1), "names none\nself_intersections 1\ncrossing_faces 1 2 3\n");
  EXPECT_NE(json.out.find(", \"self_intersections\": 1, \"crossing_faces\": [[1, 2, 3]], \"path\": "), std::string::npos) << json.out;
  EXPECT_EQ(exec({"info", model}).out.find("self_intersections"), std::string::npos);
}

// repair writes the mended model as convert writes it, and tells info's figures before and
// after and what it did: on standard output, or on standard error where the model goes there.
TEST_F(Companion, RepairWritesTheMendedModelAndTellsWhatItDid) {
  // A box of quads with a face missing, one turned, one twice and one of no area.
  const std::string box =
      "o box\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nv 0 0 1\nv 1 0 1\nv 0 1 1\nv 1 1 1\n"
      "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 1 5 7 3\nf 2 6 8 4\nf 5 6 8 7\nf 1 1 2\n";
  const std::string model = folder.write("box.obj", box);
  const Outcome text = exec({"repair", model, dir + "/mended.obj"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string before = exec({"info", model}).out, after = exec({"info", dir + "/mended.obj"}).out;
  const std::string done =
      "merged_vertices 0\nremoved_degenerate_faces 1\nremoved_duplicate_faces 1\nremoved_unconnected_faces 0\n"
      "turned_faces 1\nfilled_holes 1\nadded_faces 2\nadded_vertices 0\n";
  // The figures after are those of the file written, but for the names OBJ output gives none.
  EXPECT_EQ(text.out, "before:\n" + before + "after:\n" + after.substr(0, after.find("names ")) + "names \"box\"\n" + done);
  EXPECT_NE(after.find("volume 1.0\nopen_edges 0\nnon_manifold_edges 0\nreversed_edges 0\ndegenerate_faces 0\n"), std::string::npos) << after;
  // Quads kept, the turned one from its first corner; the hole closed by two triangles.
  EXPECT_EQ(readFile(dir + "/mended.obj").substr(readFile(dir + "/mended.obj").find("\nf ")),
            "\nf 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 1 5 7 3\nf 2 4 8 6\nf 3 7 8\nf 8 4 3\n");

  const Outcome json = exec({"repair", "--json", "--binary", model, "-"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.size(), 84u + 50u * 12u);  // the mended box as binary STL
  EXPECT_EQ(json.err.substr(0, 24), "{\"before\": {\"vertices\": ");
  EXPECT_NE(json.err.find(", \"turned_faces\": 1, \"filled_holes\": 1, \"added_faces\": 2, \"added_vertices\": 0, "
                          "\"left_as_it_was\": [], \"path\": "),
            std::string::npos) << json.err;
  // What it cannot mend is named; without orienting or filling, what it would mend stays.
  const Outcome kept = exec({"repair", "--no-orient", "--no-fill-holes", model, dir + "/kept.stl"});
  EXPECT_NE(kept.out.find("\nturned_faces 0\nfilled_holes 0\n"), std::string::npos) << kept.out;
  const Outcome lone = exec({"repair", folder.write("lone.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"), dir + "/lone.stl"});
  EXPECT_NE(lone.out.find("\nleft_as_it_was mesh 1: the hole of 3 edges at vertex 1 would be closed by faces that cross others: left open\n"),
            std::string::npos) << lone.out;

  // The transforms change the model before it is mended, so that the figures after are OUT's:
  // a mirror leaves it wound outwards, and a scale by 2 makes its volume 8.
  const Outcome moved = exec({"repair", "--mirror", "yz", "--scale", "2", model, dir + "/moved.stl"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  const std::string movedAfter = moved.out.substr(moved.out.find("after:\n"));
  EXPECT_NE(movedAfter.find("min -2.0 0.0 0.0\nmax -0.0 2.0 2.0\n"), std::string::npos) << movedAfter;
  EXPECT_NE(movedAfter.find("volume 8.0\nopen_edges 0\n"), std::string::npos) << movedAfter;
  EXPECT_EQ(exec({"repair", "--scale", "0", model, dir + "/flat.stl"}).status, 2);
}

// --remove-unconnected takes out the faces that share no edge with another, and only those;
// --merge-nearby joins the vertices within its distance first, across any cell of its grid.
TEST_F(Companion, RepairRemovesLooseFacesAndMergesNearbyVertices) {
  const std::string tetrahedron = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
  const std::string loose = folder.write("loose.obj", tetrahedron + "v 5 5 5\nv 6 5 5\nv 5 6 5\nf 5 6 7\n");
  const Outcome removed = exec({"repair", "--remove-unconnected", loose, dir + "/solid.obj"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("\nremoved_unconnected_faces 1\n"), std::string::npos) << removed.out;
  const std::string solid = exec({"info", dir + "/solid.obj"}).out;
  EXPECT_NE(solid.find(" vertices, 4 faces\n"), std::string::npos) << solid;
  const Outcome kept = exec({"repair", loose, dir + "/all.obj"});
  EXPECT_NE(kept.out.find("\nremoved_unconnected_faces 0\n"), std::string::npos) << kept.out;

  // The same solid with each vertex of the last face moved by 0.0004 on every axis (0.0007 in
  // all), across whole multiples of the distance in x, y and z alike.
  const std::string moved = folder.write("moved.obj",
                                         "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 0.9996 -0.0004 0.0004\nv -0.0004 0.9996 0.0004\n"
                                         "v 0.0004 -0.0004 0.9996\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 5 6 7\n");
  const Outcome merged = exec({"repair", "--merge-nearby", "0.001", moved, dir + "/merged.obj"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("\nmerged_vertices 3\n"), std::string::npos) << merged.out;
  const std::string after = merged.out.substr(merged.out.find("after:\n"));
  EXPECT_NE(after.find("\nopen_edges 0\n"), std::string::npos) << after;
}

// A binary facet's normal is the unit cross product of its corners, zero when degenerate.
TEST_F(Companion, BinaryNormals) {
  auto mesh = newMesh("");
  // Points 0, 1 and 3 lie on the x axis, so a face over them has no area; points 0, 1 and 2 span a
  // right triangle in the xy plane.
  for (auto [x, y, z] : {std::array<double, 3>{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {4, 0, 0}})
    mesh->vertices.push_back(newPoint(x, y, z));
  // The first face has the cross product (2,0,0) × (0,2,0) = (0,0,4), which becomes the unit
  // normal (0,0,1). The second is flat and gets zeros. The third has two corners and yields no
  // facet, which the size check below shows.
  mesh->faces = {{0, 1, 2}, {0, 1, 3}, {0, 1}};
  const std::string bytes = binaryStlOf(*newGroup({mesh}), "h");
  // 84 bytes are the 80 of the header and the 4 of the count. Each facet takes 50: twelve floats,
  // which are the normal and three corners, and a 2-byte field.
  ASSERT_EQ(bytes.size(), 84u + 2 * 50);
  float normal[6];
  // A facet begins with its normal, so the two normals lie at 84 and 84 + 50 = 134. They are
  // copied out with memcpy because a float at such an offset need not be aligned.
  std::memcpy(normal, bytes.data() + 84, 12);
  std::memcpy(normal + 3, bytes.data() + 134, 12);
  EXPECT_EQ(std::vector<float>(normal, normal + 6), (std::vector<float>{0, 0, 1, 0, 0, 0}));
  // The mesh has 4 vertices, so index 9 points past them; the writer must throw instead of reading
  // outside the array.
  mesh->faces = {{0, 1, 9}};
  EXPECT_THROW(binaryStlOf(*mesh, "h"), FormatError);
}

// Decodes a picture into tightly packed bytes that can be compared directly. Returns 1, or 0 when
// the file cannot be read, in which case w, h and pixels keep their old values.
uint64_t pixelsOf(const std::string& path, int& w, int& h, std::string& pixels) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!image) return 0;
  w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  pixels.clear();
  // Copied row by row: a pixbuf's rows may be padded up to the stride, and the padding holds no
  // picture data, so including it could make equal pictures differ.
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

  // A negative count is as many presses of Zoom Out, at the default size.
  window.width = 854, window.height = 480;
  window.paths = {model, dir + "/export.bmp"};
  AppState far;
  openModel(window, far);
  for (int i = 0; i < 2; ++i) far.view.zoomOut();
  exportScreenshot(window, far);
  ASSERT_EQ(cli("render " + model + " " + dir + "/far.bmp --zoom -2").status, 0);
  ASSERT_TRUE(pixelsOf(dir + "/export.bmp", w1, h1, a));
  ASSERT_TRUE(pixelsOf(dir + "/far.bmp", w2, h2, b));
  EXPECT_EQ(w2, 854);
  EXPECT_EQ(h2, 480);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(cli("render " + model + " " + dir + "/x.gif").err, "Please save as BMP, PNG or JPG.\n");
}

// ---- thumbnails

// A decoded picture with its alpha channel (opaque when the file has none).
struct Picture {
  int w = 0, h = 0;
  std::vector<std::array<uint8_t, 4>> rgba;
  bool hasAlpha = false;
  // Rows run from the top and x from the left, at index y · w + x. Nothing checks the range, so
  // the caller must keep 0 ≤ x < w and 0 ≤ y < h.
  const std::array<uint8_t, 4>& at(int x, int y) const { return rgba[size_t(y) * w + x]; }
};

// Fills `picture` anew, so one object may be used for several files. Returns false and leaves it
// as it was when the file cannot be decoded.
bool readPicture(const std::string& path, Picture& picture) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!image) return false;
  picture.w = gdk_pixbuf_get_width(image), picture.h = gdk_pixbuf_get_height(image);
  picture.hasAlpha = gdk_pixbuf_get_has_alpha(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  picture.rgba.clear();
  for (int y = 0; y < picture.h; ++y)
    for (int x = 0; x < picture.w; ++x) {
      // The step from pixel to pixel is 3 or 4 bytes, depending on whether the file has alpha.
      // p[3] is touched when there is such a channel and no sooner, as otherwise it would belong
      // to the next pixel or lie past the end.
      const guchar* p = gdk_pixbuf_get_pixels(image) + y * stride + x * channels;
      picture.rgba.push_back({p[0], p[1], p[2], picture.hasAlpha ? p[3] : guchar(255)});
    }
  g_object_unref(image);
  return true;
}

// The rectangle of the pixels that are not transparent: {left, top, right, bottom}, inclusive.
std::array<int, 4> drawnBox(const Picture& picture) {
  // Starts inside out, so that the first drawn pixel sets all four sides: with w = 64, x = 10
  // gives min(64, 10) = 10 and max(-1, 10) = 10. A picture with nothing drawn keeps {w, h, -1,
  // -1}.
  std::array<int, 4> box{picture.w, picture.h, -1, -1};
  for (int y = 0; y < picture.h; ++y)
    for (int x = 0; x < picture.w; ++x)
      if (picture.at(x, y)[3] > 0) box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
  return box;
}

using Xyz = std::array<double, 3>;

// Builds OBJ text from points and faces that index them from 0. OBJ counts from 1, hence the i + 1
// when a face is written: {0, 1, 2} becomes "f 1 2 3".
std::string objText(const std::vector<Xyz>& points, const std::vector<std::vector<int>>& faces) {
  std::ostringstream text;
  // 17 significant digits are enough for any finite double to be read back as the same value, so
  // the far-away and extreme models reach the companion unrounded.
  text.precision(17);
  for (const Xyz& p : points) text << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
  for (const auto& face : faces) {
    text << "f";
    for (int i : face) text << " " << i + 1;
    text << "\n";
  }
  return text.str();
}

// Builds one ASCII solid from loose triangles, with each corner written out in full; a corner
// shared by several facets appears several times. The normals are all zero, as the tests that use
// this look at corners, counts and pictures.
std::string stlText(const std::vector<std::array<Xyz, 3>>& triangles) {
  std::ostringstream text;
  text.precision(17);
  text << "solid fixture\n";
  for (const auto& t : triangles) {
    text << " facet normal 0 0 0\n  outer loop\n";
    for (const Xyz& p : t) text << "   vertex " << p[0] << " " << p[1] << " " << p[2] << "\n";
    text << "  endloop\n endfacet\n";
  }
  return text.str() + "endsolid fixture\n";
}

// Lays out 80 header bytes, a 32-bit count and 50 bytes per triangle. Coordinates are narrowed to
// float, so values such as 1e300 cannot pass through here; the huge and tiny tetrahedra are
// written as text for that reason.
std::string binaryStl(const std::vector<std::array<Xyz, 3>>& triangles) {
  std::string bytes(80, ' ');
  const auto count = static_cast<uint32_t>(triangles.size());
  bytes.append(reinterpret_cast<const char*>(&count), 4);  // little-endian, as the machines here are
  for (const auto& t : triangles) {
    // Slots 0 to 2 are the normal and stay zero. Coordinate c of corner k goes to slot 3 + 3k + c,
    // so the z of the last corner lands in 3 + 6 + 2 = 11, the last slot.
    float facet[12] = {};
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) facet[3 + 3 * k + c] = static_cast<float>(t[k][c]);
    bytes.append(reinterpret_cast<const char*>(facet), sizeof facet);
    bytes.append(2, '\0');
  }
  return bytes;
}

// The box from `low` to `high` as 8 corners and 6 quads.
std::string boxObj(Xyz low, Xyz high) {
  std::vector<Xyz> corners;
  // The bits of i choose low or high for x, y and z in turn: corner 5 is binary 101, so x is high,
  // y low and z high.
  for (int i = 0; i < 8; ++i) corners.push_back({i & 1 ? high[0] : low[0], i & 2 ? high[1] : low[1], i & 4 ? high[2] : low[2]});
  // Each quad walks round its side, which is why 3 comes before 2: 0, 1, 2, 3 would cross the side
  // diagonally. Opposite sides run the same way round, so not all faces point outwards; that suits
  // pictures, counts and bounds, but not a check of volume or winding.
  return objText(corners, {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}});
}

// The box's 12 triangles.
std::vector<std::array<Xyz, 3>> boxTriangles(Xyz low, Xyz high) {
  const auto c = [&](int i) { return Xyz{i & 1 ? high[0] : low[0], i & 2 ? high[1] : low[1], i & 4 ? high[2] : low[2]}; };
  std::vector<std::array<Xyz, 3>> triangles;
  // Uses the corner numbers and quads of boxObj. Each quad a, b, d, e is cut along its diagonal
  // from a to d into a-b-d and a-d-e, which makes 6 × 2 = 12 triangles.
  for (auto [a, b, d, e] : {std::array<int, 4>{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}}) {
    triangles.push_back({c(a), c(b), c(d)});
    triangles.push_back({c(a), c(d), c(e)});
  }
  return triangles;
}

// One corner sits at `at` and the other three lie `scale` away from it along the axes. Written as
// STL it has 4 × 3 = 12 corners, which the reader is expected to merge into 4 vertices.
std::vector<std::array<Xyz, 3>> tetrahedron(double scale, Xyz at = {0, 0, 0}) {
  const auto p = [&](double x, double y, double z) { return Xyz{at[0] + scale * x, at[1] + scale * y, at[2] + scale * z}; };
  const Xyz a = p(0, 0, 0), b = p(1, 0, 0), c = p(0, 1, 0), d = p(0, 0, 1);
  return {{a, b, c}, {a, b, d}, {a, c, d}, {b, c, d}};
}

// convert changes the model by its transforms, in the order given, before it writes it in any
// format; a mirror keeps a closed model wound outwards (its volume positive), as a scale does.
TEST_F(Companion, ConvertTransformsInTheOrderGiven) {
  std::vector<Xyz> corners;
  for (int i = 0; i < 8; ++i) corners.push_back({i & 1 ? 1.0 : 0.0, i & 2 ? 2.0 : 0.0, i & 4 ? 3.0 : 0.0});
  const std::string model = folder.write(  // each side wound outwards
      "box.obj", objText(corners, {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}}));
  const struct {
    std::vector<std::string> transforms;
    std::string bounds, volume;
  } cases[] = {
      {{}, "min 0.0 0.0 0.0\nmax 1.0 2.0 3.0\n", "volume 6.0\n"},
      {{"--translate", "10,0,0", "--scale", "2"}, "min 20.0 0.0 0.0\nmax 22.0 4.0 6.0\n", "volume 48.0\n"},
      {{"--scale", "2", "--translate", "10,0,0"}, "min 10.0 0.0 0.0\nmax 12.0 4.0 6.0\n", "volume 48.0\n"},
      {{"--scale", "1,0.5,2", "--scale", "3"}, "min 0.0 0.0 0.0\nmax 3.0 3.0 18.0\n", "volume 162.0\n"},
      {{"--mirror", "yz"}, "min -1.0 0.0 0.0\nmax -0.0 2.0 3.0\n", "volume 6.0\n"},
      {{"--mirror", "xz", "--translate", "0,5,0"}, "min 0.0 3.0 0.0\nmax 1.0 5.0 3.0\n", "volume 6.0\n"},
      {{"--translate", "0,0,-3", "--mirror", "xy"}, "min 0.0 0.0 -0.0\nmax 1.0 2.0 3.0\n", "volume 6.0\n"},
      // The shape's own rotation: cos 90° is 6.123233995736766e-17 in double precision.
      {{"--rotate-z", "90"}, "min -2.0 0.0 0.0\nmax 6.123233995736766e-17 1.0000000000000002 3.0\n", ""},
      {{"--rotate-x", "90", "--rotate-x", "-90"}, "min 0.0 0.0 0.0\nmax 1.0 2.0 3.0\n", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.transforms) shown += " " + a;
    SCOPED_TRACE(shown);
    for (const std::string out : {"out.obj", "out.stl"}) {
      std::vector<std::string> args = {"convert", model, dir + "/" + out};
      args.insert(args.end(), c.transforms.begin(), c.transforms.end());
      const Outcome run = exec(args);
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string info = cli("info " + dir + "/" + out).out;
      EXPECT_NE(info.find(c.bounds), std::string::npos) << info;
      EXPECT_NE(info.find(c.volume), std::string::npos) << info;
      EXPECT_NE(info.find("reversed_edges 0\n"), std::string::npos) << info;
    }
  }
}

// Whatever the model's size and place, its thumbnail's drawn pixels span about 90 % of the
// picture's side, centred, with a clear pixel at every edge.
TEST_F(Companion, ThumbnailsFrameEveryModel) {
  // The rows strain the framing in different ways: no depth at all, a side ratio of 100 to 1, a
  // unit box at coordinates in the tens of millions, and sizes whose squares overflow (1e300) or
  // vanish (1e-300) in a double. In not-finite.obj the box has vertices 1 to 8, so the added ones
  // are 9 and 10.
  const std::pair<std::string, std::string> models[] = {
      {"cube.obj", boxObj({0, 0, 0}, {1, 1, 1})},
      {"tetrahedron.stl", stlText(tetrahedron(1))},
      {"flat-square.obj", objText({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}})},
      {"bar.stl", binaryStl(boxTriangles({0, 0, 0}, {100, 1, 1}))},
      {"triangle.stl", stlText({{Xyz{0, 0, 0}, Xyz{2, 0, 0}, Xyz{0, 0, 1}}})},
      {"far-away.obj", boxObj({1e7, -3e7, 2e7}, {1e7 + 1, -3e7 + 1, 2e7 + 1})},
      {"huge.stl", stlText(tetrahedron(1e300, {-5e299, 0, 0}))},
      {"tiny.stl", stlText(tetrahedron(1e-300))},
      // Vertices that are not finite are left out, with their faces' edges to them.
      {"not-finite.obj", boxObj({0, 0, 0}, {1, 1, 1}) + "v inf 0 0\nv nan 1 1\nf 1 9 10\n"},
  };
  for (const auto& [name, bytes] : models) {
    const std::string model = folder.write(name, bytes);
    for (int size : {16, 100, 256}) {
      SCOPED_TRACE(name + " at " + std::to_string(size));
      const std::string out = dir + "/" + name + "." + std::to_string(size) + ".png";
      const Outcome run = cli("thumbnail -s " + std::to_string(size) + " " + model + " " + out);
      ASSERT_EQ(run.status, 0) << run.err;
      Picture picture;
      ASSERT_TRUE(readPicture(out, picture));
      EXPECT_EQ(picture.w, size);
      EXPECT_EQ(picture.h, size);
      const auto [left, top, right, bottom] = drawnBox(picture);
      // drawnBox is inclusive, so a clear border means a first column or row of at least 1 and a
      // last one of at most size - 2, which is 98 of 0 to 99 for a picture of 100.
      EXPECT_GE(left, 1);
      EXPECT_GE(top, 1);
      EXPECT_LE(right, size - 2);
      EXPECT_LE(bottom, size - 2);
      // The + 1 turns a difference of inclusive positions into a number of pixels: columns 5 to 94
      // are 90 wide.
      const int longer = std::max(right - left, bottom - top) + 1;
      // The band is too narrow for small pictures: at 16 pixels it runs from 14.08 to 14.72 and
      // contains no whole number. At 100 it allows 88 to 92 pixels.
      if (size >= 100) {
        EXPECT_GE(longer, 0.88 * size);
        EXPECT_LE(longer, 0.92 * size);
      }
      // In a centred picture the margins are equal, so left + right is size - 1, as in 5 + 94 = 99
      // for a size of 100. The difference is twice the shift, so 2 allows the drawing to sit one
      // pixel off centre.
      EXPECT_LE(std::abs(left + right - (size - 1)), 2);
      EXPECT_LE(std::abs(top + bottom - (size - 1)), 2);
    }
  }

  // A face whose corners coincide has no extent to fill: it is a dot in the middle.
  const std::string point = folder.write("point.obj", "v 5 5 5\nv 5 5 5\nv 5 5 5\nf 1 2 3\n");
  ASSERT_EQ(cli("thumbnail -s 64 " + point + " " + dir + "/point.png").status, 0);
  Picture picture;
  ASSERT_TRUE(readPicture(dir + "/point.png", picture));
  // Pixel 32 is the one whose left and top edges meet at the centre, 64 / 2. All four sides being
  // 32 means that exactly one pixel was drawn.
  EXPECT_EQ(drawnBox(picture), (std::array<int, 4>{32, 32, 32, 32}));
}

// Nothing but the lines: the background is transparent, a sparse wireframe's lines are near
// opaque, and a dense mesh is no solid blob.
TEST_F(Companion, ThumbnailsAreLinesOnTransparency) {
  // A wavy grid of 200 × 200 cells, which reaches each pixel of a 64-pixel picture many times.
  std::vector<Xyz> points;
  std::vector<std::vector<int>> faces;
  // Makes 201 × 201 = 40401 points and 200 × 200 = 40000 quads, so a 64-pixel picture has about
  // three cells to a pixel in each direction.
  const int n = 200;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) points.push_back({i / double(n), j / double(n), 0.05 * std::sin(i / 9.0) * std::cos(j / 7.0)});
  // Point (i, j) has the index i · (n + 1) + j, since a row holds n + 1 points and not n. The four
  // indices go round the cell, so its outline is drawn without a diagonal.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) faces.push_back({i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1, i * (n + 1) + j + 1});
  const struct {
    std::string name, bytes;
    // Bounds for the median alpha of the pixels that were drawn. The cube's must be nearly opaque;
    // the dense grid's must lie in the middle, neither faint nor solid.
    int lowestMedianAlpha, highestMedianAlpha;
  } cases[] = {
      {"cube.obj", boxObj({0, 0, 0}, {1, 1, 1}), 215, 255},
      {"dense.obj", objText(points, faces), 90, 170},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/" + c.name + ".png";
    ASSERT_EQ(cli("thumbnail -s 64 " + folder.write(c.name, c.bytes) + " " + out).status, 0);
    Picture picture;
    ASSERT_TRUE(readPicture(out, picture));
    EXPECT_TRUE(picture.hasAlpha);
    std::vector<int> alphas;
    for (const auto& p : picture.rgba) {
      // Untouched background is kept out of the median, which would otherwise be 0 for a sparse
      // wireframe whatever its lines look like.
      if (p[3] == 0) continue;
      alphas.push_back(p[3]);
      // Fainter pixels are not checked for colour, because dividing by the alpha magnifies the
      // rounding: at 128 one step of a stored byte is 255 / 128, about 2, which is the tolerance,
      // and at 10 it would be about 25.
      if (p[3] >= 128) {  // the line colour, less what premultiplying rounds off
        EXPECT_NEAR(p[0], 40, 2);
        EXPECT_NEAR(p[1], 120, 2);
        EXPECT_NEAR(p[2], 200, 2);
      }
    }
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}}) EXPECT_EQ(picture.at(x, y)[3], 0);
    // Has to stop the test here: with no drawn pixel the median below would be read from an empty
    // vector.
    ASSERT_FALSE(alphas.empty());
    // Puts the median in its place without sorting the rest. With an even number of values it is
    // the upper of the two middle ones.
    std::nth_element(alphas.begin(), alphas.begin() + alphas.size() / 2, alphas.end());
    EXPECT_GE(alphas[alphas.size() / 2], c.lowestMedianAlpha);
    EXPECT_LE(alphas[alphas.size() / 2], c.highestMedianAlpha);
  }
}

// The thumbnail's view is the fixed one, turned 30° and tilted −20° in the viewer's sense of
// its turn and tilt: the pixels its lines reach are those the core's framed drawing reaches
// from that view, and not those of any near view, for a model with no two sides alike (and
// taken z-up as it is).
TEST_F(Companion, ThumbnailsShowTheFixedView) {
  constexpr int kSize = 128;
  const std::string model = folder.write(
      "legs.obj", objText({{0, 0, 0}, {3, 0, 0}, {0, 2, 0}, {0, 0, 1}, {3, 2, 1}}, {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 4}}));
  ASSERT_EQ(cli("thumbnail --up +z -s " + std::to_string(kSize) + " " + model + " " + dir + "/legs.png").status, 0);
  Picture picture;
  ASSERT_TRUE(readPicture(dir + "/legs.png", picture));
  ASSERT_EQ(picture.w, kSize);
  std::vector<bool> drawn;
  for (const auto& p : picture.rgba) drawn.push_back(p[3] > 0);

  AppState state;
  loadModel(state, model);
  const auto reached = [&](double u, double v) {
    LineCoverage coverage(kSize, kSize);
    const auto framing = frameScene(*state.scene, u, v, kSize, kSize, 0.9);
    EXPECT_TRUE(framing);
    if (framing) drawFramed(coverage, *state.scene, *framing);
    std::vector<bool> pixels;
    for (const uint32_t count : coverage.counts()) pixels.push_back(count > 0);
    return pixels;
  };
  const auto differing = [&](const std::vector<bool>& pixels) {
    int count = 0;
    for (size_t i = 0; i < pixels.size(); ++i) count += pixels[i] != drawn[i];
    return count;
  };
  EXPECT_EQ(differing(reached(30, -20)), 0);
  for (const auto& [u, v] : {std::pair{15.0, -20.0}, {45.0, -20.0}, {-30.0, -20.0}, {150.0, -20.0}, {30.0, -5.0},
                             {30.0, -35.0}, {30.0, 20.0}, {-30.0, 20.0}, {0.0, 0.0}}) {
    EXPECT_GT(differing(reached(u, v)), 50) << "the thumbnail looks as from " << u << ", " << v;
  }
}

// A model that gives no thumbnail exits 1 with its reason and leaves OUT as it was: missing,
// or with its old bytes.
TEST_F(Companion, NoThumbnailWithoutFaces) {
  // Names with a known extension that are no regular files. Both must be turned down as models
  // that cannot be opened.
  mkdir((dir + "/folder.stl").c_str(), 0755);
  // Opening a pipe for reading normally waits until somebody opens it for writing, which nobody
  // does here; a companion that simply opened it would hang this test instead of failing it.
  mkfifo((dir + "/pipe.stl").c_str(), 0644);
  // Each row holds a model and the exact error text. An empty text, as for the STL that is cut off
  // in the middle of a vertex, asks for some message without fixing its words.
  const std::pair<std::string, std::string> cases[] = {
      {folder.write("empty.stl", ""), "no faces to show: " + dir + "/empty.stl\n"},
      {folder.write("empty", ""), "not an STL or OBJ model: " + dir + "/empty\n"},
      {folder.write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"), "no faces to show: " + dir + "/points.obj\n"},
      {folder.write("solid-only.stl", "solid nothing\nendsolid nothing\n"), "no faces to show: " + dir + "/solid-only.stl\n"},
      {folder.write("nan.obj", "v nan 0 0\nv 0 nan 0\nv inf 0 0\nf 1 2 3\n"), "no faces that can be drawn: " + dir + "/nan.obj\n"},
      {folder.write("cut.stl", "solid x\n facet normal 0 0 1\n  outer loop\n   vertex 1 2\n"), ""},
      {folder.write("index.obj", "v 0 0 0\nv 1 0 0\nf 1 2 9\n"), "OBJ face index out of range: 9\n"},
      {dir + "/missing.stl", "cannot open: " + dir + "/missing.stl\n"},
      {dir + "/folder.stl", "cannot open: " + dir + "/folder.stl\n"},
      {dir + "/pipe.stl", "cannot open: " + dir + "/pipe.stl\n"},
  };
  for (const auto& [model, message] : cases) {
    SCOPED_TRACE(model);
    // Run twice, without and with an earlier OUT, because the two go wrong differently: an empty
    // picture left behind, or an old one truncated before the model turned out to be unusable.
    for (const bool existed : {false, true}) {
      const std::string out = dir + "/out.png";
      // Clears what the previous row left, since out.png is shared by all rows and the run without
      // an old file has to start with none.
      unlink(out.c_str());
      if (existed) folder.write("out.png", "the old bytes");
      const Outcome run = cli("thumbnail -s 64 " + model + " " + out);
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(run.err.empty());
      if (!message.empty()) {
        EXPECT_EQ(run.err, message);
      }
      EXPECT_EQ(exists("out.png"), existed);
      if (existed) {
        EXPECT_EQ(readFile(out), "the old bytes");
      }
    }
  }
}

// Misuse exits 2 and writes nothing.
TEST_F(Companion, MisuseExitsTwo) {
  const std::string model = kFixtures + "/prusaslicer_20mmbox-CR.stl";
  const std::string failures[] = {
      "thumbnail -s 0 " + model + " " + dir + "/bad.png",
      "thumbnail -s 4097 " + model + " " + dir + "/bad.png",
      "thumbnail " + model + " " + dir + "/bad.png",
      "thumbnail -s 64 " + model,
      "",
      "paint " + model,
      "info --color " + model,
      "render " + model + " " + dir + "/bad.png --size 10by10",
      "repair --merge-nearby -1 " + model + " " + dir + "/bad.png",
      "repair --merge-nearby nan " + model + " " + dir + "/bad.png",
      "repair " + model + " " + dir + "/bad.png",
      "repair --binary " + model + " " + dir + "/bad.png --format obj",
  };
  for (const std::string& arguments : failures) {
    const Outcome r = cli(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_FALSE(r.err.empty()) << arguments;
    EXPECT_FALSE(exists("bad.png")) << arguments;
  }
  EXPECT_EQ(cli("--version").out, "ruruziv3d-cli " RURUZIV_VERSION "\n");
  EXPECT_EQ(cli("--help").status, 0);
}

// File managers name a model by its content type: whatever its name, the companion reads STL
// text, binary STL and OBJ by their content, while a known extension still picks the reader
// and the viewer's Open keeps to the extensions.
TEST_F(Companion, ModelsAreKnownByTheirContent) {
  const std::string tetrahedronText = stlText(tetrahedron(1));
  // The second column is info's first line when the model loads and its whole error text when it
  // does not. The file short-binary announces 4 facets, which need 84 + 4 × 50 = 284 bytes, but is
  // cut at 133, one byte before the end of its first facet.
  const std::pair<std::string, std::string> cases[] = {
      {folder.write("part.stla", tetrahedronText), "4 vertices and 4 faces loaded."},
      {folder.write("no-extension", "\xEF\xBB\xBF \n\t" + tetrahedronText), "4 vertices and 4 faces loaded."},
      {folder.write("upper", "SOLID x\nENDSOLID x\n"), "0 vertices and 0 faces loaded."},
      {folder.write("binary", binaryStl(tetrahedron(1))), "4 vertices and 4 faces loaded."},
      {folder.write("binary.dat", binaryStl(boxTriangles({0, 0, 0}, {1, 2, 3}))), "8 vertices and 12 faces loaded."},
      {folder.write("mesh", "# a cube\n\n" + boxObj({0, 0, 0}, {1, 1, 1})), "8 vertices and 6 faces loaded."},
      {folder.write("grouped.txt", "mtllib a.mtl\ng box\n" + boxObj({0, 0, 0}, {1, 1, 1})), "8 vertices and 6 faces loaded."},
      {folder.write("notes", "Notes\nv 0 0 0\n"), "not an STL or OBJ model: " + dir + "/notes"},
      {folder.write("solids", "solids and liquids\n"), "Unexpected end of input in solid"},  // "solid" begins it, as the reader says
      {folder.write("words.txt", "# heading\nvertices: 3\n"), "not an STL or OBJ model: " + dir + "/words.txt"},
      {folder.write("short-binary", binaryStl(tetrahedron(1)).substr(0, 133)), "not an STL or OBJ model: " + dir + "/short-binary"},
      // A known extension decides, as in the viewer.
      {folder.write("obj-inside.stl", boxObj({0, 0, 0}, {1, 1, 1})), "STL solid expected"},
      {folder.write("stl-inside.obj", tetrahedronText), "0 vertices and 0 faces loaded."},
  };
  for (const auto& [model, summary] : cases) {
    SCOPED_TRACE(model);
    const Outcome info = cli("info " + model);
    // The expected text itself tells the two kinds of row apart: a status line ends in " loaded.",
    // an error does not.
    const bool loads = summary.find(" loaded.") != std::string::npos;
    if (!loads) {
      EXPECT_EQ(info.status, 1);
      EXPECT_EQ(info.err, summary + "\n");
      continue;
    }
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), summary);
    // Without vertices there is nothing to draw, and thumbnail would rightly exit 1, so the
    // remaining jobs are left out for these rows.
    if (summary.rfind("0 vertices", 0) == 0) continue;
    EXPECT_EQ(cli("thumbnail -s 32 " + model + " " + dir + "/t.png").status, 0);
    EXPECT_EQ(cli("render " + model + " " + dir + "/r.png --size 40x30").status, 0);
    EXPECT_EQ(cli("convert " + model + " " + dir + "/c.stl").status, 0);
    EXPECT_NE(readFile(dir + "/c.stl").find("endsolid"), std::string::npos);
  }
  QuietWindow window;
  AppState state;
  // The same bytes that info has just read by their content: the viewer goes by the name alone and
  // refuses .stla.
  window.paths = {dir + "/part.stla"};
  openModel(window, state);
  EXPECT_EQ(window.message, "Only .stl and .obj files, please.");
}

// The thumbnail goes into OUT itself, so that a file manager that holds OUT open reads the new
// picture through its descriptor; render and convert still replace OUT whole, by a rename.
TEST_F(Companion, ThumbnailsAreWrittenIntoTheGivenFile) {
  const std::string model = kFixtures + "/tinyobjloader_cube.obj";
  const struct {
    std::string arguments;
    bool sameFile;
    std::string begins;
  } cases[] = {
      {"thumbnail -s 48 " + model + " ", true, "\x89PNG\r\n"},
      {"render " + model + " ", false, "\x89PNG\r\n"},
      {"convert --format stl " + model + " ", false, "solid"},  // --format, whatever OUT's name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Far longer than the output of any of the three jobs, so that a file overwritten without
    // being truncated would keep a tail of x.
    const std::string out = folder.write("held.png", std::string(100000, 'x'));
    // Opened before the run and held through it, as a file manager would. Holding it also keeps
    // the old inode in use, so a replacement cannot happen to get the same inode number and pass
    // for the same file.
    const int held = open(out.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat before {}, after {};
    ASSERT_EQ(fstat(held, &before), 0);
    const Outcome run = cli(c.arguments + out);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    // The inode number behind the name tells the two ways apart: writing into the file keeps it,
    // renaming a new file over it changes it.
    EXPECT_EQ(after.st_ino == before.st_ino, c.sameFile);
    std::string seen(8, '\0');
    // pread takes its position as an argument, so the read starts at the beginning whatever the
    // descriptor's own offset is.
    ASSERT_EQ(pread(held, seen.data(), seen.size(), 0), 8);
    // Checked in both directions: after a thumbnail the held descriptor must show the PNG
    // signature, and after a replacement it must still show the old x bytes.
    EXPECT_EQ(seen.substr(0, c.begins.size()) == c.begins, c.sameFile);
    struct stat heldNow {};
    fstat(held, &heldNow);
    if (c.sameFile) {
      EXPECT_EQ(heldNow.st_size, after.st_size);  // truncated: no old bytes after the picture
    }
    close(held);
    EXPECT_EQ(readFile(out).substr(0, c.begins.size()), c.begins);
  }
}

// A thumbnail takes at most a memory of its own, whatever the system has: a binary STL of no
// bytes on disk (a sparse file) whose facets would need more than kThumbnailMemory, and standard
// input that never ends, give no thumbnail, exit 1, and OUT keeps its bytes. Where the system
// has less room, the thumbnail has less too; the picture comes out of it first.
TEST_F(Companion, AThumbnailTakesAtMostItsOwnMemory) {
  const uint32_t facets = static_cast<uint32_t>(kThumbnailMemory / (3 * sizeof(uint32_t))) + 1;
  std::string header(80, 'h');
  header.append(reinterpret_cast<const char*>(&facets), 4);
  const std::string sparse = folder.write("sparse.stl", header);
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(84 + uint64_t{50} * facets)), 0);
  const struct {
    std::vector<std::string> args;
    std::string input, message;
  } cases[] = {
      {{"thumbnail", "-s", "64", sparse}, "/dev/null", "not enough memory to open: " + sparse},
      {{"thumbnail", "-s", "64", "-"}, "/dev/zero", std::string(kStandardInputTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string out = folder.write("kept.png", "kept");
    std::vector<std::string> args = c.args;
    args.push_back(out);
    const Outcome run = exec(args, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(readFile(out), "kept");
  }

  const Deadline deadline(kThumbnailTime);
  const uint64_t mib = 1 << 20;
  const auto room = [&](uint64_t available, int size) {
    return thumbnailBudget(size, deadline, [=] { return available; }).left();
  };
  EXPECT_LE(room(64 * 1024 * mib, 64), kThumbnailMemory);
  EXPECT_GT(room(64 * 1024 * mib, 64), kThumbnailMemory - 4 * mib);
  EXPECT_LE(room(0, 64), kThumbnailMemory);  // the system does not say
  EXPECT_LE(room(300 * mib, 64), 300 * mib - kMemoryHeadroom);
  EXPECT_GT(room(300 * mib, 64), 300 * mib - kMemoryHeadroom - 4 * mib);
  EXPECT_LT(room(64 * 1024 * mib, 2048), room(64 * 1024 * mib, 64) - 2048 * 2048 * 4);
  EXPECT_THROW(room(kMemoryHeadroom + mib, 2048), ModelTooLarge);
}

// ---- the edges of every option

// Each misuse exits 2 with its message (then the usage, or with --json one JSON object and no
// usage) before any model is read or any file is made; a picture OUT of no known name is the
// viewer's export message, exit 1.
TEST_F(Companion, EachOptionsEdges) {
  const std::string model = kFixtures + "/tinyobjloader_cube.obj";
  const std::string outs = dir + "/outs";
  mkdir(outs.c_str(), 0755);
  const std::string png = outs + "/x.png";
  const std::vector<std::string> render = {"render", model, png};
  const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message, path;
  } cases[] = {
      {{"info"}, 2, "info needs a MODEL", ""},
      {{"info", "--input-format"}, 2, "--input-format needs a value", ""},
      {{"info", "--input-format", "ply", model}, 2, "unknown input format: ply (stl, obj)", ""},
      {{"info", "--input-format", "", model}, 2, "unknown input format:  (stl, obj)", ""},
      {{"info", "--input-format", "STL", model}, 2, "unknown input format: STL (stl, obj)", ""},
      {{"info", "--colour", model}, 2, "unknown option: --colour", ""},
      {{"info", "--input-format", "obj", "--input-format", "obj", model}, 2, "--input-format given twice", ""},
      {{"info", "-", "-"}, 2, "- names standard input once only", ""},
      {{"frobnicate", model}, 2, "unknown command: frobnicate", ""},
      {{"convert", model}, 2, "expected 2 file arguments", ""},
      {{"convert", model, outs + "/x.ply"}, 2, "convert writes .stl or .obj files (or --format stl|obj): " + outs + "/x.ply", outs + "/x.ply"},
      {{"convert", model, outs + "/x"}, 2, "convert writes .stl or .obj files (or --format stl|obj): " + outs + "/x", outs + "/x"},
      {{"convert", "--format", "ply", model, outs + "/x.stl"}, 2, "unknown format: ply (stl, obj)", ""},
      {{"convert", "--format", model, outs + "/x.stl"}, 2, "expected 2 file arguments", ""},
      {{"convert", "--binary", model, outs + "/x.obj"}, 2, "--binary is for STL", ""},
      {{"convert", "--binary", "--format", "obj", model, "-"}, 2, "--binary is for STL", ""},
      {with(render, {"--size"}), 2, "--size needs a value", ""},
      {with(render, {"--size", "0x10"}), 2, "size out of 1x1 to 16384x16384", ""},
      {with(render, {"--size", "10x0"}), 2, "size out of 1x1 to 16384x16384", ""},
      {with(render, {"--size", "-5x10"}), 2, "size out of 1x1 to 16384x16384", ""},
      {with(render, {"--size", "16385x1"}), 2, "size out of 1x1 to 16384x16384", ""},
      {with(render, {"--size", "99999999999x1"}), 2, "bad size: 99999999999x1", ""},
      {with(render, {"--size", "10by10"}), 2, "bad size: 10by10", ""},
      {with(render, {"--size", ""}), 2, "bad size: ", ""},
      {with(render, {"--size", "10x10x10"}), 2, "bad size: 10x10x10", ""},
      {with(render, {"--turn"}), 2, "--turn needs a value", ""},
      {with(render, {"--turn", "nan,0"}), 2, "turn not finite: nan,0", ""},
      {with(render, {"--turn", "0,inf"}), 2, "turn not finite: 0,inf", ""},
      {with(render, {"--turn", "-infinity,-nan"}), 2, "turn not finite: -infinity,-nan", ""},
      {with(render, {"--turn", "1e999,0"}), 2, "bad turn: 1e999,0", ""},
      {with(render, {"--turn", "30"}), 2, "bad turn: 30", ""},
      {with(render, {"--turn", "30,x"}), 2, "bad turn: 30,x", ""},
      {with(render, {"--turn", ","}), 2, "bad turn: ,", ""},
      {with(render, {"--zoom"}), 2, "--zoom needs a value", ""},
      {with(render, {"--zoom", "1001"}), 2, "zoom out of -1000 to 1000: 1001", ""},
      {with(render, {"--zoom", "-1001"}), 2, "zoom out of -1000 to 1000: -1001", ""},
      {with(render, {"--zoom", "2147483647"}), 2, "zoom out of -1000 to 1000: 2147483647", ""},
      {with(render, {"--zoom", "99999999999999999999"}), 2, "bad zoom: 99999999999999999999", ""},
      {with(render, {"--zoom", "1.5"}), 2, "bad zoom: 1.5", ""},
      {with(render, {"--zoom", ""}), 2, "bad zoom: ", ""},
      {with(render, {"--view"}), 2, "--view needs a value", ""},
      {with(render, {"--view", "side"}), 2, "unknown view: side (iso, front, back, left, right, top, bottom)", ""},
      {with(render, {"--view", ""}), 2, "unknown view:  (iso, front, back, left, right, top, bottom)", ""},
      {with(render, {"--view", "top", "--turn", "0,0"}), 2, "--turn and --view do not go together", ""},
      {with(render, {"--background"}), 2, "--background needs a value", ""},
      {with(render, {"--background", "red"}), 2, "bad background: red (#rrggbb or transparent)", ""},
      {with(render, {"--background", "#12345"}), 2, "bad background: #12345 (#rrggbb or transparent)", ""},
      {with(render, {"--background", "#1234567"}), 2, "bad background: #1234567 (#rrggbb or transparent)", ""},
      {with(render, {"--background", "#gg0000"}), 2, "bad background: #gg0000 (#rrggbb or transparent)", ""},
      {with(render, {"--background", "#-12345"}), 2, "bad background: #-12345 (#rrggbb or transparent)", ""},
      {with(render, {"--background", "#12345g"}), 2, "bad background: #12345g (#rrggbb or transparent)", ""},
      {{"render", "--background", "transparent", model, outs + "/x.jpg"}, 2, "a transparent background needs PNG", ""},
      {{"render", "--background", "transparent", "--format", "bmp", model, png}, 2, "a transparent background needs PNG", ""},
      {{"render", "--format", "gif", model, png}, 2, "unknown format: gif (png, bmp, jpg)", ""},
      {{"render", model, "-"}, 2, "a picture on standard output needs --format png|bmp|jpg", ""},
      {{"render", model}, 2, "expected 2 file arguments", ""},
      {with(render, {"--no-overlay", "--no-overlay"}), 2, "--no-overlay given twice", ""},
      {with(render, {"--up"}), 2, "--up needs a value", ""},
      {with(render, {"--up", "z"}), 2, "unknown up axis: z (+z, -z, +y, -y, +x, -x)", ""},
      {with(render, {"--up", "+Y"}), 2, "unknown up axis: +Y (+z, -z, +y, -y, +x, -x)", ""},
      {with(render, {"--up", "+y", "--up", "+y"}), 2, "--up given twice", ""},
      {{"thumbnail", "-s", "64", "--up", "", model, png}, 2, "unknown up axis:  (+z, -z, +y, -y, +x, -x)", ""},
      {{"convert", "--up", "+y", model, outs + "/x.stl"}, 2, "unknown option: --up", ""},
      {{"convert", model, outs + "/x.stl", "--scale"}, 2, "--scale needs a value", ""},
      {{"convert", model, outs + "/x.stl", "--scale", "0"}, 2, "scale not above 0: 0 (--mirror turns a model over)", ""},
      {{"convert", model, outs + "/x.stl", "--scale", "2", "--scale", "-2"}, 2, "scale not above 0: -2 (--mirror turns a model over)", ""},
      {{"convert", model, outs + "/x.stl", "--scale", "1,2"}, 2, "bad scale: 1,2 (F or X,Y,Z)", ""},
      {{"convert", model, outs + "/x.stl", "--translate", "1,2"}, 2, "bad translate: 1,2 (X,Y,Z)", ""},
      {{"convert", model, outs + "/x.stl", "--translate", "1,2,nan"}, 2, "translate not finite: 1,2,nan", ""},
      {{"convert", model, outs + "/x.stl", "--rotate-x", "inf"}, 2, "rotate-x not finite: inf", ""},
      {{"convert", model, outs + "/x.stl", "--rotate-y", "90,0"}, 2, "bad rotate-y: 90,0 (degrees)", ""},
      {{"convert", model, outs + "/x.stl", "--rotate-z", ""}, 2, "bad rotate-z:  (degrees)", ""},
      {{"convert", model, outs + "/x.stl", "--mirror", "zz"}, 2, "unknown mirror plane: zz (xy, yz, xz)", ""},
      {{"convert", model, outs + "/x.stl", "--mirror", "--scale"}, 2, "unknown mirror plane: --scale (xy, yz, xz)", ""},
      {{"info", "--scale", "2", model}, 2, "unknown option: --scale", ""},
      {with(render, {"--rotate-x", "90"}), 2, "unknown option: --rotate-x", ""},
      // Told before the model is read: a missing one is not reached.
      {{"convert", outs + "/missing.stl", outs + "/x.stl", "--scale", "-1"}, 2, "scale not above 0: -1 (--mirror turns a model over)", ""},
      {{"thumbnail", "-s", "64", "--up", "y", outs + "/missing.obj", png}, 2, "unknown up axis: y (+z, -z, +y, -y, +x, -x)", ""},
      {{"render", "--view", "iso", "--up", "x", outs + "/missing.obj", png}, 2, "unknown up axis: x (+z, -z, +y, -y, +x, -x)", ""},
      {{"thumbnail", "-s", model, png}, 2, "expected 2 file arguments", ""},
      {{"thumbnail", "-s", "-1", model, png}, 2, "size out of 1 to 4096", ""},
      {{"thumbnail", "-s", "abc", model, png}, 2, "bad size: abc", ""},
      {{"thumbnail", model, png, "-s"}, 2, "-s needs a value", ""},
      {{"thumbnail", "-s", "64", model, "-"}, 2, "a picture on standard output needs --format png|bmp|jpg", ""},
      {{"thumbnail", "-s", "64", "--format", "tiff", model, png}, 2, "unknown format: tiff (png, bmp, jpg)", ""},
      // Not a misuse: the viewer's Export refuses the name.
      {{"render", model, outs + "/x.gif"}, 1, "Please save as BMP, PNG or JPG.", outs + "/x.gif"},
      {{""}, 2, "unknown command: ", ""},
      {{"convert", model, outs + "/x.stl", "--format"}, 2, "--format needs a value", ""},
      // A value is taken whatever it looks like: "--json" as one asks for no JSON.
      {with(render, {"--size", "--json"}), 2, "bad size: --json", ""},
      {{"info", "--input-format", "--json", model}, 2, "unknown input format: --json (stl, obj)", ""},
      {{"thumbnail", "-s", "--", model, png}, 2, "bad size: --", ""},
      {{"thumbnail", "-s", "0", model, png}, 2, "size out of 1 to 4096", ""},
      {{"thumbnail", "-s", "4097", model, png}, 2, "size out of 1 to 4096", ""},
      {{"thumbnail", "-s", "", model, png}, 2, "bad size: ", ""},
      {{"thumbnail", "-s", "64px", model, png}, 2, "bad size: 64px", ""},
      {{"thumbnail", "-s", "6.4", model, png}, 2, "bad size: 6.4", ""},
      {with(render, {"--size", "0x0"}), 2, "size out of 1x1 to 16384x16384", ""},
      {with(render, {"--size", "1x-1"}), 2, "size out of 1x1 to 16384x16384", ""},
      {with(render, {"--size", "10X10"}), 2, "bad size: 10X10", ""},
      {with(render, {"--size", " 10x10"}), 2, "bad size:  10x10", ""},
      {with(render, {"--zoom", "-x"}), 2, "bad zoom: -x", ""},
      {with(render, {"--zoom", "--1"}), 2, "bad zoom: --1", ""},
      {with(render, {"--zoom", "-1e3"}), 2, "bad zoom: -1e3", ""},
      {with(render, {"--turn", "ten,0"}), 2, "bad turn: ten,0", ""},
      {with(render, {"--turn", "1,2,3"}), 2, "bad turn: 1,2,3", ""},
      {with(render, {"--turn", "30;-20"}), 2, "bad turn: 30;-20", ""},
      {with(render, {"--turn", "0x1e,0"}), 2, "bad turn: 0x1e,0", ""},
      {with(render, {"--turn", "30,"}), 2, "bad turn: 30,", ""},
      {with(render, {"--view", "ISO"}), 2, "unknown view: ISO (iso, front, back, left, right, top, bottom)", ""},
      {{"info", "-x", model}, 2, "unknown option: -x", ""},
      {{"info", "--JSON", model}, 2, "unknown option: --JSON", ""},
      {{"info", "--json=yes", model}, 2, "unknown option: --json=yes", ""},
      {{"render", "--size=10x10", model, png}, 2, "unknown option: --size=10x10", ""},
      {{"info", "--binary", model}, 2, "unknown option: --binary", ""},  // another verb's
      {{"convert", "--format", "STL", model, outs + "/x.stl"}, 2, "unknown format: STL (stl, obj)", ""},
      {{"convert", "--format", "", model, outs + "/x.stl"}, 2, "unknown format:  (stl, obj)", ""},
      {{"convert", "--format", "png", model, outs + "/x.stl"}, 2, "unknown format: png (stl, obj)", ""},
      {{"render", "--format", "jpe", model, png}, 2, "unknown format: jpe (png, bmp, jpg)", ""},
      {{"render", "--format", "stl", model, png}, 2, "unknown format: stl (png, bmp, jpg)", ""},
      {{"thumbnail", "-s", "64", "--format", "PNG", model, png}, 2, "unknown format: PNG (png, bmp, jpg)", ""},
      // After "--" every argument is a file, and "-" still standard input (here empty).
      {{"render", "--", model, png, "--size", "10x10"}, 2, "expected 2 file arguments", ""},
      {{"convert", "--", "--binary", model, outs + "/x.stl"}, 2, "expected 2 file arguments", ""},
      {{"convert", model, "--", outs + "/x.ply"}, 2, "convert writes .stl or .obj files (or --format stl|obj): " + outs + "/x.ply", outs + "/x.ply"},
      {{"info", "--", "--json"}, 1, "cannot open: --json", "--json"},
      {{"info", "--", "-"}, 1, "not an STL or OBJ model: standard input", "-"},
      {{"thumbnail", "-s", "64", "--", "-s", png}, 1, "cannot open: -s", "-s"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin() + 1, "--json");
      std::string shown;
      for (const std::string& a : args) shown += " " + a;
      SCOPED_TRACE(shown);
      const Outcome run = exec(args);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, "");
      if (json) {
        EXPECT_EQ(run.err, "{\"error\": \"" + c.message + "\"" + (c.path.empty() ? "" : ", \"path\": \"" + c.path + "\"") + "}\n");
      } else if (c.status == 2) {
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "ruruziv3d-cli: " + c.message + "\n");
        EXPECT_NE(run.err.find("usage: ruruziv3d-cli info"), std::string::npos);
      } else {
        EXPECT_EQ(run.err, c.message + "\n");
      }
      EXPECT_TRUE(test::namesIn(outs).empty()) << "a file was made";
    }
  }
  // The edges that are no misuse.
  for (const std::vector<std::string>& more : std::vector<std::vector<std::string>>{
           {"--zoom", "1000"}, {"--zoom", "-1000"}, {"--zoom", "0"}, {"--zoom", "-5"}, {"--zoom", "-0"}, {"--turn", "-720,1e-300"}, {"--size", "1x1"},
           {"--background", "#FFffFF"}, {"--view", "iso"}, {"--no-overlay"}, {"--up", "-x"}, {"--view", "top", "--up", "+y"},
           {"--view", "bottom", "--zoom", "-1000"}, {"--view", "front", "--zoom", "1000"}}) {
    SCOPED_TRACE(more[0]);
    const Outcome run = exec(with(render, more));
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

// A named view shows its side square on: that side's middle is the nearest to the eye (which
// looks along +y), with the up of the model up on the screen; iso brings the corner
// (+x, -y, +z) right in front of the eye.
TEST(CompanionViews, EachNameShowsItsSide) {
  using V = std::array<double, 3>;
  const struct {
    const char* name;
    // `facing` points from the model's centre to the side, or for iso the corner, that must come
    // nearest to the eye; `up` is the model direction that must point up on the screen.
    V facing, up;
  } cases[] = {
      {"front", {0, -1, 0}, {0, 0, 1}}, {"back", {0, 1, 0}, {0, 0, 1}},  {"left", {-1, 0, 0}, {0, 0, 1}},
      {"right", {1, 0, 0}, {0, 0, 1}},  {"top", {0, 0, 1}, {0, 1, 0}},   {"bottom", {0, 0, -1}, {0, -1, 0}},
      {"iso", {1, -1, 1}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = namedView(c.name);
    ASSERT_TRUE(view);
    ViewState state;
    state.u = view->first, state.v = view->second;
    // Taken from the renderer's own VertexTurn, so that the test follows the signs and the units
    // with which pictures are really turned.
    const VertexTurn turn = VertexTurn::of(state);
    const auto turned = [&](V p) {
      // First the turn about z, on x and y, then the tilt about x, on y and z. Rotations do not
      // commute, so the order has to be that of the projection.
      turnInPlane(p[0], p[1], turn.cz, turn.sz);
      turnInPlane(p[1], p[2], turn.cx, turn.sx);
      return p;
    };
    // Turning keeps lengths, so the vector must arrive with the length it had: 1 for the sides and
    // √3 for the corner (1, -1, 1).
    const double length = std::sqrt(c.facing[0] * c.facing[0] + c.facing[1] * c.facing[1] + c.facing[2] * c.facing[2]);
    const V toEye = turned(c.facing);
    EXPECT_NEAR(toEye[0], 0, 1e-12);
    // The eye lies on the negative y side and looks along +y, so what faces it has to end up at y
    // = -length with nothing left in x and z.
    EXPECT_NEAR(toEye[1], -length, 1e-12);
    EXPECT_NEAR(toEye[2], 0, 1e-12);
    // For the six sides this comes out as 1. For iso the tilt leaves √(2/3), about 0.816, which is
    // why the bound is 0.8.
    EXPECT_GT(turned(c.up)[2], 0.8);  // up stays up (for iso tilted towards the eye)
  }
  // View names are matched with their case, and an unknown name gives no value.
  EXPECT_FALSE(namedView("Front"));
}

// The rectangle of the pixels unlike the top left one (the background): {left, top, right,
// bottom}, inclusive.
std::array<int, 4> linesBox(const Picture& picture) {
  std::array<int, 4> box{picture.w, picture.h, -1, -1};
  for (int y = 0; y < picture.h; ++y)
    for (int x = 0; x < picture.w; ++x)
      if (picture.at(x, y) != picture.at(0, 0)) box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
  return box;
}

// A named view frames the model wherever it lies, as a thumbnail does: each side of a box far
// from the origin fills 90 % of the picture's width or height, centred, inside it; presses of
// Zoom In and Zoom Out go closer and farther from there. (Turned about the origin, as --turn
// turns it, the box leaves the picture.)
TEST_F(Companion, NamedViewsFrameTheModel) {
  const struct {
    std::string name, bytes;
  } models[] = {
      {"far.stl", stlText(boxTriangles({1000, -2000, 500}, {1004, -1998, 501}))},
      {"centred.stl", stlText(boxTriangles({-1, -1, -1}, {1, 1, 1}))},
  };
  constexpr int kW = 320, kH = 200;
  const auto picture = [&](const std::string& model, std::vector<std::string> more) {
    std::vector<std::string> args = {"render", model, dir + "/view.png", "--size", "320x200", "--no-overlay"};
    args.insert(args.end(), more.begin(), more.end());
    const Outcome run = exec(args);
    EXPECT_EQ(run.status, 0) << run.err;
    Picture p;
    EXPECT_TRUE(readPicture(dir + "/view.png", p));
    return p;
  };
  for (const auto& [name, bytes] : models) {
    const std::string model = folder.write(name, bytes);
    for (const char* view : {"iso", "front", "back", "left", "right", "top", "bottom"}) {
      SCOPED_TRACE(name + " " + view);
      const auto [left, top, right, bottom] = linesBox(picture(model, {"--view", view}));
      EXPECT_GE(left, 1);
      EXPECT_GE(top, 1);
      EXPECT_LE(right, kW - 2);
      EXPECT_LE(bottom, kH - 2);
      const double filled = std::max((right - left + 1) / double(kW), (bottom - top + 1) / double(kH));
      EXPECT_GE(filled, 0.88);
      EXPECT_LE(filled, 0.92);
      EXPECT_LE(std::abs(left + right - (kW - 1)), 2);
      EXPECT_LE(std::abs(top + bottom - (kH - 1)), 2);
    }
  }
  const std::string far = dir + "/far.stl";
  const auto width = [](const std::array<int, 4>& box) { return box[2] - box[0] + 1; };
  const int fitted = width(linesBox(picture(far, {"--view", "iso"})));
  EXPECT_GT(width(linesBox(picture(far, {"--view", "iso", "--zoom", "2"}))), 1.2 * fitted);
  EXPECT_LT(width(linesBox(picture(far, {"--view", "iso", "--zoom", "-2"}))), 0.9 * fitted);
  EXPECT_EQ(linesBox(picture(far, {"--turn", "-45,35.264389682754654"}))[2], -1);  // nothing in the picture
}

// A thumbnail and a named view stand an OBJ model on y and an STL model on z, whether the name
// or the content says which it is, unless --up names another axis; a render without --view is
// the viewer's picture, z up, unless --up is given. A tower along its up axis is taller than
// wide in the picture, and lies when taken with another up.
TEST_F(Companion, PicturesStandTheModelOnItsUp) {
  const std::string yTower = boxObj({0, 0, 0}, {1, 6, 1});
  const std::string objTower = folder.write("tower.obj", yTower), objByContent = folder.write("tower", yTower);
  const std::string stlTower = folder.write("tower.stl", binaryStl(boxTriangles({0, 0, 0}, {1, 1, 6})));
  const std::string out = dir + "/up.png";
  const struct {
    std::vector<std::string> args;
    bool upright;
    std::string input = "/dev/null";
  } cases[] = {
      {{"thumbnail", "-s", "96", objTower, out}, true},
      {{"thumbnail", "-s", "96", objByContent, out}, true},
      {{"thumbnail", "-s", "96", "-", out}, true, objTower},
      {{"thumbnail", "-s", "96", stlTower, out}, true},
      {{"thumbnail", "-s", "96", "--up", "-y", objTower, out}, true},
      {{"thumbnail", "-s", "96", "--up", "+z", objTower, out}, false},
      {{"thumbnail", "-s", "96", "--up", "+x", objTower, out}, false},
      {{"thumbnail", "-s", "96", "--up", "+y", stlTower, out}, false},
      {{"thumbnail", "-s", "96", "--input-format", "stl", "--up", "-z", stlTower, out}, true},
      {{"render", "--view", "front", "--no-overlay", objTower, out}, true},
      {{"render", "--view", "iso", "--no-overlay", objTower, out}, true},
      {{"render", "--view", "iso", "--no-overlay", "--up", "+z", objTower, out}, false},
      {{"render", "--view", "iso", "--no-overlay", stlTower, out}, true},
      {{"render", "--view", "iso", "--no-overlay", "--up", "-x", stlTower, out}, false},
      {{"render", "--turn", "-45,35", "--no-overlay", objTower, out}, false},
      {{"render", "--turn", "-45,35", "--no-overlay", "--up", "+y", objTower, out}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const Outcome run = exec(c.args, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture picture;
    ASSERT_TRUE(readPicture(out, picture));
    const auto [left, top, right, bottom] = c.args[0] == "thumbnail" ? drawnBox(picture) : linesBox(picture);
    const int w = right - left + 1, h = bottom - top + 1;
    if (c.upright) {
      EXPECT_GT(h, 1.5 * w);
    } else {
      EXPECT_GT(w, h);
    }
  }
}

// A gear, `teeth` teeth between radii 10 and 12, 2 thick, lying on the xy plane: its rim a
// polygon at the bottom and at the top, and a quad for each side.
std::pair<std::vector<Xyz>, std::vector<std::vector<int>>> gear(int teeth) {
  std::vector<Xyz> points;
  const int n = 4 * teeth;
  for (int z : {0, 2})
    for (int i = 0; i < n; ++i) {
      const double angle = 2 * M_PI * i / n, r = i % 4 == 1 || i % 4 == 2 ? 12 : 10;
      points.push_back({r * std::cos(angle), r * std::sin(angle), double(z)});
    }
  std::vector<std::vector<int>> faces(2);
  for (int i = 0; i < n; ++i) {
    faces[0].push_back(n - 1 - i);
    faces[1].push_back(n + i);
    faces.push_back({i, (i + 1) % n, n + (i + 1) % n, n + i});
  }
  return {points, faces};
}

// A flat model is seen well off its plane, so that its outline reads: a gear's thumbnail is no
// comb of its teeth's upright edges (as from 20° above a gear on z, or 28° off one across x),
// whichever way it lies. Its picture's shorter side is then well over half the longer.
TEST_F(Companion, FlatModelsAreSeenOffTheirPlane) {
  const auto [points, faces] = gear(12);
  const auto turned = [&](auto axes) {
    std::vector<Xyz> moved;
    for (const Xyz& p : points) moved.push_back(axes(p));
    return moved;
  };
  const auto triangles = [&](const std::vector<Xyz>& at) {
    std::vector<std::array<Xyz, 3>> t;
    for (const auto& face : faces)
      for (size_t k = 1; k + 1 < face.size(); ++k) t.push_back({at[face[0]], at[face[k]], at[face[k + 1]]});
    return t;
  };
  const std::pair<std::string, std::string> models[] = {
      {"on-z.stl", stlText(triangles(points))},
      {"across-x.stl", stlText(triangles(turned([](const Xyz& p) { return Xyz{p[2], p[0], p[1]}; })))},
      {"across-y.stl", stlText(triangles(turned([](const Xyz& p) { return Xyz{p[0], p[2], p[1]}; })))},
      // Lying in a y-up OBJ: across y in the file, on z once stood up.
      {"on-y-up.obj", objText(turned([](const Xyz& p) { return Xyz{p[0], p[2], -p[1]}; }), faces)},
  };
  for (const auto& [name, bytes] : models) {
    SCOPED_TRACE(name);
    const std::string out = dir + "/" + name + ".png";
    ASSERT_EQ(cli("thumbnail -s 128 " + folder.write(name, bytes) + " " + out).status, 0);
    Picture picture;
    ASSERT_TRUE(readPicture(out, picture));
    const auto [left, top, right, bottom] = drawnBox(picture);
    const int w = right - left + 1, h = bottom - top + 1;
    EXPECT_GE(std::min(w, h), 0.6 * std::max(w, h)) << w << " x " << h;
  }
}

// What the overlay and the background change, and nothing else.
TEST_F(Companion, RenderLooks) {
  const std::string model = kFixtures + "/tinyobjloader_cube.obj";
  // Renders the cube with the same size and view each time, so the pictures differ by the options
  // in `more` alone. look.png is overwritten by each call and decoded before the next one.
  const auto picture = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"render", model, dir + "/look.png", "--size", "160x120", "--view", "iso"};
    args.insert(args.end(), more.begin(), more.end());
    const Outcome run = exec(args);
    EXPECT_EQ(run.status, 0) << run.err;
    Picture p;
    EXPECT_TRUE(readPicture(dir + "/look.png", p));
    return p;
  };
  const auto colours = [](const Picture& p) {
    std::set<std::array<uint8_t, 4>> seen(p.rgba.begin(), p.rgba.end());
    return seen;
  };
  // The same values as kBackgroundColor and kLineColor, written out here so that a change of
  // either constant is noticed.
  const std::array<uint8_t, 4> background{47, 79, 79, 255}, line{248, 248, 255, 255};
  // The overlay's text is drawn smooth: colours beyond the background's and the lines'.
  EXPECT_GT(colours(picture({})).size(), 2u);
  // Exactly two colours also means that lines are drawn without smoothing, which would add
  // mixtures of the two.
  EXPECT_EQ(colours(picture({"--no-overlay"})), (std::set<std::array<uint8_t, 4>>{background, line}));
  EXPECT_EQ(colours(picture({"--no-overlay", "--background", "#10a0Ff"})),
            (std::set<std::array<uint8_t, 4>>{{16, 160, 255, 255}, line}));
  const Picture clear = picture({"--no-overlay", "--background", "transparent"});
  EXPECT_TRUE(clear.hasAlpha);
  // Untouched pixels are zero in all four channels, and the lines keep their full colour and alpha
  // on the transparent ground.
  EXPECT_EQ(colours(clear), (std::set<std::array<uint8_t, 4>>{{0, 0, 0, 0}, line}));
  // Opaque pictures keep no alpha channel.
  EXPECT_FALSE(picture({"--no-overlay", "--background", "#000000"}).hasAlpha);
}

// ---- standard input and output, and "--"

TEST_F(Companion, StandardInputAndOutput) {
  const std::string model = kFixtures + "/numpy-stl_binary_Cube.stl", obj = kFixtures + "/tinyobjloader_cube.obj";
  // Read whole and known by its content, as an unnamed file; the report is the file's.
  EXPECT_EQ(exec({"info", "-"}, model).out, exec({"info", model}).out);
  EXPECT_EQ(exec({"info", "-"}, obj).out, exec({"info", obj}).out);
  // STL text under an .obj name, so that the name and the content point to different readers and
  // --input-format has something to decide.
  const std::string stlAsTxt = folder.write("stl-inside.obj", stlText(tetrahedron(1)));
  // 30 characters are the length of this first line without its line end; the rest of the report
  // is left out of the comparison.
  EXPECT_EQ(exec({"info", "--input-format", "stl", "-"}, stlAsTxt).out.substr(0, 30), "4 vertices and 4 faces loaded.");
  EXPECT_EQ(exec({"info", "--input-format", "stl", stlAsTxt}).out.substr(0, 30), "4 vertices and 4 faces loaded.");
  EXPECT_EQ(exec({"info", stlAsTxt}).out.substr(0, 30), "0 vertices and 0 faces loaded.");  // the name decides
  const Outcome json = exec({"info", "--json", "-"}, model);
  EXPECT_NE(json.out.find(", \"path\": \"-\"}\n"), std::string::npos);
  const Outcome words = exec({"info", "-"}, folder.write("words", "some words\n"));
  EXPECT_EQ(words.status, 1);
  EXPECT_EQ(words.err, "not an STL or OBJ model: standard input\n");
  // A folder can be opened for reading, so exec() succeeds in handing it over, and it is the
  // companion's first read that fails. The system's reason is not compared, just the words before
  // it.
  const Outcome folderIn = exec({"info", "-"}, dir);
  EXPECT_EQ(folderIn.status, 1);
  EXPECT_EQ(folderIn.err.rfind("cannot read standard input: ", 0), 0u) << folderIn.err;

  // Each job's output on standard output is the bytes it writes into OUT, and so is its output
  // from standard input.
  const std::string out = dir + "/out";
  // `format` serves twice: as the extension of the named output and as the value of --format when
  // the output is a stream, which has no name to go by.
  const struct {
    std::vector<std::string> args;  // "OUT" for the output, "MODEL" for the model
    const char* format;
  } jobs[] = {
      {{"convert", "MODEL", "OUT"}, "stl"},
      {{"convert", "--binary", "MODEL", "OUT"}, "stl"},
      {{"convert", "MODEL", "OUT"}, "obj"},
      {{"render", "MODEL", "OUT", "--size", "64x48"}, "png"},
      {{"render", "MODEL", "OUT", "--size", "64x48"}, "jpg"},
      {{"thumbnail", "-s", "40", "MODEL", "OUT"}, "png"},
  };
  for (const auto& job : jobs) {
    // Replaces whole arguments that equal MODEL or OUT, not parts of them, so the other arguments
    // of the job pass through unchanged.
    const auto args = [&](const std::string& modelArgument, const std::string& outArgument) {
      std::vector<std::string> a = job.args;
      std::replace(a.begin(), a.end(), std::string("MODEL"), modelArgument);
      std::replace(a.begin(), a.end(), std::string("OUT"), outArgument);
      return a;
    };
    SCOPED_TRACE(job.args[0] + " to " + job.format);
    const std::string named = out + "." + job.format;
    ASSERT_EQ(exec(args(model, named)).status, 0);
    const std::string bytes = readFile(named);
    std::vector<std::string> streamedArgs = args(model, "-");
    // On standard output convert writes STL unless told otherwise, so the stl rows leave the
    // option out and test that default; the other rows must say what they want.
    if (std::string(job.format) != "stl") streamedArgs.insert(streamedArgs.begin() + 1, {"--format", job.format});
    const Outcome streamed = exec(streamedArgs);
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_TRUE(streamed.out == bytes);
    // Removed so that the next run has to make the file itself. If it stayed, a run that wrote
    // nothing would still compare equal.
    unlink(named.c_str());
    EXPECT_EQ(exec(args("-", named), model).status, 0);
    EXPECT_TRUE(readFile(named) == bytes);
  }
  EXPECT_EQ(exec({"convert", "-", "-"}, model).out, exec({"convert", model, "-"}).out);

  // "--" ends the options: a file may begin with "-".
  folder.write("-odd.obj", boxObj({0, 0, 0}, {1, 1, 1}));
  // The working directory belongs to the whole process and exec()'s children inherit it. It is
  // changed so that "-odd.obj" can be given as a bare name beginning with "-", and it must be put
  // back for the tests that follow.
  char here[4096];
  ASSERT_TRUE(getcwd(here, sizeof here));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(exec({"info", "--", "-odd.obj"}).out.substr(0, 30), "8 vertices and 6 faces loaded.");
  // Without "--" the same name is taken for an option and ends in a misuse.
  EXPECT_EQ(exec({"info", "-odd.obj"}).status, 2);
  EXPECT_EQ(exec({"convert", "--", "-odd.obj", "-odd.stl"}).status, 0);
  EXPECT_TRUE(exists("-odd.stl"));
  EXPECT_EQ(exec({"info", "--", "--json"}).err, "cannot open: --json\n");
  // The checks since the first chdir are EXPECTs, which carry on after a failure, so this line is
  // still reached when one of them does not hold.
  ASSERT_EQ(chdir(here), 0);
}

// Output that cannot be written is an error that names it, for every job.
TEST_F(Companion, OutputThatCannotBeWritten) {
  const std::string model = kFixtures + "/tinyobjloader_cube.obj";
  const std::vector<std::vector<std::string>> jobs = {
      {"info", model}, {"info", "--json", model}, {"convert", model, "-"}, {"render", "--format", "bmp", model, "-"},
      {"thumbnail", "-s", "16", "--format", "png", model, "-"}, {"--help"}, {"--version"}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job[0] + " " + (job.size() > 1 ? job[1] : ""));
    const bool json = job.size() > 1 && job[1] == "--json";
    // Linux's /dev/full opens normally and fails each write with "No space left on device". A
    // program that buffers its output may not notice before it flushes, so this also covers the
    // check at the very end of a job.
    const Outcome full = exec(job, "/dev/null", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, json ? "{\"error\": \"cannot write standard output: No space left on device\", \"path\": \"-\"}\n"
                             : "cannot write standard output: No space left on device\n");
    // Here the descriptor does not exist at all, so the error is "Bad file descriptor", which
    // needs handling of its own before or at the first write.
    const Outcome closed = exec(job, "/dev/null", kClosed);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, json ? "{\"error\": \"cannot write standard output: Bad file descriptor\", \"path\": \"-\"}\n"
                               : "cannot write standard output: Bad file descriptor\n");
  }
  // A file named as OUT is not standard output, even with it closed.
  EXPECT_EQ(exec({"convert", model, dir + "/fine.stl"}, "/dev/null", kClosed).status, 0);
  // A newly opened file gets the lowest free descriptor, and with standard output closed that can
  // be number 1. The end of the text shows that OUT was written even so.
  EXPECT_NE(readFile(dir + "/fine.stl").find("endsolid"), std::string::npos);
}

// ---- JSON errors

// Paths and messages of any bytes come out as valid JSON strings: quotes, backslashes and
// control characters escaped, bytes that are no UTF-8 as the viewer's messages show them.
TEST_F(Companion, JsonErrorsEscapeEveryByte) {
  // One name with a quote, a backslash, a line feed, a tab, the control byte 1, a lone 0xFF that
  // is no UTF-8, and the two bytes of a valid é. No file of that name exists, so the path comes
  // back in the error.
  const std::string name = dir + "/a\"b\\c\nd\te\x01\xFF\xC3\xA9.stl";
  const std::string escaped = dir + "/a\\\"b\\\\c\\u000ad\\u0009e\\u0001\\\\xFF\xC3\xA9.stl";
  const Outcome run = exec({"info", "--json", name});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "{\"error\": \"cannot open: " + escaped + "\", \"path\": \"" + escaped + "\"}\n");
  // JSON would allow this byte unescaped, but it is a control character and is written as one.
  EXPECT_EQ(jsonString("\x7F"), "\"\\u007f\"");
  // A file or format error of a model that reads names it as "path".
  const std::string bad = folder.write("bad.obj", "v 0 0 0\nf 1 2 3\n");
  EXPECT_EQ(exec({"convert", "--json", bad, dir + "/x.stl"}).err,
            "{\"error\": \"OBJ face index out of range: 2\", \"path\": \"" + bad + "\"}\n");
  EXPECT_FALSE(exists("x.stl"));
}

// A field of the file reaches the terminal with its control bytes as \xNN, a NUL included,
// and in JSON as the same text.
TEST_F(Companion, FieldsOfTheFileReachTheTerminalEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {folder.write("nul.stl", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3" + std::string(1, '\0') +
                                   "\nvertex 4 5 6\nvertex 7 8 9\nendloop\nendfacet\nendsolid a\n"),
       "invalid float: 3\\x00"},
      {folder.write("escape.obj", "v 1 2 \x1b]0;title\x07\n"), "invalid float: \\x1B]0;title\\x07"},
  };
  for (const auto& [model, message] : cases) {
    EXPECT_EQ(exec({"info", model}).err, message + "\n");
    std::string json;  // each backslash escaped
    for (const char c : message) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(exec({"info", "--json", model}).err, "{\"error\": \"" + json + "\", \"path\": \"" + model + "\"}\n");
  }
}

// ---- every value in JSON

// info --json of models whose figures are not finite, undefined or at the ends of the doubles:
// every line is one object that a strict JSON parser takes (Python's, which is told to refuse
// NaN and Infinity), and what cannot be a number is null: bounds without a finite vertex, a
// size or an area past the largest double, a volume not to be had.
TEST_F(Companion, InfoJsonIsJsonForEveryValue) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  // A closed tetrahedron with legs of length a: its area is (3 + √3) / 2 · a², about 2.366 a², and
  // its volume a³ / 6. With a = 1e150 the area, near 2.4e300, still fits a double while a³ does
  // not; with 1e300 even a² overflows, so both become null.
  const auto tetrahedronObj = [](const std::string& a) {
    return "v 0 0 0\nv " + a + " 0 0\nv 0 " + a + " 0\nv 0 0 " + a + "\n" +
           "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
  };
  const struct {
    std::string name, text;
    // Compared as text, so the way numbers are written is part of the check: 0.0 and not 0, 1e+150
    // with its sign, and -0.0 kept apart from 0.0.
    std::string figures;  // from "min" to "volume", as the line has them
  } rows[] = {
      {"empty.obj", "", R"("min": null, "max": null, "size": null, "area": 0.0, "volume": null)"},
      {"points.obj", "v 0 0 0\nv 1 0 0\n",
       R"("min": [0.0, 0.0, 0.0], "max": [1.0, 0.0, 0.0], "size": [1.0, 0.0, 0.0], "area": 0.0, "volume": null)"},
      {"closed.obj", tetrahedronObj("1"),
       R"("min": [0.0, 0.0, 0.0], "max": [1.0, 1.0, 1.0], "size": [1.0, 1.0, 1.0], "area": 2.3660254037844384, )"
       R"("volume": 0.16666666666666666)"},
      {"nan-point.obj", "v nan nan nan\n", R"("min": null, "max": null, "size": null, "area": 0.0, "volume": null)"},
      // A coordinate that is NaN is passed over by the bounds; the area and volume it reaches are none.
      {"nan-corner.obj", "v nan 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n",
       R"("min": [0.0, 0.0, 0.0], "max": [0.0, 1.0, 1.0], "size": [0.0, 1.0, 1.0], "area": null, "volume": null)"},
      {"nan-in-closed.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv nan 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n",
       R"("min": [0.0, 0.0, 0.0], "max": [1.0, 1.0, 1.0], "size": [1.0, 1.0, 1.0], "area": null, "volume": null)"},
      {"inf.obj", "v inf 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n",
       R"("min": [0.0, 0.0, 0.0], "max": null, "size": null, "area": null, "volume": null)"},
      {"infinities.obj", "v -inf 0 0\nv inf 1 0\nv 0 0 -inf\nf 1 2 3\n",
       R"("min": null, "max": null, "size": null, "area": null, "volume": null)"},
      // Bounds at the largest doubles: their size overflows.
      {"widest.obj", "v 1.7976931348623157e308 0 0\nv -1.7976931348623157e308 1 0\nv 0 0 1\nf 1 2 3\n",
       R"("min": [-1.7976931348623157e+308, 0.0, 0.0], "max": [1.7976931348623157e+308, 1.0, 1.0], "size": null, )"
       R"("area": null, "volume": null)"},
      {"huge.obj", tetrahedronObj("1e150"),
       R"("min": [0.0, 0.0, 0.0], "max": [1e+150, 1e+150, 1e+150], "size": [1e+150, 1e+150, 1e+150], )"
       R"("area": 2.3660254037844385e+300, "volume": null)"},
      {"huger.obj", tetrahedronObj("1e300"),
       R"("min": [0.0, 0.0, 0.0], "max": [1e+300, 1e+300, 1e+300], "size": [1e+300, 1e+300, 1e+300], )"
       R"("area": null, "volume": null)"},
      {"tiniest.obj", "v 5e-324 0 0\nv 0 5e-324 0\nv 0 0 5e-324\nf 1 2 3\n",
       R"("min": [0.0, 0.0, 0.0], "max": [5e-324, 5e-324, 5e-324], "size": [5e-324, 5e-324, 5e-324], "area": 0.0, )"
       R"("volume": null)"},
      {"negative-zero.obj", "v -0 -0 -0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n",
       R"("min": [-0.0, -0.0, -0.0], "max": [-0.0, 1.0, 1.0], "size": [0.0, 1.0, 1.0], "area": 0.5, "volume": null)"},
  };
  std::vector<std::string> args = {"info", "--json"};
  // All models go into one run, which prints one line for each in this order; the loop at the end
  // pairs lines with rows by position.
  for (const auto& row : rows) args.push_back(folder.write(row.name, row.text));
  const Outcome run = exec(args);
  // Figures that are infinite or undefined are no error: the run must still exit 0.
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string lines = folder.write("lines.json", run.out);
  const std::string strict =
      "import json, sys\n"
      "def refuse(constant): raise ValueError('not JSON: ' + constant)\n"
      "for line in open(sys.argv[1]):\n"
      "    assert type(json.loads(line, parse_constant=refuse)) is dict, line\n";
  const std::string script = folder.write("strict.py", strict);
  EXPECT_EQ(std::system(("python3 " + script + " " + lines).c_str()), 0) << run.out;
  std::istringstream each(run.out);
  for (const auto& row : rows) {
    std::string line;
    ASSERT_TRUE(std::getline(each, line)) << row.name;
    // Cuts out the part between the counts and the edge figures, so a row need not repeat what is
    // tested elsewhere. The separator before "open_edges" is left out as well.
    const size_t from = line.find("\"min\""), to = line.find(", \"open_edges\"");
    ASSERT_NE(from, std::string::npos) << line;
    ASSERT_NE(to, std::string::npos) << line;
    EXPECT_EQ(line.substr(from, to - from), row.figures) << row.name;
  }
}

// ---- several models

// One report each, in the order given however long each takes, an error among them told and
// passed over, and exit 1 at the end.
TEST_F(Companion, InfoOnSeveralModels) {
  // The first is the slowest to read, so that it would come last if the order were not kept.
  std::vector<Xyz> points;
  std::vector<std::vector<int>> faces;
  // Makes 301 × 301 = 90601 points and 90000 quads, against 8 and 6 for each of the boxes after
  // it.
  const int n = 300;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) points.push_back({double(i), double(j), 0});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) faces.push_back({i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1, i * (n + 1) + j + 1});
  std::vector<std::string> models = {folder.write("large.obj", objText(points, faces))};
  // Each box has its own width, 1 + k, so that a report can be traced to its model: the size [5.0,
  // 1.0, 1.0] looked for below is that of box4.
  for (int k = 0; k < 40; ++k) models.push_back(folder.write("box" + std::to_string(k) + ".obj", boxObj({0, 0, 0}, {1.0 + k, 1, 1})));
  // Placed in the middle, at index 20 between box18 and box19, so that there are models to report
  // on both before and after the failure.
  models.insert(models.begin() + 20, dir + "/missing.stl");

  std::vector<std::string> args = {"info", "--json"};
  args.insert(args.end(), models.begin(), models.end());
  const Outcome json = exec(args);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "{\"error\": \"cannot open: " + dir + "/missing.stl\", \"path\": \"" + dir + "/missing.stl\"}\n");
  std::istringstream lines(json.out);
  std::vector<std::string> paths;
  for (std::string line; std::getline(lines, line);) {
    // Searched from the end because the path is the last member of the line.
    const size_t at = line.rfind(", \"path\": \"");
    ASSERT_NE(at, std::string::npos);
    // The marker is 11 characters long and the line ends in a quote and a brace, 2 more, so the
    // path takes up what is left: size - at - 11 - 2.
    paths.push_back(line.substr(at + 11, line.size() - at - 13));
  }
  std::vector<std::string> read = models;
  // The same index as in the insert above. The missing model must leave no line on standard
  // output, while the others keep their order.
  read.erase(read.begin() + 20);
  EXPECT_EQ(paths, read);
  EXPECT_NE(json.out.find("\"size\": [5.0, 1.0, 1.0]"), std::string::npos);

  // In text each report follows its path, a blank line between; the error names its model.
  const Outcome text = exec({"info", models[1], models[20], models[2]});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, dir + "/missing.stl: cannot open: " + dir + "/missing.stl\n");
  // Each report must be, byte for byte, what a run on that model alone prints, under a line with
  // its path. The missing model between the two adds no header and no second blank line.
  EXPECT_EQ(text.out, models[1] + ":\n" + exec({"info", models[1]}).out + "\n" + models[2] + ":\n" + exec({"info", models[2]}).out);
  // One model: no header, as before.
  EXPECT_EQ(exec({"info", models[1]}).out.substr(0, 30), "8 vertices and 6 faces loaded.");
}

}  // namespace
