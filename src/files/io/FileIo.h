// Whole-file reading and safe whole-file writing.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "files/Errors.h"
#include "files/MemoryBudget.h"
#include "files/Progress.h"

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

// Saves `bytes` as the file `path` names, following symbolic links (a dangling one gets its
// target created). The file holds its old bytes or the new ones, under every name it has,
// whatever step fails and whenever the program is killed (FileSave.cpp):
// - A regular file of one name, or a new one, is replaced: the bytes go to an unnamed file in
//   its folder (or "NAME.partial-XXXXXX" where the filesystem has none), which gets the old
//   file's mode, owner and group (a new one 0666 less the umask), is flushed, named and renamed
//   over the target; then the folder is flushed.
// - A file of several names, in a folder that takes no new file, or whose owner and group the
//   user may not give a new file, is overwritten in place once its old bytes are in a flushed
//   backup on the disk: "NAME.backup-XXXXXX" beside it, else in $XDG_STATE_HOME/ruruziv3d
//   (~/.local/state/ruruziv3d) under its full path as a name ("%home%ann%a.stl.backup-XXXXXX").
//   They are put back from it when a write, the cut or the flush fails, and it goes once the
//   file is whole. SIGINT, SIGTERM and SIGHUP wait until then.
// - An output named by its descriptor (/dev/stdout, /dev/fd/N, ...) is written into it, and
//   anything else (a FIFO, a device) as a stream.
// FileError "cannot open: PATH" when the user may not write the file or its folder, "cannot
// write PATH: no backup of its old bytes can be made (...)" where neither place takes one, else
// "cannot read PATH: REASON" or "cannot write PATH: REASON" for the step that failed, the file
// as it was and nothing left beside it (where the old bytes cannot be put back either, or a
// temporary name or backup cannot be removed, the message says so and names it).
// SavedWithWarning "saved PATH, but flushing its folder failed: REASON" when a step after the
// file took its new name fails: it is saved. The bytes written so far go to `progress`.
void writeFileAtomically(const std::string& path, std::string_view bytes, Progress* progress = nullptr);

// Writes `bytes` into the file `path` names, in place: the file (followed through symbolic
// links) is created when missing (0666 less the umask), else truncated and written, so that
// it stays the same file and a reader that holds it open reads the new bytes. Not flushed to
// the disk: for files that are read back at once, as a thumbnail is. FileError "cannot open:
// PATH" when it cannot be opened, "cannot write PATH: REASON" when a write or the close fails.
void writeFileInPlace(const std::string& path, std::string_view bytes);

// The text of a system error: "errno: N `message`". Messages about a file name it instead, and
// the reason (failureText in Errors.h).
std::string errnoText(int error);

}  // namespace ruruziv
