#include "client/error_classes.h"

#include <initializer_list>
#include <string>

#include "client/error_phrases.h"
#include "common/text.h"

namespace halvo {
namespace {

bool containsAny(std::string_view errorText, std::initializer_list<std::string_view> phrases) {
  const auto text = toLower(errorText);
  for (auto phrase : phrases) {
    if (contains(text, phrase)) return true;
  }
  return false;
}

// "http_<status>", the start of the error of an answer with that status.
std::string statusTag(int status) {
  return std::string(phrase::kHttpStatusPrefix) + std::to_string(status);
}

}  // namespace

bool isAuthError(std::string_view errorText) {
  return containsAny(errorText, {statusTag(401), statusTag(403), phrase::kUnauthorized});
}

bool isLikelyRebootConnectionError(std::string_view errorText) {
  return containsAny(errorText,
                     {phrase::kConnectionReset, phrase::kBrokenPipe, phrase::kConnectionAborted});
}

bool isLikelyNetworkRouteError(std::string_view errorText) {
  return containsAny(errorText,
                     {phrase::kNoRouteToHost, phrase::kNetworkUnreachable, phrase::kStepTimeout,
                      phrase::kRequestDeadline, phrase::kConnectionTimedOut});
}

bool isOTANotAvailableError(std::string_view errorText) {
  const auto text = toLower(errorText);
  return contains(text, phrase::kNoOtaSystemCode) ||
         (contains(text, statusTag(404)) && contains(text, phrase::kNoOtaSystemText)) ||
         (contains(text, phrase::kOta) && contains(text, phrase::kNotAvailable));
}

}  // namespace halvo
