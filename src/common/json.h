#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

using json = nlohmann::json;

// Exactly one JSON value, white space around it allowed; empty input, a byte-order mark and
// a NUL byte are refused. Strings are read with U+FFFD in place of each maximal subpart of
// ill-formed UTF-8 and of each lone surrogate escape (controllers send such names).
std::optional<json> parseOneValue(std::string_view bytes);
// Exactly one JSON object; JSON null counts as an empty object.
std::optional<json> parseOneObject(std::string_view bytes);
// Whether parseOneValue reads the bytes.
bool isOneValue(std::string_view bytes);
// Why the bytes cannot be one JSON value whatever follows (a byte-order mark, a NUL byte);
// empty when neither is there.
std::string foreignFraming(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at s[i] (Unicode table 3-7), or 0
// when it is ill-formed; then `subpart` is the length of its maximal subpart (at least 1), the
// bytes that one U+FFFD replaces.
size_t wellFormedLength(std::string_view s, size_t i, size_t& subpart);
// Why bytes an operator saved are not UTF-8, naming the first bad byte's offset in hex (never
// the byte itself, so a line that quotes it stays UTF-8); empty when they are UTF-8.
std::string notUtf8Reason(std::string_view s);

// At s[i] inside a JSON string: the length of the \uXXXX escape there (6, or 12 for a
// surrogate pair), 0 for a lone surrogate escape, which strict parsers refuse, or -1 when
// there is no such escape.
int unicodeEscapeLength(std::string_view s, size_t i);

// Keys in byte order, <, > and & escaped, invalid UTF-8 replaced by U+FFFD.
std::string dumpCompact(const json& value);
// Two-space indentation without a final line break, for files.
std::string dumpIndented(const json& value);

// The value when it is a JSON string, otherwise the empty text.
std::string asString(const json& value);
// asString of obj[key]; empty when obj is not an object or lacks the key.
std::string asString(const json& obj, std::string_view key);
// obj[key] or null, without inserting anything.
const json& member(const json& obj, std::string_view key);

}  // namespace halvo
