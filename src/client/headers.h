#pragma once

#include <string>
#include <string_view>

namespace halvo {

// The first letter and every letter after a hyphen upper-case, the rest lower-case
// ("x-allow-empty-sections" → "X-Allow-Empty-Sections"). A name holding a character that
// is not allowed in header names is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// A value that could end the header line early or smuggle in another header.
bool isValidHeaderValue(std::string_view value);

// Empty, or only the white space that libcurl skips after the colon. libcurl drops such a
// header altogether; it has to go out as an empty one instead.
bool isBlankHeaderValue(std::string_view value);

}  // namespace halvo
