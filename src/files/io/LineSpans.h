// The lines that begin in each span of a file, read whole on any thread: how the STL text
// chunks and the OBJ pieces take a file without ever holding it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "files/io/FileIo.h"
#include "files/MemoryBudget.h"
#include "files/Progress.h"

namespace ruruziv {

// Where lines end. LineFeed: at LF, a CR before it going with its line and a lone CR an
// ordinary byte (OBJ). AnyBreak: at LF, CR LF or a lone CR, as LineCursor's lines do (STL text).
enum class LineEnds : uint8_t { LineFeed, AnyBreak };

// How a reading takes lines: where they end, and what it does with a long line, one of
// `longLine` bytes or more that runs on past the room its span is read with (bufferBytes()).
// A long line gives way, unless `mayRunLong` (given the line as far as it is read) says a line
// of its kind may be that long.
struct LineRules {
  LineEnds ends;
  size_t longLine;
  bool (*mayRunLong)(std::string_view line) = nullptr;
};

// The lines of one span, as read into its buffer.
struct SpanLines {
  std::string_view text;  // every line that begins in the span, each whole with its line end
  bool last = false;      // the file ends in them: the last line may have none
};

// The first `size` bytes of a file in spans of `spanBytes`: [0, s), [s, 2s), ... Each span holds
// the lines that begin in it, so that the spans hold every line once, in order, as
// linesBeginningIn() splits a text in memory; a byte-order mark before the first line is no
// part of it. A span's last line is read on past the span to its end.
class LineSpans {
 public:
  // The room a span's buffer is made with: the span, and past it the end of its last line,
  // without growing, where that line is short, as most are.
  static size_t bufferBytes(size_t spanBytes) { return spanBytes + kReadPast; }

  // A buffer that grows to take a line is charged to `growth` where it is given; else the
  // caller has charged room enough beforehand.
  LineSpans(int fd, uint64_t size, size_t spanBytes, LineRules rules, LockedBudget* growth, Progress* progress);

  size_t count() const { return static_cast<size_t>((size_ + spanBytes_ - 1) / spanBytes_); }
  uint64_t begin(size_t span) const { return uint64_t{span} * spanBytes_; }

  // The lines that begin in span `span`, read into `buffer` on the calling thread: the buffer is
  // made bufferBytes() large where it is smaller (for the caller to charge), and grows where
  // the last line runs on past that. nullopt where they give way: at a long line that may not
  // run on, or where the file ends before `size`. The span's bytes go to `progress` once read.
  // FileError "cannot read PATH: REASON" when the file cannot be read; ModelTooLarge for a line
  // past 4 GiB, as the readers keep a line's size in 32 bits.
  std::optional<SpanLines> read(size_t span, FileBytes& buffer) const;

 private:
  static constexpr size_t kReadPast = size_t{4} << 10;

  bool lineBeginsAt(const char* bytes, size_t at) const;
  size_t lineStartBefore(const char* bytes, size_t at, size_t floor) const;
  size_t lineEndFrom(const char* bytes, size_t at, size_t filled) const;
  void grow(FileBytes& buffer, uint64_t from) const;

  const int fd_;
  const uint64_t size_;
  const size_t spanBytes_;
  const LineRules rules_;
  LockedBudget* const growth_;
  Progress* const progress_;
};

}  // namespace ruruziv
