// Any field either reads as a number whose text reads back as the same value, or fails
// with "invalid float: " and the field.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/Errors.h"
#include "files/NumberText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruruziv;
  const std::string field(reinterpret_cast<const char*>(data), size);
  try {
    const double v = parseNumber(field);
    const double back = parseNumber(numberText(v));
    if (!(back == v || (std::isnan(back) && std::isnan(v)))) __builtin_trap();
  } catch (const FormatError& e) {
    // what() is a C string: a field with a NUL byte shows up to that byte.
    if (std::string(e.what()) != ("invalid float: " + field).c_str()) __builtin_trap();
  }
  return 0;
}
