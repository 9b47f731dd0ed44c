#pragma once

#include <string_view>

namespace halvo {

// Callers tell failures apart only by these searches of the lower-cased error text. An
// empty text (no error) is never classified.

// The controller refused the admin code.
bool isAuthError(std::string_view errorText);
// The connection went away, as it does when a controller restarts mid-request.
bool isLikelyRebootConnectionError(std::string_view errorText);
// The controller cannot be reached at its address at the moment.
bool isLikelyNetworkRouteError(std::string_view errorText);
// The firmware has no update system of its own.
bool isOTANotAvailableError(std::string_view errorText);

}  // namespace halvo
