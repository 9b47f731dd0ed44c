#include "maintenance/config_push.h"

#include "client/device_api.h"
#include "client/error_classes.h"

namespace halvo {

Result<ConfigFile> readConfigFile(std::string_view bytes) {
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {  // also out_of_range, for a number past double
    return Error{std::string("invalid JSON: ") + e.what()};
  }
  if (!value.is_object()) return Error{kConfigNotObjectError};
  return ConfigFile{value.contains("io")};
}

Status acceptedOrRefusal(const Result<json>& answer) {
  if (!answer) return Error{answer.error()};
  const std::string refusal = apiResponseError(*answer);
  if (!refusal.empty()) return Error{refusal};
  return {};
}

Status pushConfigBytes(const DeviceClient& client, const std::string& ip, const std::string& admin,
                       std::string_view bytes, bool reboot) {
  const Status pushed = acceptedOrRefusal(client.postRawJSON(ip, kConfigPushPath, admin, bytes));
  if (!pushed || !reboot) return pushed;
  const Status restarted =
      acceptedOrRefusal(client.proxyJSON(ip, kRebootPath, admin, json::object()));
  if (!restarted && isLikelyRebootConnectionError(restarted.error())) return {};
  return restarted;
}

}  // namespace halvo
