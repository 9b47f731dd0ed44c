#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// One field of a CSV record: quoted when it holds a comma, a quote or a line break (quotes
// doubled), as RFC 4180 has it, or a semicolon, the separator of spreadsheets in locales
// whose decimal mark is the comma. A field that a spreadsheet would run as a formula (starting
// with "=", "+", "-", "@", a tab or a carriage return) gets a leading apostrophe first: names
// and versions come from the network.
std::string csvField(std::string_view value);

// The fields joined with commas, each through csvField, with no line end.
std::string csvRecord(const std::vector<std::string>& fields);

// The line end of CSV files.
inline constexpr std::string_view kCsvLineEnd = "\r\n";

}  // namespace halvo
