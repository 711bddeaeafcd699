// Any field either reads as the number std::from_chars reads from it (written in the form that
// takes) and whose text reads back as the same value, or fails with "invalid float: " and the
// field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/Errors.h"
#include "files/NumberText.h"
#include "tests/files/NumberReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruruziv;
  const std::string field(reinterpret_cast<const char*>(data), size);
  try {
    const double v = parseNumber(field);
    double expected = 0;
    if (!test::referenceValue(field, expected) || !test::sameNumber(v, expected)) __builtin_trap();
    if (!test::sameNumber(parseNumber(numberText(v)), v)) __builtin_trap();
  } catch (const FormatError& e) {
    // what() is a C string: a field with a NUL byte shows up to that byte.
    if (std::string(e.what()) != ("invalid float: " + fieldInMessage(field)).c_str()) __builtin_trap();
  }
  return 0;
}
