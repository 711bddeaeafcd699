// An independent reading of a number field, for checking parseNumber: the field rewritten into
// the form std::from_chars takes (no underscores, no leading '+', a digit before an empty
// mantissa's point), then read by it.
#pragma once

#include <algorithm>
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

// The power of ten just above the magnitude of a plain-form number that has a nonzero digit:
// "12.5e1" gives 3, "0.005" gives -2. The exponent saturates, so the sign stays right.
inline long long decimalOrder(const std::string& s) {
  const size_t e = s.find_first_of("eE");
  const std::string mantissa = s.substr(s[0] == '-' ? 1 : 0, e - (s[0] == '-' ? 1 : 0));
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  long long order = first < point ? static_cast<long long>(point - first)
                                  : -static_cast<long long>(first - point - 1);
  if (e != std::string::npos) {
    long long exponent = 0;
    for (size_t i = e + 1; i < s.size(); ++i)
      if (s[i] >= '0' && s[i] <= '9') exponent = std::min(exponent * 10 + (s[i] - '0'), 1'000'000'000LL);
    order += s[e + 1] == '-' ? -exponent : exponent;
  }
  return order;
}

// The value std::from_chars gives the field; a value past the double range gives ±inf or ±0,
// as the nearest double would be.
inline bool referenceValue(std::string_view field, double& value) {
  const std::string s = fromCharsForm(field);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Zero stays zero; else the magnitude decides, as the exponent alone does not: 1000e-1 > 1.
    const size_t e = s.find_first_of("eE");
    const bool zero = s.substr(0, e).find_first_of("123456789") == std::string::npos;
    const bool tiny = zero || decimalOrder(s) <= 0;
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
