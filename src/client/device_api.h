#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

inline constexpr size_t kDeviceFetchLimit = 2 * 1024 * 1024;
// A text read keeps one byte past kDeviceFetchLimit: a text that went on past the limit is
// then told from one that ended there, and its reader can say it was cut.
inline constexpr size_t kDeviceTextReadLimit = kDeviceFetchLimit + 1;
inline constexpr size_t kDevicePostLimit = 1024 * 1024;
// The controller's self-update route; firmware without an update system lacks it.
inline constexpr const char* kOtaApplyPath = "/api/ota/apply";

// "http://<ip><path>": controllers are reached over plain HTTP on port 80.
std::string deviceURL(std::string_view ip, std::string_view path);
// "http_<status>:<body>", the error of every answer with status 400 or higher.
Error httpStatusError(long status, std::string_view body);
// httpStatusError for a controller's answer: ControllerRefused for 401 and 403.
Error controllerStatusError(long status, std::string_view body);
// A refusal that a controller gave in a 200 answer (apiResponseError, refusalInReadAnswer):
// ControllerRefused when it says unauthorized.
Error controllerRefusal(std::string refusal);
// An error of POST kOtaApplyPath, judged by the answer's status and body: NoUpdateSystem when
// they say the controller has no update system (404 "no ota system", "no_ota_system", or "ota"
// with "not available").
Error otaApplyError(Error error, long status, std::string_view answer);
// A controller's answer to a POST as a map: {} for an empty body or JSON null, the object
// itself, or {"raw": body} for anything that is not a JSON object.
json decodeResultMap(const std::string& body);
// The refusal that a controller's JSON answer carries; empty when it did not refuse.
std::string apiResponseError(const json& result);
// The refusal in a 200 answer to a read whose body is kept as data (a configuration or a log):
// an object whose "ok" or "success" is false. Empty when the body is data.
std::string refusalInReadAnswer(const std::string& body);
// The refusal in a 2xx answer to a command that answers in JSON (a reset, a push, a restart):
// apiResponseError's, or a "result" or "status" of "error" or "failed"; a non-empty answer that
// is not JSON fails with its first line quoted. None for an empty answer or one that accepts.
std::optional<Error> refusalInCommandAnswer(std::string_view body);
// A controller's 3xx answer: controllers are not redirected. target may be empty.
Error controllerRedirectError(long status, std::string_view target);
// A peer's text made fit for one line of an error: its first line, cut with "…" past 160 bytes,
// control characters and broken UTF-8 escaped as for a terminal.
std::string peerLine(std::string_view text);
// The allow headers that a config path asks for with its query flags.
HttpHeaders allowHeadersFor(std::string_view path);

}  // namespace halvo
