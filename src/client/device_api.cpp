#include "client/device_api.h"

#include "common/text.h"
#include "common/values.h"
#include "discovery/agent.h"

namespace halvo {
namespace {

Result<HttpResponse> postJSON(const HttpClient& client, const std::string& ip,
                              const std::string& path, HttpHeaders headers, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = deviceURL(ip, path);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return client.send(request, kDevicePostLimit);
}

// A body that ended early is used as it arrived; only the status decides.
Result<json> resultMap(Result<HttpResponse> response) {
  if (!response) return Error{response.error()};
  if (response->status >= 400) return httpStatusError(response->status, response->body);
  return decodeResultMap(response->body);
}

}  // namespace

std::string deviceURL(std::string_view ip, std::string_view path) {
  return "http://" + std::string(ip) + std::string(path);
}

Error httpStatusError(long status, std::string_view body) {
  return Error{"http_" + std::to_string(status) + ":" + std::string(body)};
}

json decodeResultMap(const std::string& body) {
  if (body.empty()) return json::object();
  if (auto obj = parseOneObject(body)) return std::move(*obj);
  return json{{"raw", body}};
}

std::string apiResponseError(const json& result) {
  if (!result.is_object() || result.empty()) return {};
  if (auto error = asStringAny(member(result, "error")); !error.empty()) return error;
  const auto message = asStringAny(member(result, "message"));
  const auto status = toLower(asStringAny(member(result, "status")));
  if (!message.empty() && (status == "error" || status == "failed")) return message;
  const auto& ok = member(result, "ok");
  if (ok.is_boolean() && !ok.get<bool>())
    return message.empty() ? "request was rejected by device" : message;
  const auto& success = member(result, "success");
  if (success.is_boolean() && !success.get<bool>())
    return message.empty() ? "request was not applied by device" : message;
  return {};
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

Result<std::string> Agent::fetchDevice(const std::string& ip, const std::string& path,
                                       const std::string& admin) const {
  HttpRequest request;
  request.url = deviceURL(ip, path);
  if (!isBlank(admin)) request.headers.emplace_back("X-Admin-Token", admin);
  auto response = client_.send(request, kDeviceFetchLimit);
  if (!response) return Error{response.error()};
  if (response->status >= 400) return httpStatusError(response->status, response->body);
  return std::move(response->body);
}

Result<std::string> Agent::fetchDeviceJSON(const std::string& ip, const std::string& path,
                                           const std::string& admin) const {
  auto body = fetchDevice(ip, path, admin);
  if (!body) return body;
  if (!isOneValue(*body)) return Error{"invalid_json"};
  return body;
}

Result<std::string> Agent::fetchDeviceText(const std::string& ip, const std::string& path,
                                           const std::string& admin) const {
  return fetchDevice(ip, path, admin);
}

Result<json> Agent::proxyJSON(const std::string& ip, const std::string& path,
                              const std::string& admin, const json& payload) const {
  HttpHeaders headers{{"Content-Type", "application/json"}, {"X-Admin-Token", admin}};
  return resultMap(postJSON(client_, ip, path, std::move(headers), dumpCompact(payload)));
}

Result<json> Agent::postRawJSON(const std::string& ip, const std::string& path,
                                const std::string& admin, std::string_view body) const {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  for (auto& h : allowHeadersFor(path)) headers.push_back(std::move(h));
  if (!isBlank(admin)) headers.emplace_back("X-Admin-Token", admin);
  return resultMap(postJSON(client_, ip, path, std::move(headers), std::string(body)));
}

}  // namespace halvo
