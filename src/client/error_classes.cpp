#include "client/error_classes.h"

#include <initializer_list>
#include <string>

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

}  // namespace

bool isAuthError(std::string_view errorText) {
  return containsAny(errorText, {"http_401", "http_403", "unauthorized"});
}

bool isLikelyRebootConnectionError(std::string_view errorText) {
  return containsAny(errorText, {"connection reset by peer", "broken pipe", "connection aborted"});
}

bool isLikelyNetworkRouteError(std::string_view errorText) {
  return containsAny(errorText, {"no route to host", "network is unreachable", "i/o timeout",
                                 "context deadline exceeded", "connection timed out"});
}

bool isOTANotAvailableError(std::string_view errorText) {
  const auto text = toLower(errorText);
  return contains(text, "no_ota_system") ||
         (contains(text, "http_404") && contains(text, "no ota system")) ||
         (contains(text, "ota") && contains(text, "not available"));
}

}  // namespace halvo
