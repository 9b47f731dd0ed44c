#pragma once

#include <string_view>

// The phrases that error texts carry, and the words of a controller's answers that set an
// error's kind, written once. All lower-case: answers are searched lower-cased.
namespace halvo::phrase {

// Socket errors, in the wording of the systems' own texts.
inline constexpr std::string_view kConnectionReset = "connection reset by peer";
inline constexpr std::string_view kBrokenPipe = "broken pipe";
inline constexpr std::string_view kConnectionAborted = "connection aborted";
inline constexpr std::string_view kNoRouteToHost = "no route to host";
inline constexpr std::string_view kNetworkUnreachable = "network is unreachable";
inline constexpr std::string_view kConnectionTimedOut = "connection timed out";

// A single step (the connect) ran out of the time the client gave it.
inline constexpr std::string_view kStepTimeout = "i/o timeout";
// The overall limit of a request ran out.
inline constexpr std::string_view kRequestDeadline = "context deadline exceeded";

// Start of the error of an answer with status 400 or higher: "http_<status>:<body>".
inline constexpr std::string_view kHttpStatusPrefix = "http_";

// Words of a controller's refusals, found in the body that such an error carries.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kNoOtaSystemCode = "no_ota_system";
inline constexpr std::string_view kNoOtaSystemText = "no ota system";
inline constexpr std::string_view kOta = "ota";
inline constexpr std::string_view kNotAvailable = "not available";

}  // namespace halvo::phrase
