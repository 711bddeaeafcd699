// Saving whole files: a regular file of one name is replaced by a rename, one of several names
// or in a folder that takes no new file is overwritten in place once a flushed backup of its old
// bytes is on the disk, anything else is written as a stream. Its system calls go through
// SaveCalls.h, so that tests can make any one fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/Progress.h"

namespace ruruziv {

// Saves `bytes` as the file `path` names, following symbolic links (a dangling one gets its
// target created). The file holds its old bytes or the new ones, under every name it has,
// whatever step fails and whenever the program is killed:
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
void saveFile(const std::string& path, std::string_view bytes, Progress* progress = nullptr);

// Writes `bytes` into the file `path` names, in place: the file (followed through symbolic
// links) is created when missing (0666 less the umask), else truncated and written, so that
// it stays the same file and a reader that holds it open reads the new bytes. Not flushed to
// the disk: for files that are read back at once, as a thumbnail is. FileError "cannot open:
// PATH" when it cannot be opened, "cannot write PATH: REASON" when a write or the close fails.
void writeFileInPlace(const std::string& path, std::string_view bytes);

// Bytes made a part at a time, so that a save writes some while the next are made and the whole
// never has to be in memory at once.
class BytesInParts {
 public:
  virtual ~BytesInParts() = default;
  virtual size_t parts() const = 0;
  // Where part `part` starts: 0 for the first, size() for parts().
  virtual uint64_t start(size_t part) const = 0;
  // Writes the part at `to`, which has room for it. Called on several threads at once, each
  // for parts of its own.
  virtual void make(size_t part, char* to) const = 0;
  uint64_t size() const { return start(parts()); }
};

// saveFile of bytes made while they are written: in stretches of a few parts, each made on the
// task arena's threads while the one before is written, in place too. Whatever making a part
// throws fails the save, the file as it was.
void saveFile(const std::string& path, const BytesInParts& bytes, Progress* progress = nullptr);

}  // namespace ruruziv
