// A fresh folder under /tmp for one test, removed with everything in it when the test ends,
// and the file helpers the tests share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace ruruziv::test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, "." and ".." left out.
inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/ruruziv-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() {
    ::chmod(path_.c_str(), 0755);  // a test may have closed it to new files
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  // Writes `bytes` as NAME in the folder (making the folders on its way), with `mode`.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string file = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace ruruziv::test
