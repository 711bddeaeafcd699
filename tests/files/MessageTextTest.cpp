// The texts a message quotes from a file, made fit to show, and what the user reads of each
// error.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "files/Errors.h"

using namespace ruruziv;

namespace {

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(MessageText, InvalidUtf8BecomesEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 1 2", "plain 1 2"},
      {"\xff\xfe", "\\xFF\\xFE"},
      {"f 1 2 \xc3\x28", "f 1 2 \\xC3("},                     // a lead byte without its follower
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // kept
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},                    // overlong
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                    // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},           // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},               // U+10FFFF itself
      {"end \xe2\x82", "end \\xE2\\x82"},                     // cut short by the end
      {"\xe2\x82(", "\\xE2\\x82("},                           // a third byte that is no continuation
      {"\xe2\x82\xc3\xa9", "\\xE2\\x82\xc3\xa9"},             // nor one that leads a sequence of its own
      {"\xf0\x9f(\x80", "\\xF0\\x9F(\\x80"},
      {"\x80x", "\\x80x"},
      {std::string("a\0b", 3), "a\\x00b"},                    // NUL would end the text early
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(validUtf8(text), shown) << text;
}

// A field quoted in a message: every control character as \xNN too, so that a NUL shows and
// nothing reaches a terminal or a message box raw; what is printable as it is.
TEST(MessageText, ControlsInAFieldBecomeEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("3\0", 2), "3\\x00"},                    // NUL would end the message early
      {"\x1b[31mred\x07", "\\x1B[31mred\\x07"},
      {"\x01\x1f\x7f\t\n\r", "\\x01\\x1F\\x7F\\x09\\x0A\\x0D"},
      {"\xc2\x9b" "2J \xc2\x80 \xc2\x9f", "\\xC2\\x9B2J \\xC2\\x80 \\xC2\\x9F"},  // C1 controls, as UTF-8
      {"\xc2\xa0 caf\xc3\xa9 ~", "\xc2\xa0 caf\xc3\xa9 ~"},  // printable, kept
      {"1\xff" "2", "1\\xFF2"},                                 // no UTF-8, as validUtf8 shows it
  };
  for (const auto& [field, shown] : cases) EXPECT_EQ(fieldInMessage(field), shown) << field;
}

TEST(MessageText, LongFieldsAreCut) {
  const std::string sixty(60, '7');
  EXPECT_EQ(fieldInMessage(sixty), sixty);
  EXPECT_EQ(fieldInMessage(sixty + "8"), sixty + "\xE2\x80\xA6");
  EXPECT_EQ(fieldInMessage(std::string(10000000, 'x')), std::string(60, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(fieldInMessage(""), "");
  // Cut where 60 bytes of what it shows end, never within a character or an escape.
  EXPECT_EQ(fieldInMessage(std::string(59, '7') + "\xc3\xa9"), std::string(59, '7') + "\xE2\x80\xA6");
  EXPECT_EQ(fieldInMessage(std::string(58, '7') + "\xc3\xa9"), std::string(58, '7') + "\xc3\xa9");
  EXPECT_EQ(fieldInMessage(std::string(100, '\0')), repeated("\\x00", 15) + "\xE2\x80\xA6");
  EXPECT_EQ(fieldInMessage(std::string(57, '7') + '\x01'), std::string(57, '7') + "\xE2\x80\xA6");
}

// Each kind of error as the viewer's message box and the companion's standard error say it,
// and whether it was a lack of memory, which the companion's info reads again alone.
TEST(MessageText, EachErrorAsTheUserReadsIt) {
  const struct {
    std::function<void()> fail;
    const char* doing;
    std::string text;
    bool forLackOfMemory;
  } cases[] = {
      {[] { throw FileError("cannot open: a.stl"); }, "open", "cannot open: a.stl", false},
      {[] { throw SavedWithWarning("saved a.stl, but flushing its folder failed: EIO"); }, "save",
       "saved a.stl, but flushing its folder failed: EIO", false},
      {[] { throw FormatError("STL outer loop expected"); }, "open", "STL outer loop expected", false},
      {[] { throw ModelTooLarge("too many vertices in one mesh"); }, "open", "not enough memory to open: a.stl", true},
      {[] { throw std::bad_alloc(); }, "save", "not enough memory to save: a.stl", true},
      {[] { throw ReadingTooLong("reading took too long"); }, "draw", "took too long to draw: a.stl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.fail();
      ADD_FAILURE() << "no error";
    } catch (const std::exception&) {
      const MessageForUser message = messageForUser(c.doing, "a.stl");
      EXPECT_EQ(message.text, c.text);
      EXPECT_EQ(message.forLackOfMemory, c.forLackOfMemory);
    }
  }
  // Any other error is none a workflow expects: it goes on, the very one.
  const std::logic_error other("a bug");
  try {
    try {
      throw other;
    } catch (const std::exception&) {
      messageForUser("open", "a.stl");
    }
    ADD_FAILURE() << "swallowed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a bug");
  }
}

}  // namespace
