#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace halvo {

// Readers for the loosely typed values in controller and cloud answers. An absent value is
// passed as JSON null (member() gives null for a missing key).

// The value as trimmed text: strings themselves, numbers in their shortest round-trip form
// (exponent notation outside 1e-4 .. 1e6: "1.048576e+06"), true/false; null gives "".
std::string asStringAny(const json& value);
// true/false as given, numbers when not zero, the texts "1", "true", "yes" in any case.
bool asBoolAny(const json& value);
// text unchanged when it is not blank, otherwise def.
std::string fallback(std::string_view text, std::string_view def);

// A number as the text form above.
std::string numberText(double value);

}  // namespace halvo
