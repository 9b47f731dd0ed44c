/*
 * Reads text or JSON from controllers by trying combinations until one gives a usable answer.
 * fetchFromCandidates walks the addresses and hands each to fetchAtAddress, which walks the paths
 * and codes and checks the body as the BodyKind asks. An answer that arrives but turns out to be a
 * refusal is made into an error, so it is handled like a failed request. Both loops share
 * lastError and return it even when there was nothing to try, so the caller must set it first.
 */
#include "backup/fetch.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "backup/candidates.h"
#include "client/device_api.h"
#include "client/transport_error.h"
#include "common/text.h"
#include "common/values.h"

namespace halvo {
namespace {

// Keys of an answer about the request itself, which a configuration is not made of alone.
constexpr std::array<std::string_view, 12> kStatusWords = {
    "code", "detail", "details", "error",  "errors", "message",
    "msg",  "ok",     "reason",  "result", "status", "success"};

// Also true for an object without keys; notAConfiguration turns that case away before it asks.
bool onlyStatusWords(const json& object) {
  for (const auto& item : object.items()) {
    if (std::find(kStatusWords.begin(), kStatusWords.end(), item.key()) == kStatusWords.end())
      return false;
  }
  return true;
}

constexpr size_t kQuotedAnswerBytes = 80;

// The answer as compact ASCII JSON, cut when long.
std::string quoted(const json& value) {
  // Escaping to ASCII keeps the byte cut below from splitting a multi-byte character, and the
  // replace handler keeps invalid UTF-8 from throwing.
  std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
  if (text.size() > kQuotedAnswerBytes) text = text.substr(0, kQuotedAnswerBytes) + "...";
  return text;
}

// ControllerRefused when the controller's words say unauthorized, so the code can be retried.
Error answeredInstead(const std::string& what, const std::string& words = {}) {
  std::string text = "the controller answered " + what + " instead of its configuration";
  if (!words.empty()) text += ": " + words;
  return controllerRefusal(std::move(text));
}

}  // namespace

std::optional<Error> notAConfiguration(const std::string& body) {
  const auto value = parseOneValue(body);
  if (!value) return answeredInstead("no JSON");
  if (!value->is_object()) return answeredInstead(quoted(*value));
  if (value->empty()) return answeredInstead("an empty object");
  std::string refusal = refusalInReadAnswer(body);
  // One key outside the list is enough to skip this step: {"message":"hi","room":"x"} passes as a
  // configuration unless refusalInReadAnswer finds a refusal in it.
  if (refusal.empty() && onlyStatusWords(*value)) {
    refusal = apiResponseError(*value);
    if (refusal.empty()) refusal = asStringAny(member(*value, "message"));
    if (refusal.empty()) return answeredInstead(quoted(*value));
  }
  if (refusal.empty()) return std::nullopt;
  return answeredInstead("an error", refusal);
}

Result<std::string> fetchAtAddress(const DeviceClient& client, const std::string& ip,
                                   const std::vector<std::string>& paths,
                                   const std::vector<std::string>& codes, BodyKind kind,
                                   Error& lastError, std::string* answeredPath) {
  // Codes turn faster than paths: with paths A, B and codes 1, 2 the order is A1, A2, B1, B2.
  for (const auto& path : paths) {
    for (const auto& code : codes) {
      auto got = kind == BodyKind::Text ? client.fetchDevice(ip, path, code, kDeviceTextReadLimit)
                                        : client.fetchDeviceJSONText(ip, path, code);
      if (got && kind == BodyKind::Json) {
        if (auto refusal = refusalInReadAnswer(*got); !refusal.empty())
          got = controllerRefusal(std::move(refusal));
      }
      if (got && kind == BodyKind::Config) {
        if (auto wrong = notAConfiguration(*got)) got = std::move(*wrong);
      }
      if (got) {
        if (answeredPath != nullptr) *answeredPath = path;
        return got;
      }
      // Each failure replaces the one before, so the caller sees the error of the last try.
      lastError = got.failure();
      // Another code or route helps only where the controller answered; at a silent address
      // each would wait out its limit again.
      if (noAnswer(lastError)) return lastError;
    }
  }
  return lastError;
}

Result<std::string> fetchFromCandidates(const BackupContext& context, const Device& device,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& codes, BodyKind kind,
                                        Error& lastError, std::string* answeredPath,
                                        std::string* answeredAddress) {
  // An address that fails, silent or refusing, does not end the pass; the next one is still asked.
  for (const auto& ip : candidateAddresses(device, context.agent)) {
    auto got =
        fetchAtAddress(context.agent.client(), ip, paths, codes, kind, lastError, answeredPath);
    if (got) {
      if (answeredAddress != nullptr) *answeredAddress = ip;
      return got;
    }
  }
  return lastError;
}

bool keepWholeLinesWithin(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  // With limit 10, the twelve bytes "abc\ndefghijk" have their last newline within the limit at
  // index 3, so 4 bytes stay. A limit of 0 is handled apart because limit - 1 would wrap around
  // and search the whole text.
  const size_t lastEnd = limit == 0 ? std::string::npos : text.rfind('\n', limit - 1);
  text.resize(lastEnd == std::string::npos ? limit : lastEnd + 1);
  return true;
}

std::optional<Device> controllerAnsweringAt(const DeviceClient& client, const std::string& ip) {
  auto bytes = client.limitedTo(kIdentityLimit).fetchDeviceJSONText(ip, "/api/state?minimal=1", "");
  if (!bytes) return std::nullopt;
  const auto state = parseOneObject(*bytes);
  if (!state) return std::nullopt;
  return deviceFromState(*state, ip);
}

bool answersAs(const DeviceClient& client, const Device& target, const std::string& ip) {
  const auto there = controllerAnsweringAt(client, ip);
  return there && isSameController(target, *there);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name, not a path from the root.
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace halvo
