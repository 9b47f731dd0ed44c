#include "common/values.h"

#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace halvo {

std::string numberText(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const auto e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent < -4 || exponent > 5) return std::string(sci);
  auto [fixedEnd, fixedEc] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (fixedEc != std::errc()) return {};
  return std::string(buf, fixedEnd);
}

std::string asStringAny(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return {};
    case json::value_t::string:
      return trim(value.get_ref<const std::string&>());
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Every JSON number is read as a double, as the controllers' JSON readers do.
      return numberText(value.get<double>());
    default:
      return trim(dumpCompact(value));
  }
}

bool asBoolAny(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (!value.is_string()) return false;
  const auto text = toLower(trim(value.get_ref<const std::string&>()));
  return text == "1" || text == "true" || text == "yes";
}

std::string fallback(std::string_view text, std::string_view def) {
  return std::string(isBlank(text) ? def : text);
}

}  // namespace halvo
