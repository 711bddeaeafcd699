#include "files/ModelFile.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <new>

#include "files/ObjReader.h"
#include "files/StlBinary.h"
#include "files/TextScan.h"

namespace ruruziv {

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding) {
  return text.size() >= lowerEnding.size() && isWord(text.substr(text.size() - lowerEnding.size()), lowerEnding);
}

namespace {

// The memory the system can still give, from /proc/meminfo; 0 when it does not say.
uint64_t availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return 0;
}

// A file whose model cannot fit into the memory left fails before it is read: Linux would
// rather end the program than refuse the memory. A model takes about 1.5 times its STL
// text, or 3.5 times its OBJ text.
void checkMemoryFor(const std::string& path, double modelPerFileByte) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;  // the reader reports it
  const uint64_t available = availableMemory();
  if (available > 0 && static_cast<double>(info.st_size) * modelPerFileByte > static_cast<double>(available))
    throw std::bad_alloc();
}

}  // namespace

std::optional<std::vector<MeshPtr>> readModelFile(const std::string& path) {
  if (endsWithIgnoringCase(path, ".stl")) {
    checkMemoryFor(path, 1.5);
    return readStlFile(path);
  }
  if (endsWithIgnoringCase(path, ".obj")) {
    checkMemoryFor(path, 3.5);
    return std::vector<MeshPtr>{readObj(path)};
  }
  return std::nullopt;
}

}  // namespace ruruziv
