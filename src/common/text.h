#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Text rules shared by every subsystem. Texts are UTF-8; invalid bytes pass through unchanged.

// Removes leading and trailing Unicode white space (White_Space property).
std::string trim(std::string_view s);
// Empty after trimming.
bool isBlank(std::string_view s);
// Unicode simple case mappings, code point by code point.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Unicode simple case folding (CaseFolding.txt rows C and S), code point by code point:
// unlike lower-casing it keeps ı and İ apart from i, and folds Cherokee to capitals.
std::string foldCase(std::string_view s);
// Equality under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
bool contains(std::string_view haystack, std::string_view needle);
// The pattern with its first "%s" replaced by the label, once: a label holding "%s" stays as is.
std::string withLabel(const std::string& pattern, const std::string& label);

// Texts from the network may hold control characters that a terminal obeys (a line feed that
// forges a result line, ESC sequences that clear the screen or set its title). For a
// terminal: C0 controls, DEL and the C1 code points U+0080-U+009F written as escapes ("\n",
// "\r", "\t", otherwise "\x1b", "\x7f", "\x9b"), invalid bytes as "\xNN" too; every other
// character, a backslash included, as it is.
std::string escapeControls(std::string_view s);
// For a window: the same characters as visible symbols on one line: C0 controls and DEL as
// their control pictures (U+2400-U+2421, a line feed as U+240A), C1 controls and invalid bytes
// as U+FFFD.
std::string visibleControls(std::string_view s);
// The longest start of text within maxBytes that does not split a UTF-8 character.
std::string_view cutOnCharBoundary(std::string_view text, size_t maxBytes);

}  // namespace halvo
