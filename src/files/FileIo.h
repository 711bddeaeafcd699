// Whole-file reading and safe whole-file writing.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ruruziv {

// A file's bytes in memory of their own (LargeBlocks.h), not zero-filled first.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(size_t capacity);
  FileBytes(FileBytes&& other) noexcept { *this = std::move(other); }
  FileBytes& operator=(FileBytes&& other) noexcept;
  ~FileBytes();

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void setSize(size_t size) { size_ = size; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// The file's bytes; FileError "cannot open: PATH" when it cannot be opened or is a folder,
// and the system's error when it cannot be read.
FileBytes readWholeFile(const std::string& path);

// Writes `bytes` to a new temporary file in the target's folder, flushes it to disk and
// renames it over `path`, so that an existing file is replaced whole or not at all.
// FileError "cannot open: PATH" when the folder takes no new file; on any failure the
// temporary file is removed.
void writeFileAtomically(const std::string& path, std::string_view bytes);

// The text of a system error: "errno: N `message`".
std::string errnoText(int error);

}  // namespace ruruziv
