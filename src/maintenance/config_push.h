#pragma once

#include <string>
#include <string_view>

#include "client/device_client.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

inline constexpr const char* kConfigPushPath =
    "/api/config?allow_empty=1&allow_destructive=1&allow_empty_sections=all";
inline constexpr const char* kRebootPath = "/api/device/reboot";
inline constexpr const char* kConfigNotObjectError =
    "config JSON must be an object at the top level";
inline constexpr const char* kConfigUtf16Error = "the file is UTF-16; save it as UTF-8";
inline constexpr const char* kConfigUtf8BomError =
    "the file starts with a UTF-8 byte-order mark; save it without one";

inline constexpr const char* kConfigSnapshotError =
    "the file is a configuration snapshot (board, chip, config), not a configuration; restore "
    "the backup it came from, or push its \"config\" member";

// A configuration file as read: whether its top-level object touches the IO section, which
// needs a reboot to take effect.
struct ConfigFile {
  bool hasIO = false;
  json value;  // the object the bytes hold
};

// Checks the file's bytes: kConfigUtf16Error, kConfigUtf8BomError or "the file is not valid
// UTF-8 at offset N (byte 0xHH); ..." for text in another encoding, "invalid JSON: <parser
// error>" for anything that is not exactly one JSON value, kConfigNotObjectError (NotAnObject) for
// a value that is not an object, kConfigSnapshotError (BadInput) for the wrapper that
// /api/config_snapshot answers with: pushed, it would become the whole configuration.
Result<ConfigFile> readConfigFile(std::string_view bytes);

// Sends the bytes unchanged to the configuration endpoint and, when reboot is set and the
// controller accepted them, asks it to restart; a connection dropped by that restart counts
// as success.
Status pushConfigBytes(const DeviceClient& client, const std::string& ip, const std::string& admin,
                       std::string_view bytes, bool reboot);

}  // namespace halvo
