// The refusal of models that would not fit, the memory shared by readings side by side, and
// the time a reading is given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "files/Errors.h"
#include "base/Threads.h"
#include "files/ModelFile.h"
#include "files/ParallelForms.h"
#include "files/read/ObjReader.h"
#include "view/Render.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

class MemoryGuard : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) { return folder.write(name, bytes); }
  test::TempFolder folder;
  const std::string dir = folder.path();
};

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::string unsharedFacets(int count) {
  std::string text = "solid s\n";
  for (int i = 0; i < count; ++i) {
    const std::string a = std::to_string(i);
    text += "facet normal 0 0 0\nouter loop\nvertex " + a + " 0 0\nvertex 0 " + a + " 0\nvertex 0 0 " + a +
            "\nendloop\nendfacet\n";
  }
  return text + "endsolid s\n";
}

std::string objFacesFirst(int count) {
  return repeated("f 1 2 3\n", count) + repeated("v 1 2 3\n", 3);
}

std::string objVertices(int count) { return repeated("v 1.5 2.5 3.5\n", count); }

std::string binaryUnshared(uint32_t facets) {
  std::string bytes(80, '\0');
  bytes.append(reinterpret_cast<const char*>(&facets), 4);
  for (uint32_t i = 0; i < facets; ++i) {
    const float corners[12] = {0, 0, 1, float(i), 0, 0, 0, float(i), 0, 0, 0, float(i)};
    bytes.append(reinterpret_cast<const char*>(corners), 48);
    bytes.append(2, '\0');
  }
  return bytes;
}

// The least memory a model and its first picture hold, whoever reads it: each vertex's point
// (48 bytes of a slab), its pointer, its coordinates in the mesh's flat array and its pixel,
// and each corner in 32 bits.
uint64_t heldAtLeast(const std::vector<MeshPtr>& meshes) {
  uint64_t bytes = 0;
  for (const MeshPtr& mesh : meshes)
    bytes += mesh->vertices.size() * (48 + sizeof(PointPtr) + 3 * sizeof(double) + sizeof(ScreenPixel)) +
             mesh->faces.cornerCount() * 4;
  return bytes;
}

// Each kind of file that takes many times its size as a model: refused when the memory left
// beside the headroom could not hold the model and its first picture (and the file, read whole),
// opened when it is 50 times the file, and whatever its size when the system does not say.
TEST_F(MemoryGuard, RefusesWhatWouldNotFit) {
  const std::pair<const char*, std::string> files[] = {
      {"unshared.stl", unsharedFacets(3000)},
      {"one-facet-solids.stl", repeated("solid a\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 4 5 6\n"
                                        "vertex 7 8 9\nendloop\nendfacet\nendsolid a\n", 1000)},
      {"empty-solids.stl", repeated("solid\nendsolid\n", 5000)},
      {"vertices.obj", objVertices(5000)},
      {"faces-first.obj", objFacesFirst(5000)},
      {"unshared-binary.stl", binaryUnshared(3000)},
      {"big-unshared.stl", unsharedFacets(60000)},  // read in chunks
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const std::string path = write(name, text);
    const uint64_t size = text.size(), held = heldAtLeast(readModelFile(path, [] { return uint64_t{0}; }));
    const uint64_t least = kMemoryHeadroom + (worthReadingInChunks(size) ? held : held + size);
    EXPECT_THROW(readModelFile(path, [&] { return least - 1; }), ModelTooLarge);
    EXPECT_THROW(readModelFile(path, [&] { return uint64_t{1}; }), ModelTooLarge);
    EXPECT_NO_THROW(readModelFile(path, [&] { return kMemoryHeadroom + 50 * size; }));
    EXPECT_NO_THROW(readModelFile(path, [] { return uint64_t{0}; }));
  }
}

namespace {

// Whether `path` opens with `memory` available, on `threads` threads with `strategy`.
bool opensWith(const std::string& path, uint64_t memory, int threads, Strategy strategy = Strategy::ByMachine) {
  const ChosenStrategy chosen(strategy);
  bool opened = false;
  tbb::task_arena(threads).execute([&] {
    try {
      readModelFile(path, [&] { return memory; });
      opened = true;
    } catch (const ModelTooLarge&) {
    }
  });
  return opened;
}

// The least memory with which `path` (of `size` bytes) opens on one thread with `strategy`,
// to within `precision` bytes, and the most below it with which it is refused.
std::pair<uint64_t, uint64_t> leastMemoryToOpen(const std::string& path, uint64_t size, uint64_t precision,
                                                Strategy strategy = Strategy::ByMachine) {
  uint64_t refused = kMemoryHeadroom, opens = kMemoryHeadroom + 64 * size;
  EXPECT_TRUE(opensWith(path, opens, 1, strategy));
  EXPECT_FALSE(opensWith(path, refused, 1, strategy));
  while (opens - refused > precision) {
    const uint64_t mid = refused + (opens - refused) / 2;
    (opensWith(path, mid, 1, strategy) ? opens : refused) = mid;
  }
  return {opens, refused};
}

}  // namespace

// STL text read in chunks, of a few sizes: on 32 threads it opens with the least memory it
// opens with on one, and is refused below it as there. The chunks in flight are fewer when the
// file has fewer or the memory is short.
TEST_F(MemoryGuard, WhatOpensOnOneThreadOpensOnThirtyTwo) {
  for (const int facets : {45000, 120000}) {
    const std::string text = unsharedFacets(facets), path = write("text.stl", text);
    ASSERT_TRUE(worthReadingInChunks(text.size()));
    const auto [opens, refused] = leastMemoryToOpen(path, text.size(), 256 << 10);
    EXPECT_TRUE(opensWith(path, opens, 32)) << text.size() << " bytes open on one thread with " << opens;
    EXPECT_FALSE(opensWith(path, refused, 32));
  }
}

// Files that a parallel reader gives way on, to the one-thread reader that then reads them
// whole: OBJ with a line that runs on past two pieces, and STL text of blank lines only, in
// which the chunks find no solid (nor does its size fit binary STL). Forced to the parallel
// form, on one thread and on four, each opens with the least memory the one-thread form opens
// it with, and is refused with a byte less, as there: what the parallel reader charged before
// it gave way is given back, and charged again by no one.
TEST_F(MemoryGuard, WhatAParallelReaderGivesWayOnOpensWithTheOneThreadBudget) {
  const std::pair<const char*, std::string> files[] = {
      {"long-line.obj", objVertices(100000) + "# " + std::string(4 * kObjPieceBytes, 'x') + "\n" +
                            repeated("f 1 2 3\n", 300000)},
      {"blank.stl", std::string((5 << 20) + 1, '\n')},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const std::string path = write(name, text);
    ASSERT_TRUE(worthReadingInChunks(text.size()));
    const auto [opens, refused] = leastMemoryToOpen(path, text.size(), 1, Strategy::OneThread);
    for (const int threads : {1, 4}) {
      EXPECT_TRUE(opensWith(path, opens, threads, Strategy::Parallel)) << threads << " threads, " << opens << " bytes";
      EXPECT_FALSE(opensWith(path, refused, threads, Strategy::Parallel)) << threads << " threads, " << refused << " bytes";
    }
  }
}

// Files of one very long line, and each line's share of what its reading holds at once: the
// chunk that holds a vertex line and its key's copy; the whole text, read on one thread; a
// face's corners as the line is read (8 bytes each) and as the face keeps them (4). Each is
// refused with less beside the headroom, on every form, and opens with room to spare.
TEST_F(MemoryGuard, ALongLineIsChargedWhileItIsHeld) {
  const size_t line = size_t{6} << 20, corners = line / 2, vertexLine = size_t{24} << 20;
  const std::string facet = "solid a\nfacet normal 0 0 0\nouter loop\nvertex " + std::string(vertexLine, '1') +
                            " 0 0\nvertex 0 0 0\nvertex 1 1 1\nendloop\nendfacet\nendsolid a\n";
  const std::string faceLine = "v 0 0 0\nf" + repeated(" 1", static_cast<int>(corners)) + "\n";
  const int loopLines = static_cast<int>(line / 13);
  const std::string loop = "solid a\nfacet normal 0 0 0\nouter loop\n" + repeated("vertex 0 0 0\n", loopLines) +
                           "endloop\nendfacet\nendsolid a\n";
  struct Row {
    const char* name;
    const std::string& text;
    Strategy strategy;
    uint64_t held;
  };
  const Row rows[] = {
      {"vertex line.stl", facet, Strategy::Parallel, 2 * uint64_t{vertexLine}},  // in chunks
      {"vertex line.stl", facet, Strategy::OneThread, facet.size()},
      {"face line.obj", faceLine, Strategy::Parallel, faceLine.size() + 12 * uint64_t{corners}},  // gives way to whole
      {"face line.obj", faceLine, Strategy::OneThread, faceLine.size() + 12 * uint64_t{corners}},
      {"many vertex lines in one loop.stl", loop, Strategy::OneThread, loop.size() + 12 * uint64_t(loopLines)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.strategy == Strategy::Parallel ? ", parallel form" : ", one thread"));
    const std::string path = write(row.name, row.text);
    for (const int threads : {1, 4}) {
      EXPECT_FALSE(opensWith(path, kMemoryHeadroom + row.held - 1, threads, row.strategy)) << threads << " threads";
      EXPECT_TRUE(opensWith(path, kMemoryHeadroom + 20 * uint64_t{row.text.size()} + (32 << 20), threads, row.strategy))
          << threads << " threads";
    }
  }
}

// Models read side by side from one pool, as a job that reads several at once: a reading
// draws on the pool as it charges, and its share holds what it drew until the share goes. With
// room for one and a half models, one opens, a second is refused while the first holds its
// room, and opens once that is given back; a budget made from a share later (for what the job
// does with the model) begins where the share stands. The pool gets every byte back, also
// from readings that run at once on many threads.
TEST_F(MemoryGuard, ModelsReadSideBySideShareOnePool) {
  const std::string text = unsharedFacets(60000), path = write("big-unshared.stl", text);
  const uint64_t alone = leastMemoryToOpen(path, text.size(), 256 << 10).first - kMemoryHeadroom;
  const uint64_t room = alone + alone / 2;
  MemoryPool pool(room);
  {
    PoolShare first(pool);
    EXPECT_NO_THROW(readModelFile(path, MemoryBudget(first)));
    EXPECT_GE(first.drawn(), alone - (256 << 10));
    {
      PoolShare second(pool);
      EXPECT_THROW(readModelFile(path, MemoryBudget(second)), ModelTooLarge);
    }
    MemoryBudget after(first);
    EXPECT_LE(after.left(), room - first.drawn());
    EXPECT_THROW(after.charge(room - first.drawn() + 1), ModelTooLarge);
    after.charge(room - first.drawn());
    EXPECT_EQ(pool.left(), 0u);
  }
  EXPECT_EQ(pool.left(), room);
  {
    PoolShare again(pool);
    EXPECT_NO_THROW(readModelFile(path, MemoryBudget(again)));
  }
  EXPECT_EQ(pool.left(), room);

  // Eight at once on eight threads, room for about three: which open depends on how they
  // meet (all may draw a part and none the whole), but every share gives back what it drew.
  MemoryPool shared(3 * alone);
  tbb::task_arena(8).execute([&] {
    tbb::parallel_for(0, 8, [&](int) {
      PoolShare share(shared);
      try {
        readModelFile(path, MemoryBudget(share));
      } catch (const ModelTooLarge&) {
      }
    });
  });
  EXPECT_EQ(shared.left(), 3 * alone);
}

// The memory a share's model held is back with the system, not only with the allocator, when
// the share gives its room back to the pool: the next reading of the job has it. Read again and
// again, the models do not pile up.
TEST_F(MemoryGuard, ASharesMemoryIsBackWithTheSystemWhenItGoes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed for a while, to catch its use";
#endif
  const std::string path = write("unshared.stl", unsharedFacets(200000));
  MemoryPool pool(MemoryBudget::kUnlimited / 2);
  const auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0, residentPages = 0;
    statm >> pages >> residentPages;
    return residentPages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  };
  uint64_t held = 0, least = 0;
  {
    PoolShare share(pool);
    least = heldAtLeast(readModelFile(path, MemoryBudget(share)));
  }
  const uint64_t before = resident();
  for (int round = 0; round < 4; ++round) {
    PoolShare share(pool);
    const auto meshes = readModelFile(path, MemoryBudget(share));
    held = std::max(held, resident() - before);
  }
  // The models were resident while held, however many threads read them (55 to 62 MiB on one
  // to fifteen cores), so that what stays after is measured against a model's worth.
  ASSERT_GT(held, least / 2);
  EXPECT_LT(resident(), before + held / 4);
}

// A reading stops at its deadline, which it checks as it reads, on a clock that moves a second
// each time it is read: each form of each reader reads it several times over a file of a few
// MB, not only once at the end, and a deadline two seconds on stops it.
TEST_F(MemoryGuard, AReadingStopsAtItsDeadline) {
  const std::pair<const char*, std::string> files[] = {
      {"text.stl", unsharedFacets(60000)},
      {"binary.stl", binaryUnshared(200000)},
      {"vertices.obj", objVertices(600000)},
  };
  std::atomic<int64_t> ticks{0};
  const Deadline::Now clock = [&] { return Deadline::Clock::time_point(std::chrono::seconds(ticks++)); };
  for (const auto& [name, text] : files) {
    const std::string path = write(name, text);
    for (const Strategy strategy : {Strategy::Parallel, Strategy::OneThread}) {
      SCOPED_TRACE(std::string(name) + (strategy == Strategy::Parallel ? ", parallel form" : ", one thread"));
      const ChosenStrategy chosen(strategy);
      const auto readWithin = [&](std::chrono::seconds within) {
        ticks = 0;
        const Deadline deadline(within, clock);
        MemoryBudget budget;
        budget.keepTo(deadline);
        tbb::task_arena(4).execute([&] { readModelFile(path, budget); });
      };
      EXPECT_NO_THROW(readWithin(std::chrono::seconds(1000000)));
      EXPECT_GE(ticks.load(), 5) << "checks";
      EXPECT_THROW(readWithin(std::chrono::seconds(2)), ReadingTooLong);
    }
  }
}

}  // namespace
