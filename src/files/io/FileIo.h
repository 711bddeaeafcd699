// Reading files: whole, from one state of the file, or a range of their bytes or lines. The
// save is in FileSave.h.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/LargeBlocks.h"
#include "files/Errors.h"
#include "files/MemoryBudget.h"

namespace ruruziv {

// A file's bytes, not zero-filled first: from kLargeBlock on in memory of their own
// (LargeBlocks.h), below from the heap, since mapping and unmapping a block for each small file
// stalls every thread of the process (a thousand small models read at once took three times
// as long).
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(size_t capacity);
  FileBytes(FileBytes&& other) noexcept { *this = std::move(other); }
  FileBytes& operator=(FileBytes&& other) noexcept;
  ~FileBytes();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void setSize(size_t size) { size_ = size; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

  // Every byte of its room moved into a new block of `capacity` (no less), its size kept, with
  // the new block charged to `budget` before it is made and what freeing the old one gives
  // back to the system (a large block; the heap keeps a small one) refunded after.
  template <class Budget>
  void growTo(size_t capacity, Budget& budget) {
    growCharged(budget, capacity, capacity_ >= kLargeBlock ? capacity_ : 0, [&] { growTo(capacity); });
  }
  // The same, charged beforehand by the caller.
  void growTo(size_t capacity);

 private:
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// A regular file open for reading, closed when it goes. FileError "cannot open: PATH" when it
// cannot be opened or is anything else (a folder, a FIFO, a device).
class ReadableFile {
 public:
  explicit ReadableFile(const std::string& path);
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }  // when it was opened
  // Every byte from the start, charged to `budget` before they are read.
  FileBytes readAll(MemoryBudget& budget);
  // Whether the file is still as it was opened: the same file (device and inode), size,
  // change and modification times, through the descriptor and at the path, which another
  // file may have replaced.
  bool unchanged() const;

 private:
  int fd_;
  uint64_t size_ = 0;
  std::string path_;
  struct stat opened_ {};
};

// What `read` makes of the ReadableFile at `path`, from one whole state of the file: when the
// file changed while it was read, it is read once more, and FileError "PATH changed while it
// was read" when it changed again. An error of a reading during which the file changed is
// taken for that change.
template <class Read>
auto readOneState(const std::string& path, const Read& read) {
  for (int reading = 1;; ++reading) {
    ReadableFile file(path);
    try {
      auto result = read(file);
      if (file.unchanged()) return result;
    } catch (...) {
      if (file.unchanged()) throw;
    }
    if (reading == 2) throw FileError(path + " changed while it was read");
  }
}

// For tests: when set, called with the offset a reading is at, before each chunk, batch or piece
// that a reader takes from a file, and before and after a whole file is read; on the reading
// threads, several at once for the pieces of OBJ.
extern std::function<void(uint64_t offset)> beforeReadingForTests;

// The bytes of a regular file; FileError "cannot open: PATH" when it cannot be opened or is
// anything else (a folder, a FIFO, a device), and "cannot read PATH: REASON" when it cannot be
// read.
FileBytes readWholeFile(const std::string& path);
// The same, charging the bytes to `budget` before they are read.
FileBytes readWholeFile(const std::string& path, MemoryBudget& budget);

// Every byte up to the end of `fd`, however far that is from the `expected` size: a pipe, or
// a file that grew since its size was taken.
FileBytes readAll(int fd, size_t expected, MemoryBudget& budget);

// Reads [offset, offset + size) of `fd` into `to`; false when the file ends before. FileError
// "cannot read PATH: REASON" when it cannot be read.
bool readAt(int fd, char* to, size_t size, uint64_t offset);

// The same, copied from the system on every thread of the current task arena.
bool readAtInParallel(int fd, char* to, size_t size, uint64_t offset);

// Whether `fd` holds no byte at `size` or past it: it has not grown since its size was taken.
bool endsAt(int fd, uint64_t size);

// The text of a system error: "errno: N `message`". Messages about a file name it instead, and
// the reason (failureText in Errors.h).
std::string errnoText(int error);

}  // namespace ruruziv
