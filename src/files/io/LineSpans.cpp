#include "files/io/LineSpans.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "files/Errors.h"
#include "files/TextScan.h"

namespace ruruziv {

LineSpans::LineSpans(int fd, uint64_t size, size_t spanBytes, LineRules rules, LockedBudget* growth, Progress* progress)
    : fd_(fd), size_(size), spanBytes_(spanBytes), rules_(rules), growth_(growth), progress_(progress) {}

// Whether a line begins at `at` of `bytes` (at > 0): after a LF, or by AnyBreak after a CR that
// no LF follows.
bool LineSpans::lineBeginsAt(const char* bytes, size_t at) const {
  return bytes[at - 1] == '\n' || (rules_.ends == LineEnds::AnyBreak && bytes[at - 1] == '\r' && bytes[at] != '\n');
}

// Where the line that holds the byte before `at` begins, at `floor` the earliest.
size_t LineSpans::lineStartBefore(const char* bytes, size_t at, size_t floor) const {
  size_t start = at - 1;
  while (start > floor && !lineBeginsAt(bytes, start)) --start;
  return start;
}

// The first byte from `at` on that ends a line (LF; by AnyBreak LF or CR), or `filled`.
size_t LineSpans::lineEndFrom(const char* bytes, size_t at, size_t filled) const {
  if (rules_.ends == LineEnds::LineFeed) {
    const void* lineFeed = std::memchr(bytes + at, '\n', filled - at);
    return lineFeed ? static_cast<size_t>(static_cast<const char*>(lineFeed) - bytes) : filled;
  }
  while (at < filled && bytes[at] != '\n' && bytes[at] != '\r') ++at;
  return at;
}

std::optional<SpanLines> LineSpans::read(size_t span, FileBytes& buffer) const {
  const uint64_t begin = this->begin(span), end = std::min(size_, begin + spanBytes_);
  // From the byte before the span, which tells whether a line begins at its start.
  const uint64_t from = begin > 0 ? begin - 1 : 0, toTheEnd = size_ - from;
  const size_t spanEnd = static_cast<size_t>(end - from);  // in the buffer
  if (buffer.capacity() < bufferBytes(spanBytes_)) buffer = FileBytes(bufferBytes(spanBytes_));
  size_t filled = static_cast<size_t>(std::min<uint64_t>(buffer.capacity(), toTheEnd));
  if (!readAt(fd_, buffer.data(), filled, from)) return std::nullopt;
  const auto read = [&](SpanLines lines) {
    if (progress_) progress_->add(end - begin);
    return std::optional(lines);
  };
  size_t start = 0;
  if (begin == 0) {
    start = byteOrderMarkBytes(std::string_view(buffer.data(), filled));
  } else {
    start = 1;
    while (start < spanEnd && !lineBeginsAt(buffer.data(), start)) ++start;
    if (start == spanEnd) return read({std::string_view(buffer.data() + start, 0), false});  // no line begins here
  }
  // The end of the last line: the first line end from the span's last byte on, with the LF of
  // a CR LF; the file's end for the last span, which the first read reaches.
  const bool lastSpan = end == size_;
  size_t at = std::max(spanEnd, start + 1) - 1;
  size_t runsFrom = 0;  // where the line that runs past the bytes read begins, once looked for
  bool lookedFor = false, mayRun = false;
  for (;;) {
    const char* bytes = buffer.data();
    const bool ended = from + filled == size_;
    if (!lastSpan) at = lineEndFrom(bytes, at, filled);
    if (!lastSpan && at < filled && (bytes[at] == '\n' || at + 1 < filled || ended)) {
      const size_t lineEnd = at + 1 + (bytes[at] == '\r' && at + 1 < filled && bytes[at + 1] == '\n');
      return read({std::string_view(bytes + start, lineEnd - start), false});
    }
    if (ended) return read({std::string_view(bytes + start, filled - start), true});
    if (!mayRun) {
      if (!std::exchange(lookedFor, true)) runsFrom = lineStartBefore(bytes, filled, start);
      if (filled - runsFrom >= rules_.longLine) {
        if (!rules_.mayRunLong || !rules_.mayRunLong(std::string_view(bytes + runsFrom, filled - runsFrom))) return std::nullopt;
        mayRun = true;
      }
    }
    if (filled == buffer.capacity()) grow(buffer, from);
    const size_t more = static_cast<size_t>(std::min<uint64_t>(buffer.capacity(), toTheEnd)) - filled;
    if (!readAt(fd_, buffer.data() + filled, more, from + filled)) return std::nullopt;
    filled += more;
  }
}

// Twice the room, the bytes it holds kept, or room to the end of the file where that is less:
// the buffer of a file of one long line takes little more than the line.
void LineSpans::grow(FileBytes& buffer, uint64_t from) const {
  const uint64_t capacity = std::min(2 * uint64_t{buffer.capacity()}, size_ - from);
  if (capacity > UINT32_MAX) throw ModelTooLarge("a line longer than 4 GiB");
  if (growth_) buffer.growTo(static_cast<size_t>(capacity), *growth_);
  else buffer.growTo(static_cast<size_t>(capacity));
}

}  // namespace ruruziv
