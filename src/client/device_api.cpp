#include "client/device_api.h"

#include "client/error_phrases.h"
#include "common/text.h"

namespace halvo {

std::string deviceURL(std::string_view ip, std::string_view path) {
  return "http://" + std::string(ip) + std::string(path);
}

Error httpStatusError(long status, std::string_view body) {
  return Error{std::string(phrase::kHttpStatusPrefix) + std::to_string(status) + ":" +
               std::string(body)};
}

json decodeResultMap(const std::string& body) {
  if (body.empty()) return json::object();
  if (auto obj = parseOneObject(body)) return std::move(*obj);
  return json{{"raw", body}};
}

HttpHeaders allowHeadersFor(std::string_view path) {
  HttpHeaders headers;
  if (contains(path, "allow_destructive=1")) headers.emplace_back("X-allow-destructive", "1");
  if (contains(path, "allow_empty=1")) headers.emplace_back("X-allow-empty", "1");
  constexpr std::string_view kSections = "allow_empty_sections=";
  if (const auto at = path.find(kSections); at != std::string_view::npos) {
    const auto rest = path.substr(at + kSections.size());
    const auto sections = trim(rest.substr(0, rest.find('&')));
    if (!isBlank(sections)) headers.emplace_back("X-allow-empty-sections", sections);
  }
  return headers;
}

}  // namespace halvo
