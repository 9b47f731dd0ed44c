#include "common/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

namespace halvo {
namespace {

// Code points first, first + step, ..., last fold to themselves plus delta.
struct FoldRun {
  int32_t first, last, delta, step;
};

#include "common/casefold_table.inc"

bool isUnicodeSpace(utf8proc_int32_t c) {
  if ((c >= 9 && c <= 13) || c == 0x85) return true;
  const auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Decodes one code point at s[i]; an invalid byte is reported as -1 with length 1.
utf8proc_int32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(n);
  return c;
}

template <class Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const auto c = decodeAt(s, i, len);
    if (c < 0) {
      out.push_back(s[i]);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
    } else {
      utf8proc_uint8_t buf[4];
      const auto n = utf8proc_encode_char(map(c), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    i += len;
  }
  return out;
}

utf8proc_int32_t lowerOf(utf8proc_int32_t c) {
  return utf8proc_tolower(c);
}

utf8proc_int32_t upperOf(utf8proc_int32_t c) {
  // utf8proc maps ß to ẞ on purpose; the Unicode simple mapping leaves it alone.
  if (c == 0xDF) return c;
  return utf8proc_toupper(c);
}

// Unicode simple case folding (CaseFolding.txt, rows C and S).
utf8proc_int32_t foldOf(utf8proc_int32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                     [](int32_t cp, const FoldRun& r) { return cp < r.first; });
  if (run == std::begin(kFoldRuns)) return c;
  --run;
  if (c > run->last || (c - run->first) % run->step != 0) return c;
  return c + run->delta;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    const auto c = decodeAt(s, begin, len);
    if (c < 0 || !isUnicodeSpace(c)) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len = 0;
    const auto c = decodeAt(s, i, len);
    i += len;
    if (c < 0 || !isUnicodeSpace(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool isBlank(std::string_view s) {
  return trim(s).empty();
}

std::string toLower(std::string_view s) {
  return mapCase(s, lowerOf);
}
std::string toUpper(std::string_view s) {
  return mapCase(s, upperOf);
}

std::string foldCase(std::string_view s) {
  return mapCase(s, foldOf);
}

bool equalFold(std::string_view a, std::string_view b) {
  return a == b || foldCase(a) == foldCase(b);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace halvo

namespace halvo {

std::string withLabel(const std::string& pattern, const std::string& label) {
  const auto at = pattern.find("%s");
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + label + pattern.substr(at + 2);
}

namespace {

bool isControl(utf8proc_int32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// s with every control character (and invalid byte, as -1) replaced by what shown gives.
template <class Shown>
std::string replaceControls(std::string_view s, Shown shown) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const auto c = decodeAt(s, i, len);
    if (c >= 0 && !isControl(c)) {
      out.append(s.substr(i, len));
    } else {
      out += shown(c, static_cast<unsigned char>(s[i]));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view s) {
  // Most texts hold nothing to replace.
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x20 && b != 0x7F && b < 0x80;
  });
  if (plain) return std::string(s);
  return replaceControls(s, [](utf8proc_int32_t c, unsigned char byte) -> std::string {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned v = c < 0 ? byte : static_cast<unsigned>(c);
    return std::string{'\\', 'x', kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  });
}

std::string visibleControls(std::string_view s) {
  return replaceControls(s, [](utf8proc_int32_t c, unsigned char) -> std::string {
    utf8proc_int32_t symbol = 0xFFFD;
    if (c >= 0 && c < 0x20) symbol = 0x2400 + c;
    if (c == 0x7F) symbol = 0x2421;
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(symbol, buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
}

std::string_view cutOnCharBoundary(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace halvo
