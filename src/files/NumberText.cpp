#include "files/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "files/Errors.h"
#include "files/TextScan.h"

namespace ruruziv {

char* writeNumberText(char* out, double v) {
  auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  if (std::isnan(v)) {
    put("nan");
    return out;
  }
  if (std::isinf(v)) {
    put(v < 0 ? "-inf" : "inf");
    return out;
  }
  if (v == 0) {
    put(std::signbit(v) ? "-0.0" : "0.0");
    return out;
  }
  // std::to_chars' own shortest form is this text when it is fixed: it takes that form (a tie
  // goes to fixed) with the digits of the scientific one, and with a point only where the point
  // falls among the digits or after at most three zeros, well inside the fixed range. Whole
  // numbers lack the ".0"; below 2^53 their digits are the shortest, from there on to_chars
  // writes the exact value, so those are laid out below with the scientific forms.
  char* const plain = std::to_chars(out, out + kMaxNumberText, v).ptr;
  const auto size = static_cast<size_t>(plain - out);
  if (!std::memchr(out, 'e', size)) {
    if (std::memchr(out, '.', size)) return plain;
    if (size - (v < 0) <= 15) return std::copy_n(".0", 2, plain);  // below 10^15
  }
  // Shortest round-trip digits in the form d.ddde±X, then laid out by the position P of the
  // decimal point relative to the first digit: |v| = 0.d1…dn × 10^P.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
  char digits[24];
  int n = 0;
  const char* c = sci;
  for (; *c != 'e'; ++c)
    if (*c != '.') digits[n++] = *c;
  const bool negativeExponent = c[1] == '-';
  int exponent = 0;
  for (c += 2; c < end; ++c) exponent = exponent * 10 + (*c - '0');
  if (negativeExponent) exponent = -exponent;
  while (n > 1 && digits[n - 1] == '0') --n;
  const int P = exponent + 1;

  if (v < 0) *out++ = '-';
  if (P >= -6 && P <= 17) {
    if (P <= 0) {
      put("0.");
      out = std::fill_n(out, -P, '0');
      put({digits, static_cast<size_t>(n)});
    } else if (P < n) {
      put({digits, static_cast<size_t>(P)});
      *out++ = '.';
      put({digits + P, static_cast<size_t>(n - P)});
    } else {
      put({digits, static_cast<size_t>(n)});
      out = std::fill_n(out, P - n, '0');
      put(".0");
    }
    return out;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    put({digits + 1, static_cast<size_t>(n - 1)});
  }
  const int x = P - 1;
  put(x < 0 ? "e-" : "e+");
  const int magnitude = x < 0 ? -x : x;
  if (magnitude < 10 && x > 0) *out++ = '0';
  return std::to_chars(out, out + 4, magnitude).ptr;
}

void appendNumberText(std::string& out, double v) {
  char buf[kMaxNumberText];
  out.append(buf, writeNumberText(buf, v));
}

std::string numberText(double v) {
  std::string out;
  appendNumberText(out, v);
  return out;
}

namespace {

[[noreturn]] void invalidFloat(std::string_view field) {
  throw FormatError("invalid float: " + fieldInMessage(field));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits, each optionally followed by underscores; the digits go to `digits`.
size_t scanDigits(std::string_view s, size_t i, std::string& digits) {
  while (i < s.size() && isDigit(s[i])) {
    digits += s[i++];
    while (i < s.size() && s[i] == '_') ++i;
  }
  return i;
}

// Any accepted form: sign, mantissa digits with underscores and an optional point (either run
// may be empty), exponent. Normalised to significant digits D and exponent E, |v| = 0.D × 10^E,
// which leaves a text that from_chars converts with correct rounding.
double parseGeneral(std::string_view field) {
  size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  const std::string_view rest = field.substr(i);
  if (isWord(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (isWord(rest, "inf"))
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
  // The common plain form converts directly: from_chars reads exactly the fields of the
  // syntax that start with a digit (after a '-'), when it takes the whole field. The rest,
  // and values beyond the double range, go through the general syntax.
  const size_t first = !field.empty() && field[0] == '-' ? 1 : 0;
  if (first < field.size() && isDigit(field[first])) {
    double value = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), value);
    if (r.ec == std::errc() && r.ptr == field.data() + field.size()) return value;
  }
  return parseGeneral(field);
}

}  // namespace ruruziv
