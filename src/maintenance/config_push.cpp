#include "maintenance/config_push.h"

#include "client/device_api.h"

namespace halvo {

Result<ConfigFile> readConfigFile(std::string_view bytes) {
  // These bytes are sent as they are, so the check must see every one of them.
  if (auto framing = foreignFraming(bytes); !framing.empty())
    return Error{"invalid JSON: " + framing, ErrorKind::BadInput};
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {  // also out_of_range, for a number past double
    return Error{std::string("invalid JSON: ") + e.what(), ErrorKind::BadInput};
  }
  if (!value.is_object()) return Error{kConfigNotObjectError, ErrorKind::BadInput};
  return ConfigFile{value.contains("io")};
}

Status pushConfigBytes(const DeviceClient& client, const std::string& ip, const std::string& admin,
                       std::string_view bytes, bool reboot) {
  const Status pushed = client.commandRawJSON(ip, kConfigPushPath, admin, bytes);
  if (!pushed || !reboot) return pushed;
  const Status restarted = client.commandJSON(ip, kRebootPath, admin, json::object());
  if (restarted.failure().kind == ErrorKind::ResetDuringRestart) return {};
  return restarted;
}

}  // namespace halvo
