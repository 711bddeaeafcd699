// The text form of 64-bit floating-point numbers, independent of the process locale.
#pragma once

#include <string>
#include <string_view>

namespace ruruziv {

// Shortest round-trip digits; fixed form for decimal point positions -6 … 17, else
// scientific. Whole numbers end in ".0".
std::string numberText(double v);
void appendNumberText(std::string& out, double v);
// Writes the text at `out`, which has room for kMaxNumberText bytes; returns its end.
constexpr size_t kMaxNumberText = 32;
char* writeNumberText(char* out, double v);

// Reads one whole field; throws FormatError("invalid float: " + the field as fieldInMessage
// quotes it) when it is no number.
double parseNumber(std::string_view field);

}  // namespace ruruziv
