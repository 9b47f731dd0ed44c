#include "client/device_api.h"

#include "client/error_phrases.h"
#include "common/text.h"
#include "common/values.h"

namespace halvo {

std::string deviceURL(std::string_view ip, std::string_view path) {
  return "http://" + std::string(ip) + std::string(path);
}

Error httpStatusError(long status, std::string_view body) {
  return Error{
      std::string(phrase::kHttpStatusPrefix) + std::to_string(status) + ":" + std::string(body),
      ErrorKind::PeerError, status};
}

Error controllerStatusError(long status, std::string_view body) {
  auto error = httpStatusError(status, body);
  if (status == 401 || status == 403) error.kind = ErrorKind::ControllerRefused;
  return error;
}

Error controllerRefusal(std::string refusal) {
  const bool refused = contains(toLower(refusal), phrase::kUnauthorized);
  return Error{std::move(refusal), refused ? ErrorKind::ControllerRefused : ErrorKind::PeerError};
}

Error otaApplyError(Error error, long status, std::string_view answer) {
  const auto words = toLower(answer);
  if (contains(words, phrase::kNoOtaSystemCode) ||
      (status == 404 && contains(words, phrase::kNoOtaSystemText)) ||
      (contains(words, phrase::kOta) && contains(words, phrase::kNotAvailable)))
    error.kind = ErrorKind::NoUpdateSystem;
  return error;
}

json decodeResultMap(const std::string& body) {
  if (body.empty()) return json::object();
  if (auto obj = parseOneObject(body)) return std::move(*obj);
  return json{{"raw", body}};
}

std::string refusalInReadAnswer(const std::string& body) {
  const auto answer = parseOneObject(body);
  if (!answer) return {};
  for (const char* key : {"ok", "success"}) {
    const auto it = answer->find(key);
    if (it != answer->end() && it->is_boolean() && !it->get<bool>())
      return apiResponseError(*answer);
  }
  return {};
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

namespace {

constexpr size_t kPeerLineLimit = 160;

bool isStatusWord(const json& result, const char* key) {
  const auto word = toLower(asStringAny(member(result, key)));
  return word == "error" || word == "failed";
}

}  // namespace

std::string peerLine(std::string_view text) {
  const std::string trimmed = trim(text);
  std::string_view line = trimmed;
  line = line.substr(0, line.find_first_of("\r\n"));
  const std::string_view kept = cutOnCharBoundary(line, kPeerLineLimit);
  return escapeControls(kept) + (kept.size() < line.size() ? "…" : "");
}

std::optional<Error> refusalInCommandAnswer(std::string_view body) {
  if (isBlank(body)) return std::nullopt;
  if (!isOneValue(body))
    return Error{"the controller answered \"" + peerLine(body) + "\"", ErrorKind::BadAnswer};
  const auto answer = parseOneObject(body);
  if (!answer) return std::nullopt;
  if (auto refusal = apiResponseError(*answer); !refusal.empty())
    return controllerRefusal(std::move(refusal));
  if (isStatusWord(*answer, "result") || isStatusWord(*answer, "status")) {
    auto message = asStringAny(member(*answer, "message"));
    if (message.empty()) message = "the controller answered \"" + peerLine(body) + "\"";
    return controllerRefusal(std::move(message));
  }
  return std::nullopt;
}

Error controllerRedirectError(long status, std::string_view target) {
  std::string text = "the controller answered " + std::to_string(status);
  if (!isBlank(target)) text += ", redirecting to " + peerLine(target);
  return Error{text + "; controllers are not redirected", ErrorKind::BadAnswer};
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
