/*
 * Gets one configuration as JSON, either from a running controller or from a path on disk. Both
 * readers watch for the snapshot wrapper and hand back only its "config" member: the live one
 * decides by the route that answered, the disk one by the backup's recorded route or, for a plain
 * file, by the value's shape. Failures come back as errors with a kind.
 */
#include "backup/config_source.h"

#include <filesystem>

#include "backup/candidates.h"
#include "backup/fetch.h"
#include "common/files.h"
#include "common/text.h"

namespace halvo {
namespace fs = std::filesystem;

Result<json> fetchLiveConfig(const DeviceClient& client, const std::string& admin,
                             const Device& device) {
  // Set beforehand so that a blank address fails with the no-candidates error and no request is
  // made.
  Error lastError{kNoCandidatesError, ErrorKind::NotFound};
  std::string route;
  const std::string ip = trim(device.ip);
  auto body = ip.empty()
                  ? Result<std::string>(lastError)
                  : fetchAtAddress(client, ip, {kConfigRoute, kSnapshotRoute},
                                   adminCodesToTry(admin), BodyKind::Config, lastError, &route);
  if (!body) return wrapError("live config fetch failed", body.failure());
  auto value = parseOneValue(*body);
  if (!value) return Error{"live config fetch failed: invalid_json", ErrorKind::BadAnswer};
  if (route != kSnapshotRoute) return std::move(*value);
  const json& config = member(*value, "config");
  if (!config.is_object())
    return Error{"live config fetch failed: the snapshot holds no \"config\" object",
                 ErrorKind::BadAnswer};
  return config;
}

Result<ConfigDocument> readConfigDocument(const std::string& path) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  // A config.json counts as a backup only with a metadata.json next to it; otherwise it is read as
  // a plain file.
  const bool beside = fs::is_regular_file(fs::path(path).parent_path() / "metadata.json", ec) &&
                      fs::path(path).filename() == "config.json";
  if (folder || beside) {
    auto entry = readBackupEntry(path);
    if (!entry) return entry.failure();
    auto config = backupConfiguration(*entry);
    if (!config) return config.failure();
    // Braces evaluate left to right, so configPath is copied out before entry is moved from.
    return ConfigDocument{std::move(*config), entry->configPath, std::move(*entry)};
  }
  auto bytes = readFile(path);
  if (!bytes) return bytes.failure();
  auto value = parseOneValue(*bytes);
  if (!value) return Error{"invalid JSON in " + path, ErrorKind::BadInput};
  if (!value->is_object())
    return Error{path + " does not hold a JSON object", ErrorKind::NotAnObject};
  if (isSnapshotWrapper(*value)) return ConfigDocument{member(*value, "config"), path, {}};
  return ConfigDocument{std::move(*value), path, {}};
}

}  // namespace halvo
