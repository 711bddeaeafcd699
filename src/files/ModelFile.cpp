#include "files/ModelFile.h"

#include "files/ObjReader.h"
#include "files/StlBinary.h"
#include "files/TextScan.h"

namespace ruruziv {

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding) {
  return text.size() >= lowerEnding.size() && isWord(text.substr(text.size() - lowerEnding.size()), lowerEnding);
}

std::optional<std::vector<MeshPtr>> readModelFile(const std::string& path) {
  if (endsWithIgnoringCase(path, ".stl")) return readStlFile(path);
  if (endsWithIgnoringCase(path, ".obj")) return std::vector<MeshPtr>{readObj(path)};
  return std::nullopt;
}

}  // namespace ruruziv
