#include "files/ModelFile.h"

#include <sys/stat.h>

#include <fstream>

#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/ObjReader.h"
#include "files/StlBinary.h"
#include "files/StlReader.h"
#include "files/TextScan.h"

namespace ruruziv {

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding) {
  return text.size() >= lowerEnding.size() && isWord(text.substr(text.size() - lowerEnding.size()), lowerEnding);
}

uint64_t systemAvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return 0;
}

namespace {

// A file whose model cannot fit into the memory left fails before it is read: Linux would
// rather end the program than refuse the memory. A model takes about 1.5 times its STL
// text, or 3.5 times its OBJ text.
void checkMemoryFor(const std::string& path, double modelPerFileByte, const AvailableMemory& available) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;  // the reader reports it
  const uint64_t left = available();
  if (left > 0 && static_cast<double>(info.st_size) * modelPerFileByte > static_cast<double>(left))
    throw ModelTooLarge("not enough memory");
}

}  // namespace

std::vector<MeshPtr> readStlBytes(std::string_view bytes) {
  if (!fitsBinaryStl(bytes)) return readStlText(bytes);
  try {
    auto meshes = readStlText(bytes);
    if (!meshes.empty()) return meshes;
  } catch (const FormatError&) {
    // A binary file read as text; its layout decides.
  }
  return {readBinaryStl(bytes)};
}

std::optional<std::vector<MeshPtr>> readModelFile(const std::string& path, const AvailableMemory& available) {
  if (endsWithIgnoringCase(path, ".stl")) {
    checkMemoryFor(path, 1.5, available);
    return readStlBytes(readWholeFile(path));
  }
  if (endsWithIgnoringCase(path, ".obj")) {
    checkMemoryFor(path, 3.5, available);
    return std::vector<MeshPtr>{readObj(path)};
  }
  return std::nullopt;
}

}  // namespace ruruziv
