#include "files/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "files/Errors.h"

namespace ruruziv {

void appendNumberText(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in the form d.ddde±X, then laid out by the position P of the
  // decimal point relative to the first digit: |v| = 0.d1…dn × 10^P.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, result.ptr - buf);
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  char digits[24];
  int n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;
  while (n > 1 && digits[n - 1] == '0') --n;
  const int P = exponent + 1;
  const std::string_view d(digits, n);

  if (v < 0) out += '-';
  if (P >= -6 && P <= 17) {
    if (P <= 0) {
      out += "0.";
      out.append(-P, '0');
      out += d;
    } else if (P < n) {
      out += d.substr(0, P);
      out += '.';
      out += d.substr(P);
    } else {
      out += d;
      out.append(P - n, '0');
      out += ".0";
    }
    return;
  }
  out += d[0];
  if (n > 1) {
    out += '.';
    out += d.substr(1);
  }
  const int x = P - 1;
  out += x < 0 ? "e-" : "e+";
  const int magnitude = x < 0 ? -x : x;
  if (magnitude < 10 && x > 0) out += '0';
  out += std::to_string(magnitude);
}

std::string numberText(double v) {
  std::string out;
  appendNumberText(out, v);
  return out;
}

namespace {

[[noreturn]] void invalidFloat(std::string_view field) {
  throw FormatError("invalid float: " + std::string(field));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != word[i]) return false;
  return true;
}

// A run of digits, each optionally followed by underscores; the digits go to `digits`.
size_t scanDigits(std::string_view s, size_t i, std::string& digits) {
  while (i < s.size() && isDigit(s[i])) {
    digits += s[i++];
    while (i < s.size() && s[i] == '_') ++i;
  }
  return i;
}

// The plain form that std::from_chars takes as it is: digits, optional fraction and exponent,
// no '+' sign, no underscores, digits on both sides of a point.
bool isPlainNumber(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == start) return false;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == fraction) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && s[i] == '-') ++i;
    const size_t exponent = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == exponent) return false;
  }
  return i == s.size();
}

// Any accepted form: sign, mantissa digits with underscores and an optional point (either run
// may be empty), exponent. Normalised to significant digits D and exponent E, |v| = 0.D × 10^E,
// which leaves a text that from_chars converts with correct rounding.
double parseGeneral(std::string_view field) {
  size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  const std::string_view rest = field.substr(i);
  if (equalsIgnoringCase(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equalsIgnoringCase(rest, "inf"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

  std::string whole, fraction;
  const size_t mantissaStart = i;
  i = scanDigits(field, i, whole);
  if (i < field.size() && field[i] == '.') i = scanDigits(field, i + 1, fraction);
  if (i == mantissaStart) invalidFloat(field);  // a sign alone, or an exponent alone
  int64_t exponent = 0;
  if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negativeExponent = field[i++] == '-';
    std::string expDigits;
    i = scanDigits(field, i, expDigits);
    if (expDigits.empty()) invalidFloat(field);
    for (char c : expDigits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negativeExponent) exponent = -exponent;
  }
  if (i != field.size()) invalidFloat(field);

  std::string significant = whole + fraction;
  int64_t point = static_cast<int64_t>(whole.size());
  size_t lead = significant.find_first_not_of('0');
  const double zero = negative ? -0.0 : 0.0;
  if (lead == std::string::npos) return zero;
  significant.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  significant.erase(significant.find_last_not_of('0') + 1);
  const int64_t scale = point + exponent;  // |v| = 0.significant × 10^scale
  if (scale > 400) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (scale < -400) return zero;

  std::string plain = negative ? "-0." : "0.";
  plain += significant;
  plain += 'e';
  plain += std::to_string(scale);
  double value = 0;
  const auto r = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (r.ec == std::errc::result_out_of_range)
    return scale > 0 ? (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity())
                     : zero;
  return value;
}

}  // namespace

double parseNumber(std::string_view field) {
  // A field of the common plain form converts directly; the rest, and values out of the
  // double range, go through the general syntax.
  if (isPlainNumber(field)) {
    double value = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), value);
    if (r.ec == std::errc() && r.ptr == field.data() + field.size()) return value;
  }
  return parseGeneral(field);
}

}  // namespace ruruziv
