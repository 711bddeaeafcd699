// Files that change while they are read: a model is only ever what one whole state of the file
// says. A writer thread changes the file at the readers' seam, between their chunks and batches.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/ModelFile.h"
#include "files/ParallelForms.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

// `facets` facets of STL text, each number of the same width: the texts of two marks have the
// same size and different vertices.
std::string text(int facets, char mark) {
  std::string out = "solid s\n";
  char line[160];
  for (int f = 0; f < facets; ++f) {
    std::snprintf(line, sizeof line,
                  "facet normal 0 0 1\nouter loop\nvertex %06d.%c 0 0\nvertex 0 %06d.%c 0\nvertex 0 0 %06d.%c\n"
                  "endloop\nendfacet\n",
                  f, mark, f, mark, f, mark);
    out += line;
  }
  return out + "endsolid s\n";
}

std::string binary(uint32_t facets, float mark) {
  std::string bytes(80, 'h');
  bytes.append(reinterpret_cast<const char*>(&facets), 4);
  for (uint32_t f = 0; f < facets; ++f) {
    const float corners[12] = {0, 0, 1, float(f), mark, 0, 0, float(f), mark, mark, 0, float(f)};
    bytes.append(reinterpret_cast<const char*>(corners), 48);
    bytes.append(2, '\0');
  }
  return bytes;
}

std::string obj(int vertices, char mark) {
  std::string out;
  char line[64];
  for (int v = 0; v < vertices; ++v) {
    std::snprintf(line, sizeof line, "v %07d.%c 1 2\n", v, mark);
    out += line;
  }
  for (int v = 3; v <= vertices; ++v) out += "f " + std::to_string(v - 2) + " " + std::to_string(v - 1) + " " + std::to_string(v) + "\n";
  return out;
}

void writeInPlace(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_TRUE(file);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

void rewrite(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Sets the readers' seam for as long as it lives: where `at` says of the offset a reading is
// at, `change` runs on a writer thread while the reading waits; once, or every time.
class WriterAtTheSeam {
 public:
  enum class When { Once, EveryTime };
  WriterAtTheSeam(std::function<bool(uint64_t)> at, When when, std::function<void()> change) {
    beforeReadingForTests = [this, at, when, change](uint64_t offset) {
      const std::lock_guard<std::mutex> one(mutex_);  // OBJ pieces come on several threads
      if (!at(offset) || (when == When::Once && changes_ > 0)) return;
      ++changes_;
      std::async(std::launch::async, change).get();
    };
  }
  ~WriterAtTheSeam() { beforeReadingForTests = nullptr; }
  int changes() const { return changes_; }

 private:
  std::mutex mutex_;
  int changes_ = 0;
};

// The model's counts and a digest of its coordinates and faces, or the error's message.
std::string outcome(const std::string& path) {
  try {
    const auto meshes = readModelFile(path);
    std::string all;
    size_t vertices = 0, faces = 0;
    for (const MeshPtr& mesh : meshes) {
      vertices += mesh->vertices.size();
      faces += mesh->faces.size();
      for (const PointPtr& p : mesh->vertices)
        for (const double c : {p->x, p->y, p->z}) all.append(reinterpret_cast<const char*>(&c), sizeof c);
      for (const auto face : mesh->faces)
        for (size_t i = 0; i < face.size(); ++i) all += std::to_string(face[i]) + " ";
    }
    return std::to_string(meshes.size()) + " meshes, " + std::to_string(vertices) + "/" + std::to_string(faces) +
           ", digest " + std::to_string(std::hash<std::string>()(all));
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Each file changed once while it is read, however it is read: the model is the new file's,
// the same as a reading of it at rest, on one thread and on several.
TEST(ChangingFiles, AFileChangedWhileItIsReadGivesTheNewFilesModel) {
  test::TempFolder folder;
  const std::string bigText = text(40000, '1'), bigBinary = binary(100000, 1), bigObj = obj(300000, '1');
  ASSERT_TRUE(worthReadingInChunks(bigText.size()) && worthReadingInChunks(bigBinary.size()));
  // Where the change comes: between two chunks, batches or pieces, or once a whole file is read.
  const auto pastTheStart = [](uint64_t offset) { return offset > 0; };
  const auto pastAMegabyte = [](uint64_t offset) { return offset >= (1 << 20); };
  const auto secondBinaryBatch = [](uint64_t offset) { return offset == 84 + 65536 * 50; };
  struct Case {
    const char* name;
    std::string before;
    std::function<bool(uint64_t)> at;
    std::function<void(const std::string& path)> change;
    int threads = 1;  // the fewest it is read so on
  };
  const Case cases[] = {
      {"text.stl", bigText, pastTheStart, [](const std::string& path) { writeInPlace(path, text(40000, '2')); }},
      {"cut.stl", bigText, pastTheStart, [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"halved.stl", bigText, pastTheStart, [](const std::string& path) { rewrite(path, text(20000, '1')); }},
      {"replaced.stl", bigText, pastTheStart,
       [](const std::string& path) {
         rewrite(path + ".new", text(30000, '3'));
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"binary.stl", bigBinary, secondBinaryBatch, [](const std::string& path) { writeInPlace(path, binary(100000, 2)); }},
      {"whole.obj", bigObj, pastTheStart, [](const std::string& path) { writeInPlace(path, obj(300000, '2')); }},
      {"pieces.obj", bigObj, pastAMegabyte, [](const std::string& path) { writeInPlace(path, obj(300000, '2')); }, 2},
      {"small.stl", text(3, '1'), pastTheStart, [](const std::string& path) { writeInPlace(path, text(3, '2')); }},
  };
  for (const int threads : {1, 4}) {
    for (const Case& c : cases) {
      if (threads < c.threads) continue;
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      const std::string path = folder.write(c.name, c.before);
      const std::string before = outcome(path);
      std::string changed;
      int changes = 0;
      tbb::task_arena(threads).execute([&] {
        WriterAtTheSeam writer(c.at, WriterAtTheSeam::When::Once, [&] { c.change(path); });
        changed = outcome(path);
        changes = writer.changes();
      });
      EXPECT_EQ(changes, 1);
      EXPECT_EQ(changed, outcome(path));
      EXPECT_NE(changed, before);
    }
  }
}

// A link turned to another file while the first is read: the file opened is as it was, and
// the path now names the other, whose model it is.
TEST(ChangingFiles, ALinkTurnedToAnotherFileGivesThatFilesModel) {
  test::TempFolder folder;
  const std::string first = folder.write("first.stl", text(40000, '1')), second = folder.write("second.stl", text(30000, '2'));
  const std::string link = folder.path() + "/link.stl", turned = folder.path() + "/turned.stl";
  ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(second.c_str(), turned.c_str()), 0);
  WriterAtTheSeam writer([](uint64_t offset) { return offset > 0; }, WriterAtTheSeam::When::Once,
                         [&] { ASSERT_EQ(std::rename(turned.c_str(), link.c_str()), 0); });
  const std::string read = outcome(link);
  EXPECT_EQ(writer.changes(), 1);
  EXPECT_EQ(read, outcome(second));
}

// A file that changes at every reading is refused rather than read from two states.
TEST(ChangingFiles, AFileThatKeepsChangingIsRefused) {
  test::TempFolder folder;
  for (const auto& [name, bytes] : {std::pair{"text.stl", text(40000, '1')}, std::pair{"small.stl", text(3, '1')}}) {
    const std::string path = folder.write(name, bytes);
    char mark = '1';
    WriterAtTheSeam writer([](uint64_t) { return true; }, WriterAtTheSeam::When::EveryTime, [&] {
      mark = mark == '1' ? '2' : '1';
      writeInPlace(path, text(name == std::string("small.stl") ? 3 : 40000, mark));
    });
    EXPECT_EQ(outcome(path), path + " changed while it was read");
    EXPECT_GE(writer.changes(), 2);
  }
}

}  // namespace
