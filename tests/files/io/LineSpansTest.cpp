// A file read span by span as the lines that begin in each, as the OBJ pieces and the STL text
// chunks read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "files/io/FileIo.h"
#include "files/io/LineSpans.h"
#include "files/TextScan.h"
#include "TempFolder.h"

using namespace ruruziv;

namespace {

// The lines of span `span` of `path`, in spans of `spanBytes` of its first `size` bytes, lines
// ending at LF unless `ends` says otherwise; nullopt where they give way.
std::optional<std::string> spanLines(const std::string& path, uint64_t size, size_t spanBytes, size_t span,
                                     size_t longLine, LineEnds ends = LineEnds::LineFeed) {
  ReadableFile file(path);
  FileBytes buffer;
  const auto lines = LineSpans(file.fd(), size, spanBytes, {ends, longLine}, nullptr, nullptr).read(span, buffer);
  return lines ? std::optional(std::string(lines->text)) : std::nullopt;
}

// Where a line begins by AnyBreak: at 0, after a LF, and after a CR that no LF follows.
bool anyBreakLineAt(const std::string& text, size_t at) {
  return at == 0 || text[at - 1] == '\n' || (text[at - 1] == '\r' && (at == text.size() || text[at] != '\n'));
}

// The lines that begin in [begin, end) of `text` by AnyBreak, each whole with its line end.
std::string anyBreakLinesBeginningIn(const std::string& text, size_t begin, size_t end) {
  size_t first = begin;
  while (first < end && !anyBreakLineAt(text, first)) ++first;
  if (first == end) return "";
  size_t last = end;
  while (last < text.size() && !anyBreakLineAt(text, last)) ++last;
  return text.substr(first, last - first);
}

}  // namespace

// Read from the file, each span is what the split of the text in memory gives, and together
// they are the text once over; a line longer than the room a span is read with too.
TEST(LineSpans, SpansOfAFileAreThoseOfItsText) {
  const std::string texts[] = {
      "v 1 2 3\nf 1 2 3\n",
      "no line feed at all",
      "ab\ncd",
      "\n\n\nshort\r\n\nlonger line here\nlast without end",
      std::string(300, 'x') + "\n" + std::string(5, '\n') + std::string(40, 'y'),
      "a\n" + std::string(9000, 'x') + "\nb\n",
  };
  test::TempFolder folder;
  for (const std::string& text : texts) {
    const std::string path = folder.write("lines.txt", text);
    for (const size_t spanBytes : {1, 2, 3, 7, 64, 1000}) {
      std::string joined;
      for (size_t span = 0; span * spanBytes < text.size(); ++span) {
        const size_t begin = span * spanBytes, end = std::min(text.size(), begin + spanBytes);
        const std::string expected(linesBeginningIn(text, begin, end));
        EXPECT_EQ(spanLines(path, text.size(), spanBytes, span, text.size() + 1).value_or("none"), expected)
            << "span " << span << " of " << spanBytes;
        joined += expected;
      }
      EXPECT_EQ(joined, text) << "spans of " << spanBytes;
    }
  }
}

// By AnyBreak, as the STL text chunks read: a line ends at LF, CR LF or a lone CR, a CR LF
// split between two spans included, and each span is the lines that begin in it.
TEST(LineSpans, SpansByAnyBreakEndLinesAtEveryBreak) {
  const std::string texts[] = {
      "a\r\nb\r\nc\r\n",
      "a\rb\rc",
      "\r\n\r\n\r\r\n\n\rx",
      "solid s\r\n  facet normal 0 0 1\r  outer loop\n",
  };
  test::TempFolder folder;
  for (const std::string& text : texts) {
    const std::string path = folder.write("lines.txt", text);
    for (const size_t spanBytes : {1, 2, 3, 5, 1000}) {
      std::string joined;
      for (size_t span = 0; span * spanBytes < text.size(); ++span) {
        const size_t begin = span * spanBytes, end = std::min(text.size(), begin + spanBytes);
        const std::string expected = anyBreakLinesBeginningIn(text, begin, end);
        EXPECT_EQ(spanLines(path, text.size(), spanBytes, span, text.size() + 1, LineEnds::AnyBreak).value_or("none"), expected)
            << "span " << span << " of " << spanBytes;
        joined += expected;
      }
      EXPECT_EQ(joined, text) << "spans of " << spanBytes;
    }
  }
}

// A line longer than the reading allows, and a file shorter than it was, give no span.
TEST(LineSpans, SpansRefuseWhatTheyCannotReadWhole) {
  const std::string line = std::string(10000, 'c') + "\n", text = "ab\n" + line + "d\n";
  test::TempFolder folder;
  const std::string path = folder.write("lines.txt", text);
  EXPECT_EQ(spanLines(path, text.size(), 2, 1, 20000).value_or("none"), line);
  EXPECT_FALSE(spanLines(path, text.size(), 2, 1, 5000));
  EXPECT_FALSE(spanLines(path, text.size() + 5, 10, 1000, 20000));
  ReadableFile file(path);
  EXPECT_TRUE(endsAt(file.fd(), text.size()));
  EXPECT_FALSE(endsAt(file.fd(), text.size() - 1));
}
