// An independent reading of a number field, for checking parseNumber: the field rewritten into
// the form std::from_chars takes (no underscores, no leading '+', a digit before an empty
// mantissa's point), then read by it.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace ruruziv::test {

inline std::string fromCharsForm(std::string_view field) {
  std::string s;
  for (char c : field)
    if (c != '_') s += c;
  std::string sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = "-";
    s.erase(0, 1);
  }
  const size_t exponent = s.find_first_of("eE");
  const std::string mantissa = s.substr(0, exponent);
  if (mantissa.find_first_of("0123456789") == std::string::npos && mantissa.find_first_of("iInN") == std::string::npos)
    s.insert(0, "0");
  return sign + s;
}

// The value std::from_chars gives the field; an exponent past the range gives ±inf or ±0,
// as the nearest double would be.
inline bool referenceValue(std::string_view field, double& value) {
  const std::string s = fromCharsForm(field);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Which way it went: zero stays zero, else the exponent's sign decides.
    const size_t e = s.find_first_of("eE");
    const bool zero = s.substr(0, e).find_first_of("123456789") == std::string::npos;
    const bool tiny = zero || (e != std::string::npos && s[e + 1] == '-');
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (s[0] == '-') value = -value;
    return true;
  }
  return ec == std::errc{};
}

inline bool sameNumber(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

}  // namespace ruruziv::test
