#include "common/json.h"

#include <cstdio>

namespace halvo {

// A raw NUL makes the parser stop early and accept what came before it, and the parser
// skips a leading byte-order mark: both would let more than one JSON value through.
std::string foreignFraming(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return "byte-order mark before the value";
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return "NUL byte at offset " + std::to_string(nul);
  return {};
}

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool hasForeignFraming(std::string_view bytes) {
  return !foreignFraming(bytes).empty();
}

// The code unit of the \uXXXX escape at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The document with U+FFFD for each maximal subpart of an ill-formed UTF-8 sequence and for
// each lone surrogate escape inside strings; nothing when it has none. Bytes outside strings
// are kept, so every other fault still fails the parse.
std::optional<std::string> repairStrings(std::string_view s) {
  std::string out;
  size_t kept = 0;  // s from here on is not in out yet
  bool changed = false;
  auto replace = [&](size_t at, size_t length) {
    out.append(s.substr(kept, at - kept)).append(kReplacementChar);
    kept = at + length;
    changed = true;
    return length;
  };
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString || c == '"') {
      inString = inString != (c == '"');
      ++i;
    } else if (c == '\\') {
      const int n = unicodeEscapeLength(s, i);
      if (n < 0) {
        i += 2;  // \\, \" and the like, or a bad escape that the parser refuses
      } else {
        i += n ? n : replace(i, 6);
      }
    } else {
      size_t subpart = 0;
      const auto n = wellFormedLength(s, i, subpart);
      i += n ? n : replace(i, subpart);
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(kept));
  return out;
}

std::string escapeHtmlChars(std::string s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string notUtf8Reason(std::string_view s) {
  size_t subpart = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = wellFormedLength(s, i, subpart);
    if (n > 0) {
      i += n;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(s[i]));
    return "the file is not valid UTF-8 at offset " + std::to_string(i) + " (byte " + hex +
           "); save it as UTF-8";
  }
  return {};
}

size_t wellFormedLength(std::string_view s, size_t i, size_t& subpart) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  size_t trail = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    subpart = 1;
    return 0;
  }
  size_t n = 1;
  for (; n <= trail && i + n < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i + n]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (n > trail) return n;
  subpart = n;
  return 0;
}

int unicodeEscapeLength(std::string_view s, size_t i) {
  const int unit = escapedUnit(s, i);
  if (unit < 0) return -1;
  if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(s, i + 6))) return 12;
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) return 0;
  return 6;
}

// Strings with ill-formed UTF-8 or lone surrogate escapes are read with U+FFFD in their
// place. The strict parse comes first, so well-formed input is read only once.
std::optional<json> parseOneValue(std::string_view bytes) {
  if (hasForeignFraming(bytes)) return std::nullopt;
  auto v = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!v.is_discarded()) return v;
  const auto repaired = repairStrings(bytes);
  if (!repaired) return std::nullopt;
  v = json::parse(*repaired, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<json> parseOneObject(std::string_view bytes) {
  auto v = parseOneValue(bytes);
  if (!v) return std::nullopt;
  if (v->is_null()) return json::object();
  if (!v->is_object()) return std::nullopt;
  return v;
}

bool isOneValue(std::string_view bytes) {
  if (hasForeignFraming(bytes)) return false;
  if (json::accept(bytes.begin(), bytes.end())) return true;
  const auto repaired = repairStrings(bytes);
  return repaired && json::accept(*repaired);
}

std::string dumpCompact(const json& value) {
  return escapeHtmlChars(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string dumpIndented(const json& value) {
  return escapeHtmlChars(value.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string asString(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

const json& member(const json& obj, std::string_view key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string asString(const json& obj, std::string_view key) {
  return asString(member(obj, key));
}

}  // namespace halvo
