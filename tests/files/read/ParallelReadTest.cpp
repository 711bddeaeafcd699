// The chunked, parallel STL text reading must give exactly what the one-thread reader gives:
// the same meshes, or a refusal that hands the text to it for its message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "base/Threads.h"
#include "files/read/ParallelReference.h"
#include "files/Errors.h"
#include "files/io/FileIo.h"
#include "files/ModelFile.h"
#include "files/read/ObjReader.h"
#include "files/read/StlBinary.h"
#include "files/write/StlBinaryWriter.h"
#include "files/read/StlReader.h"
#include "files/read/StlTextChunks.h"

using namespace ruruziv;

namespace {

// Every bit of the meshes: vertices as exact hexadecimal floats, faces as indices.
std::string dump(const std::vector<MeshPtr>& meshes) {
  std::string out;
  char number[64];
  for (const MeshPtr& mesh : meshes) {
    out += "mesh " + mesh->name + "\n";
    for (const PointPtr& p : mesh->vertices) {
      std::snprintf(number, sizeof number, "%a %a %a\n", p->x, p->y, p->z);
      out += number;
    }
    for (size_t i = 0; i < mesh->faces.size(); ++i) {
      out += "f";
      for (const int64_t index : mesh->faces[i]) out += " " + std::to_string(index);
      out += "\n";
    }
  }
  return out;
}

// The bytes of the text's longest line, with its line feed.
size_t longestLine(std::string_view text) {
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t lineFeed = text.find('\n', start);
    const size_t next = lineFeed == std::string_view::npos ? text.size() : lineFeed + 1;
    longest = std::max(longest, next - start);
    start = next;
  }
  return longest;
}

// What a reading ends in: the dump of its meshes, or the kind and text of its error.
template <class Read>
std::string outcome(Read read) {
  try {
    return dump(read());
  } catch (const FormatError& e) {
    return std::string("FormatError: ") + e.what();
  } catch (const ModelTooLarge& e) {
    return std::string("ModelTooLarge: ") + e.what();
  } catch (const FileError& e) {
    return std::string("FileError: ") + e.what();
  }
}

// The chunks' reading of `path`, with `threads` threads and chunks of `chunkBytes`; the solids'
// names to `names`.
Reading readInChunks(const std::string& path, int threads, size_t chunkBytes, std::vector<std::string>* names = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  Reading meshes;
  tbb::task_arena(threads).execute([&] {
    meshes = readStlTextChunks(fd, std::filesystem::file_size(path), MemoryBudget(), nullptr, chunkBytes, names);
  });
  ::close(fd);
  return meshes;
}

// Checks the chunks against the one-thread text reader on one file: the same meshes when it
// reads a solid; else they give way, for it to tell its fault or the binary layout to decide.
// True when the chunks read it.
bool expectChunksAgree(const std::string& path, size_t chunkBytes, int threads = 4) {
  SCOPED_TRACE(path + ", chunks of " + std::to_string(chunkBytes));
  const std::string bytes = test::readFile(path);
  std::vector<MeshPtr> expected;
  std::vector<std::string> expectedNames, names;
  bool oneThreadReads = true;
  try {
    expected = readStlText(bytes, MemoryBudget(), &expectedNames);
  } catch (const FormatError&) {
    oneThreadReads = false;
  }
  const Reading chunks = readInChunks(path, threads, chunkBytes, &names);
  EXPECT_EQ(chunks.has_value(), oneThreadReads && !expected.empty()) << "the chunks and the one-thread reader differ";
  if (chunks) {
    EXPECT_EQ(dump(*chunks), dump(expected));
    EXPECT_EQ(names, expectedNames);
  }
  return chunks.has_value();
}

std::vector<std::string> fixtures() {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(FIXTURES_DIR)) {
    const std::string name = entry.path().filename();
    if (name.size() > 4 && (name.substr(name.size() - 4) == ".stl" || name.substr(name.size() - 4) == ".STL"))
      paths.push_back(entry.path());
  }
  return paths;
}

}  // namespace

TEST(StlTextChunks, AgreeOnEveryFixture) {
  int read = 0;
  for (const std::string& path : fixtures()) {
    for (const size_t chunk : {64, 333, 4096}) expectChunksAgree(path, chunk);
    read += expectChunksAgree(path, 1 << 20);
  }
  EXPECT_GT(read, 5);  // most fixtures are STL text: the chunks must take them, not refuse them all
}

// The line ends, blanks, letter cases and sharing the one-thread reader takes, and faults it
// gives a message for, each at every place a chunk boundary can fall.
TEST(StlTextChunks, AgreeOnEdgeCases) {
  const std::string facet = "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\n";
  const std::string texts[] = {
      "solid a\n" + facet + facet + "endsolid a\n",
      "\xEF\xBB\xBFsolid bom\n" + facet + "endsolid\n",
      "solid crlf\r\n facet\r\nouter loop\r\nvertex 1 2 3\r\nvertex 4 5 6\r\nvertex 7 8 9\r\nendloop\r\nendfacet\r\nendsolid",
      "solid cr\rfacet\router loop\rvertex 1 2 3\rvertex 1 2 3\rvertex 7 8 9\rendloop\rendfacet\rendsolid\r",
      "\n\n  \t\nSOLID upper\n\n FACET\n\n OUTER \t LOOP\n VERTEX 1 2 3\n vertex 1 2 3\n vertex  1 2 3\n ENDLOOP\n ENDFACET\n ENDSOLID\n\n\n",
      "solid many\nfacet\nouter loop\nvertex 1 1 1\nvertex 2 2 2\nvertex 3 3 3\nvertex 4 4 4\nendloop\nendfacet\n"
      "facet\nouter loop\nendloop\nendfacet\nfacet\nouter loop\nvertex 2 2 2\nendloop\nendfacet\nendsolid",
      "solid one\n" + facet + "endsolid\nsolid two\n" + facet + "endsolid two\nsolid three\nendsolid\n",
      "solid prefix\nfacetx\nouter loop\nvertexfoo 1e3 -2.5E-1 1_000\nvertex\t.5 +inf 1e999\nvertex 0 0 0 extra\nendloop\nendfacet\nendsolidity\n",
      "solid\v\f\nfacet\nouter loop\nvertex 1 2 3\f\nvertex 1 2 3\nvertex 4 5 6\nendloop\nendfacet\nendsolid",
      // Faults, and texts with no solid.
      "solid bad\n" + facet + "facet\nouter loop\nvertex 1 2 x\nvertex 1 2 3\nvertex 1 2 3\nendloop\nendfacet\nendsolid\n",
      "solid short\nfacet\nouter loop\nvertex 1 2\nendloop\nendfacet\nendsolid\n",
      "solid open\n" + facet,
      "solid open\n" + facet + "facet\nouter loop\nvertex 1 2 3",
      "solid a\n" + facet + "endsolid\njunk\n", "solid a\n" + facet + "endsolid\njunk", "solid a\n" + facet + "endsolid\n\nsolid b",
      "solid a\nfacet\nendfacet\nendsolid\n",
      "solid a\nfacet\nouter loop\nvertex 1 2 3\nendfacet\nendsolid\n",
      "solid a\nfacet\nouter loop\nendloop extra\nendfacet\nendsolid\n",
      "solid a\n" + facet + "solid b\n" + facet + "endsolid\n",
      "", "\n\n", "facet\n", "endsolid\n",
  };
  test::TempFolder folder;
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string path = folder.write("edge.stl", text);
    for (size_t chunk = 16; chunk <= 160; chunk += 7) expectChunksAgree(path, chunk, 3);
    expectChunksAgree(path, 4096, 1);
  }
}

namespace {

// An STL text of `facets` facets on a grid, with repeated vertex lines, several solids, CRLF
// and blank lines here and there, written the way each `seed` picks.
std::string generatedText(int facets, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  auto end = [&] { return random() % 5 == 0 ? "\r\n" : "\n"; };
  auto vertex = [&](int i, int j) {
    text += "    vertex " + std::to_string(i % 97) + "." + std::to_string(j % 13) + " " + std::to_string(j % 89) + " " +
            std::to_string((i * j) % 7) + "e-1" + end();
  };
  for (int f = 0; f < facets; ++f) {
    if (f % 40000 == 0) text += (f ? "endsolid part" + std::string(end()) : "") + "solid part" + end();
    if (random() % 50 == 0) text += end();
    const int i = static_cast<int>(random() % 300), j = static_cast<int>(random() % 300);
    text += "  facet normal 0 0 1" + std::string(end()) + "   outer loop" + end();
    vertex(i, j);
    vertex(i + 1, j);
    vertex(i, j + 1);
    text += "   endloop" + std::string(end()) + "  endfacet" + end();
  }
  return text + "endsolid part\n";
}

// What the whole open gives for `path` on `threads` threads.
std::string openOutcome(const std::string& path, int threads) {
  std::string result;
  tbb::task_arena(threads).execute([&] { result = outcome([&] { return readModelFile(path, [] { return 0; }); }); });
  return result;
}

// What the whole open gives for `path` with `strategy` on `threads` threads.
std::string openOutcome(const std::string& path, Strategy strategy, int threads) {
  const ChosenStrategy chosen(strategy);
  return openOutcome(path, threads);
}

}  // namespace

// Each form of reading, forced whatever the file's size and the machine's cores, opens every
// fixture (text, binary and OBJ, sound and faulty) as the one-thread readers do: the text
// chunks, the binary shared map, the OBJ pieces and the parallel copy of a file, on one
// thread and on several.
TEST(ReadingForms, EveryFormOpensEveryFixtureAsOneThread) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FIXTURES_DIR)) {
    const std::string path = entry.path();
    if (!endsWithIgnoringCase(path, ".stl") && !endsWithIgnoringCase(path, ".obj")) continue;
    ++files;
    const std::string oneThread = openOutcome(path, Strategy::OneThread, 1);
    for (const int threads : {1, 2, 4, 8, 15}) {
      EXPECT_EQ(openOutcome(path, Strategy::Parallel, threads), oneThread) << path << " on " << threads << " threads";
      EXPECT_EQ(openOutcome(path, Strategy::OneThread, threads), oneThread) << path << " on " << threads << " threads";
    }
  }
  EXPECT_GT(files, 30);
}

// A byte-order mark before an OBJ text is no part of it, in every form, from a file and from
// bytes in memory: its first line is still a vertex (else the faces name the next one, or
// none). A mark further on begins a line of no known kind, in pieces as on one thread.
TEST(ReadingForms, AByteOrderMarkBeforeAnObjTextIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF", triangle = "v 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3\n";
  const std::pair<std::string, std::string> cases[] = {
      {mark + triangle, triangle},
      {mark + "\r\nv 1 2 3\r\nv 4 5 6\nf -1 -2 1\n", "\r\nv 1 2 3\r\nv 4 5 6\nf -1 -2 1\n"},
      {mark + triangle + mark + "v 0 0 0\nf -1 -2 -3\n", triangle + "# v 0 0 0\nf -1 -2 -3\n"},
      {mark + triangle + mark + "f 1 2 3\n" + triangle, triangle + "#\n" + triangle},
      {mark, ""},
  };
  test::TempFolder folder;
  for (const auto& [marked, plain] : cases) {
    SCOPED_TRACE(testing::PrintToString(marked));
    const std::string expected = outcome([&] { return std::vector<MeshPtr>{readObjText(plain)}; });
    const std::string path = folder.write("marked.obj", marked);
    for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel}) {
      for (const int threads : {1, 4}) {
        EXPECT_EQ(openOutcome(path, strategy, threads), expected) << threads << " threads";
        const ChosenStrategy chosen(strategy);
        tbb::task_arena(threads).execute([&] {
          EXPECT_EQ(outcome([&] { return readModelBytes(marked, ReaderChoice::Obj); }), expected);
        });
      }
    }
    // In pieces of a few bytes, so that the lines that begin with a mark begin pieces too; from
    // the file in pieces that each line fits.
    tbb::task_arena(4).execute([&] {
      for (const size_t piece : {1, 5, 16}) {
        const Reading mesh = readObjTextInPieces(marked, MemoryBudget(), piece);
        ASSERT_TRUE(mesh) << "in pieces of " << piece;
        EXPECT_EQ(dump(*mesh), expected) << "in pieces of " << piece;
      }
      ReadableFile file(path);
      const Reading mesh = readObjFileInPieces(file.fd(), file.size(), MemoryBudget(), nullptr, 16);
      ASSERT_TRUE(mesh);
      EXPECT_EQ(dump(*mesh), expected);
    });
  }
}

// The form a Strategy chooses is the one taken, whatever the machine would take for a file of
// this size (the chunks, on one thread too): the chunks read an STL text piece by piece from
// the file, the one-thread reader reads it whole (the seam sees only its start and its end).
TEST(ReadingForms, TheChosenFormIsTheOneTaken) {
  std::string text = "solid s\n";
  while (text.size() < (size_t{5} << 20)) text += "facet\nouter loop\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nendloop\nendfacet\n";
  text += "endsolid\n";
  test::TempFolder folder;
  const std::string path = folder.write("model.stl", text);
  for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel}) {
    std::vector<uint64_t> offsets;
    beforeReadingForTests = [&](uint64_t offset) { offsets.push_back(offset); };
    openOutcome(path, strategy, 4);
    beforeReadingForTests = nullptr;
    if (strategy == Strategy::OneThread) {
      EXPECT_EQ(offsets, (std::vector<uint64_t>{0, text.size()}));
    } else {
      EXPECT_GT(offsets.size(), 2u);
    }
  }
}

// The same for OBJ, whose pieces the machine takes only on several threads: forced, they are
// taken on one thread too, and the whole file on several (the seam sees its start and its end).
TEST(ReadingForms, TheChosenFormOfAnObjIsTheOneTaken) {
  std::string text;
  while (text.size() < (size_t{5} << 20)) text += "v 1 2 3\nv 4 5 6\nv 7 8 9\nf -1 -2 -3\n";
  test::TempFolder folder;
  const std::string path = folder.write("model.obj", text);
  for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel}) {
    for (const int threads : {1, 4}) {
      std::mutex mutex;  // the pieces are read on several threads
      std::vector<uint64_t> offsets;
      beforeReadingForTests = [&](uint64_t offset) {
        const std::lock_guard<std::mutex> one(mutex);
        offsets.push_back(offset);
      };
      openOutcome(path, strategy, threads);
      beforeReadingForTests = nullptr;
      SCOPED_TRACE(std::to_string(threads) + (strategy == Strategy::Parallel ? " threads, in pieces" : " threads, whole"));
      if (strategy == Strategy::OneThread) EXPECT_EQ(offsets, (std::vector<uint64_t>{0, text.size()}));
      else EXPECT_GT(offsets.size(), 2u);
    }
  }
}

// A text whose very last line, with no line end after it, is a vertex line with a bad number:
// the line is read as a vertex before the loop is found unclosed, so every form tells the
// number, in a text of one chunk and in one of several.
TEST(ReadingForms, ABadNumberOnTheLastLineIsTold) {
  const std::string open = "facet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 4 5 x";
  std::string many = generatedText(30000, 3);
  many.resize(many.rfind("endsolid"));
  std::string crOnly = "solid s\n" + open;
  std::replace(crOnly.begin(), crOnly.end(), '\n', '\r');
  test::TempFolder folder;
  for (const std::string& text : {"solid s\n" + open, crOnly, many + open}) {
    const std::string path = folder.write("last.stl", text);
    for (const Strategy strategy : {Strategy::OneThread, Strategy::Parallel})
      for (const int threads : {1, 4})
        EXPECT_EQ(openOutcome(path, strategy, threads), "FormatError: invalid float: x")
            << text.size() << " bytes, " << (strategy == Strategy::Parallel ? "parallel" : "one thread") << ", "
            << threads << " threads";
  }
}

// The binary shared map forced on two threads, where the machine alone would not take it,
// and with more chunks than one: the mesh of the corners in turn.
TEST(ReadingForms, TheSharedMapOnTwoThreads) {
  std::string bytes(80, 'h');
  const uint32_t facets = 140000;
  bytes.append(reinterpret_cast<const char*>(&facets), 4);
  std::mt19937 random(5);
  for (uint32_t f = 0; f < facets; ++f) {
    char facet[50] = {};
    for (int k = 0; k < 9; ++k) {
      const float v = static_cast<float>(random() % 300) / 4;
      std::memcpy(facet + 12 + 4 * k, &v, 4);
    }
    bytes.append(facet, 50);
  }
  test::TempFolder folder;
  const std::string path = folder.write("binary.stl", bytes);
  const std::string inTurn = openOutcome(path, Strategy::OneThread, 1);
  EXPECT_EQ(openOutcome(path, Strategy::Parallel, 2), inTurn);
  EXPECT_EQ(openOutcome(path, Strategy::Parallel, 1), inTurn);
}

// Solids short and long, whose vertex lines repeat keys of a small pool within a solid and
// across solids, and bring many new keys too: repeats straddle chunk boundaries and solids,
// chunks are put in the shared map in any order and it grows as they go. On every count of
// threads, each line takes the vertex of its key's first line in its own solid only.
TEST(StlTextChunks, KeysRepeatedAcrossChunksAndSolids) {
  std::mt19937 random(23);
  std::string text;
  int fresh = 0;
  for (int solid = 0; solid < 60; ++solid) {
    text += "solid s" + std::to_string(solid) + "\n";
    const int facets = solid % 7 == 0 ? 1500 : static_cast<int>(random() % 12);
    for (int f = 0; f < facets; ++f) {
      text += "facet normal 0 0 1\nouter loop\n";
      for (int corner = 0; corner < 3; ++corner) {
        if (random() % 3 == 0) text += "vertex " + std::to_string(fresh++) + " 0.5 1\n";
        else text += (random() % 2 ? "vertex " : "VERTEX ") + std::to_string(random() % 40) + " 2 3\n";
      }
      text += "endloop\nendfacet\n";
    }
    text += "endsolid\n";
  }
  test::TempFolder folder;
  const std::string path = folder.write("solids.stl", text);
  for (const int threads : {1, 2, 4, 8, 15})
    for (const size_t chunk : {64, 333, 4096, 65536}) EXPECT_TRUE(expectChunksAgree(path, chunk, threads)) << threads;
}

// Lines longer than a chunk, and lines that end in lone CRs only: the chunks grow to take
// them, and read what the one-thread reader reads.
TEST(StlTextChunks, LongLinesAndLoneCarriageReturns) {
  const std::string longName = "solid " + std::string(5000, 'n') + "\n";
  const std::string facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 " +
                            std::string(3000, '0') + "1\nendloop\nendfacet\n";
  std::string crOnly = "solid cr\r";
  for (int i = 0; i < 200; ++i) crOnly += "facet\router loop\rvertex " + std::to_string(i) + " 0 0\rvertex 1 1 1\rendloop\rendfacet\r";
  crOnly += "endsolid\r";
  test::TempFolder folder;
  for (const std::string& text : {longName + facet + "endsolid\n", "solid\n" + facet + facet + "endsolid", crOnly}) {
    const std::string path = folder.write("long.stl", text);
    for (const size_t chunk : {64, 1000, 4096}) EXPECT_TRUE(expectChunksAgree(path, chunk));
  }
}

// A long line that is no solid, facet or vertex line: the chunks give way rather than take
// it in, and the route reads what the one-thread reader reads (a last line passed over, or
// its fault). After a text of many chunks too, whose last ones are read and give way while
// those before are planned and numbered.
TEST(StlTextChunks, ALongLineOfAnotherKindGivesWay) {
  const std::string solid = "solid a\nfacet\nouter loop\nvertex 1 2 3\nendloop\nendfacet\nendsolid\n";
  const std::string junk(5000, 'j');
  test::TempFolder folder;
  for (const std::string& text :
       {solid + junk, solid + junk + "\n", solid + std::string(5000, '\0'), generatedText(3000, 11) + junk}) {
    const std::string path = folder.write("long.stl", text);
    EXPECT_FALSE(readInChunks(path, 4, 64));
    EXPECT_EQ(openOutcome(path, Strategy::Parallel, 4), openOutcome(path, Strategy::OneThread, 1));
  }
}

// Large files, read on several threads in chunks of the real size, and a fault late in one.
TEST(StlTextChunks, LargeFilesReadAsOnOneThread) {
  test::TempFolder folder;
  const std::string text = generatedText(120000, 7);
  ASSERT_GT(text.size(), 3 * kMaxStlTextChunk);
  std::string faulty = text;
  faulty.insert(faulty.rfind("vertex") + 7, "x");
  for (const auto& [name, bytes] : {std::pair{"large.stl", text}, std::pair{"faulty.stl", faulty}}) {
    const std::string path = folder.write(name, bytes);
    const std::string oneThread = outcome([&] { return readStlBytes(bytes); });
    EXPECT_EQ(openOutcome(path, 8), oneThread) << name;
    EXPECT_EQ(openOutcome(path, 3), oneThread) << name;
    EXPECT_EQ(openOutcome(path, 1), oneThread) << name;  // in chunks too, one after another
    EXPECT_EQ(oneThread.rfind("FormatError", 0) == 0, bytes == faulty) << oneThread.substr(0, 80);
  }
}

// Binary STL of many facets: the corners share vertices by their bits (so 0 and -0, and NaNs
// of different bits, stay apart), numbered by first appearance, on any number of threads.
TEST(BinaryStlInParallel, ReadsAsOnOneThread) {
  std::mt19937 random(11);
  const float pool[] = {0.0f, -0.0f, 1.5f, -2.25f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(), 3.0f, 7.75f, -1e-40f};
  std::vector<uint32_t> nanBits = {0x7fc00001u, 0xffc00000u};
  const uint32_t facets = 150000;
  std::string bytes(80, 'h');
  bytes.append(reinterpret_cast<const char*>(&facets), 4);
  for (uint32_t f = 0; f < facets; ++f) {
    char facet[50] = {};
    for (int k = 0; k < 9; ++k) {
      uint32_t bits;
      if (random() % 50 == 0) bits = nanBits[random() % 2];
      else std::memcpy(&bits, &pool[random() % 10], 4);
      // Now and then a grid value, so that there are many distinct vertices as well.
      if (random() % 3 == 0) {
        const float v = static_cast<float>(random() % 4000) / 8;
        std::memcpy(&bits, &v, 4);
      }
      std::memcpy(facet + 12 + 4 * k, &bits, 4);
    }
    bytes.append(facet, 50);
  }
  std::string one, several;
  tbb::task_arena(1).execute([&] { one = dump({readBinaryStl(bytes)}); });
  tbb::task_arena(6).execute([&] { several = dump({readBinaryStl(bytes)}); });
  EXPECT_EQ(several, one);

  // Opened as a file, it is read chunk by chunk from the file, with a header that begins as
  // text does too; cut short or grown, it is no longer read that way.
  test::TempFolder folder;
  for (const std::string& header : {std::string(80, 'h'), "solid binary" + std::string(68, ' ')}) {
    const std::string file = header + bytes.substr(80);
    const std::string path = folder.write("binary.stl", file);
    EXPECT_EQ(openOutcome(path, 6), one);
    EXPECT_EQ(openOutcome(path, 2), one);
    EXPECT_EQ(openOutcome(path, 1), one);
    tbb::task_arena(6).execute([&] {
      ReadableFile opened(path);
      Progress progress;
      const Reading mesh = readBinaryStlFile(opened.fd(), file.size(), MemoryBudget(), &progress);
      ASSERT_TRUE(mesh);
      EXPECT_EQ(dump(*mesh), one);
      EXPECT_EQ(progress.done, file.size());
      EXPECT_FALSE(readBinaryStlFile(opened.fd(), file.size() + 50, MemoryBudget(), nullptr));  // shrank
      EXPECT_FALSE(readBinaryStlFile(opened.fd(), file.size() - 50, MemoryBudget(), nullptr));  // grew
    });
  }
  const std::string cutBytes = bytes.substr(0, bytes.size() - 20);
  const std::string cut = folder.write("cut.stl", cutBytes);
  const std::string cutOutcome = outcome([&] { return readStlBytes(cutBytes); });
  EXPECT_EQ(openOutcome(cut, 6), cutOutcome);
  EXPECT_EQ(openOutcome(cut, 1), cutOutcome);
  EXPECT_EQ(cutOutcome.rfind("FormatError: binary STL: 150000 facets need", 0), 0u) << cutOutcome;
  EXPECT_GT(std::count(one.begin(), one.end(), 'f'), 100000);
}

// Facets whose vertices all came first in batches well before: the second half of the file
// takes the first half's vertices again, each facet's corners turned. Every key a batch
// brought in, whichever thread met it first, must keep the number it was given there.
TEST(BinaryStlInParallel, VerticesFromEarlierBatchesKeepTheirNumbers) {
  const uint32_t half = 100000, facets = 2 * half;
  std::string bytes(80, 'h');
  bytes.append(reinterpret_cast<const char*>(&facets), 4);
  std::vector<std::array<float, 9>> first(half);
  for (uint32_t f = 0; f < half; ++f)
    for (int k = 0; k < 9; ++k) first[f][k] = static_cast<float>(f) + 0.125f * static_cast<float>(k);
  const auto append = [&](const std::array<float, 9>& corners, int turn) {
    char facet[50] = {};
    for (int c = 0; c < 3; ++c) std::memcpy(facet + 12 + 12 * c, &corners[3 * ((c + turn) % 3)], 12);
    bytes.append(facet, 50);
  };
  for (const auto& corners : first) append(corners, 0);
  for (const auto& corners : first) append(corners, 1);
  std::string one, several;
  tbb::task_arena(1).execute([&] { one = dump({readBinaryStl(bytes)}); });
  tbb::task_arena(6).execute([&] { several = dump({readBinaryStl(bytes)}); });
  EXPECT_EQ(several, one);
}

// Facets that share no vertex: three times as many vertices as a closed mesh of their count,
// so the vertex map must grow well past the size it starts at, between chunks, and keep
// every key it moves.
TEST(BinaryStlInParallel, AMapOfDistinctVerticesGrows) {
  const uint32_t facets = 200000;
  std::string bytes(80, 'h');
  bytes.append(reinterpret_cast<const char*>(&facets), 4);
  for (uint32_t f = 0; f < facets; ++f) {
    char facet[50] = {};
    for (int k = 0; k < 9; ++k) {
      const float v = static_cast<float>(f) + 0.125f * static_cast<float>(k);
      std::memcpy(facet + 12 + 4 * k, &v, 4);
    }
    bytes.append(facet, 50);
  }
  std::string one, several;
  tbb::task_arena(1).execute([&] { one = dump({readBinaryStl(bytes)}); });
  tbb::task_arena(6).execute([&] { several = dump({readBinaryStl(bytes)}); });
  EXPECT_EQ(several, one);
}

namespace {

// What a model holds, as the readers charge it: its vertices, where its faces start, and their
// corners.
uint64_t modelCharge(const std::vector<MeshPtr>& meshes) {
  uint64_t bytes = 0;
  for (const MeshPtr& mesh : meshes)
    bytes += mesh->vertices.size() * charges::kVertex + mesh->faces.size() * charges::kFace +
             mesh->faces.cornerCount() * charges::kFaceIndex;
  return bytes;
}

}  // namespace

// The chunks charge at least what the model they make holds, as the one-thread readers do:
// the memory guard counts on it.
TEST(StlTextChunks, TextChunksAndBinaryBatchesChargeTheirModel) {
  test::TempFolder folder;
  const std::string text = generatedText(140000, 5);
  const std::vector<MeshPtr> solids = readStlText(text);
  const std::string binary = binaryStlOf(*newGroup({solids.begin(), solids.end()}), std::string(80, 'h'));
  tbb::task_arena(6).execute([&] {
    const std::string textPath = folder.write("text.stl", text), binaryPath = folder.write("binary.stl", binary);
    ReadableFile textFile(textPath), binaryFile(binaryPath);
    const auto meshes = readStlTextChunks(textFile.fd(), text.size(), MemoryBudget(), nullptr, size_t{1} << 20);
    ASSERT_TRUE(meshes);
    EXPECT_EQ(meshes->size(), solids.size());
    EXPECT_THROW(readStlTextChunks(textFile.fd(), text.size(), MemoryBudget(modelCharge(*meshes)), nullptr, size_t{1} << 20),
                 ModelTooLarge);
    const Reading mesh = readBinaryStlFile(binaryFile.fd(), binary.size(), MemoryBudget(), nullptr);
    ASSERT_TRUE(mesh);
    ASSERT_GE(mesh->front()->faces.size(), 131072u);  // more than one chunk, read through the shards
    EXPECT_THROW(readBinaryStlFile(binaryFile.fd(), binary.size(), MemoryBudget(modelCharge(*mesh)), nullptr), ModelTooLarge);
  });
}

// OBJ of several MB read in pieces on several threads: the same mesh, or the same first fault,
// wherever in the text it lies; negative and forward indices resolve as on one thread.
TEST(ObjInParallel, ReadsAsOnOneThread) {
  std::mt19937 random(13);
  std::string text = "# generated\n";
  int vertices = 0;
  for (int line = 0; text.size() < 9 * (size_t{1} << 20); ++line) {
    if (vertices < 3 || random() % 3 == 0) {
      text += "v " + std::to_string(random() % 1000) + ".5 " + std::to_string(line) + " -" + std::to_string(random() % 7) + "e1\n";
      ++vertices;
    } else if (random() % 40 == 0) {
      text += "vn 0 0 1\r\n";
    } else if (random() % 500 == 0) {
      text += "f\n";  // a face without corners is a face too
    } else {
      const int a = 1 + static_cast<int>(random() % vertices), b = -1 - static_cast<int>(random() % vertices);
      text += "f " + std::to_string(a) + "/1/2 " + std::to_string(b) + " " + std::to_string(vertices + 2) + (random() % 2 ? " 1" : "") + "\n";
    }
  }
  text += "v 1 2 3\nv 4 5 6\n";  // the forward indices to vertices + 2 resolve at the end
  const size_t middle = text.find("\nf ", text.size() / 2) + 1;
  const std::string cases[] = {
      text,
      text.substr(0, middle) + "f 1 0 2\n" + text.substr(middle),               // an index of 0
      text.substr(0, middle) + "v 1 2\n" + text.substr(middle),                 // a short vertex
      text.substr(0, text.size() - 9),                                           // a forward index left over
      text.substr(0, middle) + "f 1 -999999999 2\n" + text.substr(0, 100000) + "v x\n",  // two faults
  };
  test::TempFolder folder;
  for (const std::string& bytes : cases) {
    const std::string path = folder.write("model.obj", bytes);
    std::string one, several, severalFromFile;
    tbb::task_arena(1).execute([&] { one = outcome([&] { return std::vector<MeshPtr>{readObjText(bytes)}; }); });
    tbb::task_arena(6).execute([&] {
      several = outcome([&] { return readModelBytes(bytes, ReaderChoice::Obj); });
      severalFromFile = outcome([&] { return readModelFile(path, [] { return 0; }); });
    });
    EXPECT_EQ(several, one) << one.substr(0, 100);
    EXPECT_EQ(severalFromFile, one) << one.substr(0, 100);
    EXPECT_EQ(one.rfind("FormatError", 0) == 0, &bytes != &cases[0]) << one.substr(0, 100);
  }
}

// The pieces charge the whole model before they read a line; when that does not fit, the
// one-thread reading still tells the fault it meets first.
TEST(ObjInParallel, AFaultBeforeTheMemoryRunsOutIsTold) {
  std::string text = "v 1 2 x\n";
  while (text.size() < 9 * (size_t{1} << 20)) text += "v 1 2 3\nf -1 -1 -1\n";
  test::TempFolder folder;
  const std::string path = folder.write("model.obj", text);
  tbb::task_arena(6).execute([&] {
    const MemoryBudget small(1 << 20);
    EXPECT_EQ(outcome([&] { return readModelBytes(text, ReaderChoice::Obj, small); }).rfind("FormatError", 0), 0u);
    const auto available = [] { return kMemoryHeadroom + (64 << 20); };
    EXPECT_EQ(outcome([&] { return readModelFile(path, available); }).rfind("FormatError", 0), 0u);
  });
}

// The pieces charge at least what the model they make holds when the faces change size at a
// piece's start, from one size to another and back: the faces before, all of one size and
// kept without their starts, then take a start each, as every face after.
TEST(ObjInParallel, PiecesChargeTheirModelWhenTheFaceSizeChanges) {
  constexpr size_t kPiece = 4096;
  // Long vertex lines, so that the room the first piece's vertices ask for the file is small.
  std::string vertices;
  for (const char* corner : {"0 0", "1 0", "0 1", "1 1"}) vertices += "v " + std::string(190, '0') + "1 " + corner + "\n";
  const auto toAPieceEnd = [](const std::string& text) {
    return text + "#" + std::string((kPiece - (text.size() + 2) % kPiece) % kPiece, ' ') + "\n";
  };
  const auto faces = [](const std::string& face, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += face;
    return text;
  };
  const std::string triangle = "f 1 2 3\n", quad = "f 1 2 4 3\n";
  for (const auto& [one, other] : {std::pair{triangle, quad}, std::pair{quad, triangle}}) {
    // Most faces come after the size changes back: the starts they take are more than the
    // room the pieces ask ahead for the corners.
    const std::string text = toAPieceEnd(vertices + faces(one, 3000)) + toAPieceEnd(faces(other, 3000)) + faces(one, 60000);
    const uint64_t model = modelCharge({readObjText(text)});
    tbb::task_arena(4).execute([&] {
      ASSERT_TRUE(readObjTextInPieces(text, MemoryBudget(), kPiece));
      EXPECT_THROW(readObjTextInPieces(text, MemoryBudget(model), kPiece), ModelTooLarge)
          << (one == triangle ? "triangles, quads, triangles" : "quads, triangles, quads");
    });
  }
}

// Read from the file in pieces, the bytes are counted twice over half (once per pass), and
// a file that is not the size it was when opened is handed back.
TEST(ObjInParallel, FilesReadInPiecesCountTheirBytesAndNoticeAChange) {
  std::string text;
  for (int i = 0; text.size() < 3 * (size_t{1} << 20); ++i)
    text += "v " + std::to_string(i) + " 1 2\nf 1 " + std::to_string(i + 1) + " -1\n";
  test::TempFolder folder;
  const std::string path = folder.write("model.obj", text);
  const std::string oneThread = outcome([&] { return std::vector<MeshPtr>{readObjText(text)}; });
  tbb::task_arena(4).execute([&] {
    ReadableFile file(path);
    Progress progress;
    const Reading mesh = readObjFileInPieces(file.fd(), text.size(), MemoryBudget(), &progress, 4096);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(dump(*mesh), oneThread);
    EXPECT_GE(progress.done, text.size() - 1000);
    EXPECT_LE(progress.done, text.size());
    EXPECT_FALSE(readObjFileInPieces(file.fd(), text.size() - 10, MemoryBudget(), nullptr, 4096));  // it grew
    EXPECT_FALSE(readObjFileInPieces(file.fd(), text.size() + 10, MemoryBudget(), nullptr, 4096));  // it shrank
  });
}

// Read on one thread, or on one thread again after the pieces gave way (here at a comment
// longer than a piece), the file's bytes are counted once each.
TEST(ObjInParallel, TheOneThreadReadingCountsItsBytesOnce) {
  std::string text = "# " + std::string(600 << 10, 'c') + "\n";
  for (int i = 0; text.size() < 5 * (size_t{1} << 20); ++i)
    text += "v " + std::to_string(i) + " 1 2\nf 1 " + std::to_string(i + 1) + " -1\n";
  test::TempFolder folder;
  const std::string path = folder.write("model.obj", text);
  for (const int threads : {1, 4}) {
    tbb::task_arena(threads).execute([&] {
      Progress progress;
      ASSERT_NO_THROW(readModelFile(path, [] { return 0; }, &progress));
      EXPECT_EQ(progress.done, text.size()) << threads << " threads";
    });
  }
}

// Every OBJ fixture in small pieces on several threads: the one-thread mesh, or handed back
// where the one-thread reading fails.
TEST(ObjInParallel, AgreesOnEveryFixture) {
  for (const auto& entry : std::filesystem::directory_iterator(FIXTURES_DIR)) {
    if (entry.path().extension() != ".obj") continue;
    const std::string bytes = test::readFile(entry.path());
    const std::string oneThread = outcome([&] { return std::vector<MeshPtr>{readObjText(bytes)}; });
    for (const size_t piece : {1, 7, 64, 333}) {
      Reading mesh;
      tbb::task_arena(4).execute([&] { mesh = readObjTextInPieces(bytes, MemoryBudget(), piece); });
      if (mesh) EXPECT_EQ(dump(*mesh), oneThread) << entry.path() << " in pieces of " << piece;
      else EXPECT_EQ(oneThread.rfind("FormatError", 0), 0u) << entry.path() << " in pieces of " << piece;
      tbb::task_arena(4).execute([&] {
        ReadableFile file(entry.path());
        mesh = readObjFileInPieces(file.fd(), file.size(), MemoryBudget(), nullptr, piece);
      });
      if (mesh) EXPECT_EQ(dump(*mesh), oneThread) << entry.path() << " from the file in pieces of " << piece;
      else EXPECT_TRUE(oneThread.rfind("FormatError", 0) == 0 || longestLine(bytes) > piece)
          << entry.path() << " from the file in pieces of " << piece;
    }
  }
}
