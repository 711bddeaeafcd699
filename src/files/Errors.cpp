#include "files/Errors.h"

#include <new>
#include <system_error>

namespace ruruziv {

std::string failureText(std::string_view doing, const std::string& path, int error) {
  return "cannot " + std::string(doing) + " " + path + ": " + std::generic_category().message(error);
}

MessageForUser messageForUser(std::string_view doing, const std::string& path) {
  const auto stopped = [&](const char* why) { return std::string(why) + " " + std::string(doing) + ": " + path; };
  try {
    throw;
  } catch (const ModelTooLarge&) {
    return {stopped("not enough memory to"), true};
  } catch (const std::bad_alloc&) {
    return {stopped("not enough memory to"), true};
  } catch (const ReadingTooLong&) {
    return {stopped("took too long to")};
  } catch (const ReportedError& e) {
    return {e.what()};
  }
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when none starts there.
size_t sequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead >= 0x01 && lead <= 0x7F) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, low = 0xA0;         // no overlong forms
  else if (lead == 0xED) length = 3, high = 0x9F;        // no surrogates
  else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
  else if (lead == 0xF0) length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else if (lead == 0xF4) length = 4, high = 0x8F;        // nothing past U+10FFFF
  else return 0;
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// Whether the valid sequence `s` is a control character: below space, DEL, or U+0080 to U+009F.
bool isControl(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return lead < 0x20 || lead == 0x7F;
  return lead == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0;
}

void appendEscapes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
}

// Appends `text` as valid UTF-8: each byte that is not part of a valid sequence, and NUL, as
// "\xNN", and with `controls` each control character's bytes too. It stops before what would
// take `out` past `most` bytes, never within a sequence or an escape; the bytes of `text` taken.
size_t appendShown(std::string& out, std::string_view text, bool controls, size_t most) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t valid = sequenceLength(text.substr(i));
    const size_t length = valid > 0 ? valid : 1;
    const bool escaped = valid == 0 || (controls && isControl(text.substr(i, length)));
    if (out.size() + (escaped ? 4 * length : length) > most) break;
    if (escaped) appendEscapes(out, text.substr(i, length));
    else out.append(text.substr(i, length));
    i += length;
  }
  return i;
}

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendShown(out, text, false, std::string::npos);
  return out;
}

std::string fieldInMessage(std::string_view field) {
  constexpr size_t kLongest = 60;
  std::string shown;
  if (appendShown(shown, field, true, kLongest) < field.size()) shown += "\xE2\x80\xA6";
  return shown;
}

}  // namespace ruruziv
