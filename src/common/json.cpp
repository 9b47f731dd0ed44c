#include "common/json.h"

namespace halvo {
namespace {

// A raw NUL makes the parser stop early and accept what came before it.
bool hasNul(std::string_view bytes) {
  return bytes.find('\0') != std::string_view::npos;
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

std::optional<json> parseOneValue(std::string_view bytes) {
  if (hasNul(bytes)) return std::nullopt;
  auto v = json::parse(bytes.begin(), bytes.end(), nullptr, false);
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
  return !hasNul(bytes) && json::accept(bytes.begin(), bytes.end());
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
