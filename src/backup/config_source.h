#pragma once

#include <optional>
#include <string>

#include "backup/backup.h"
#include "backup/history.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

// The live configuration of a controller at its recorded address: /api/config, else the
// "config" member of /api/config_snapshot; the admin code and then none. Errors are wrapped as
// "live config fetch failed: <cause>".
Result<json> fetchLiveConfig(const DeviceClient& client, const std::string& admin,
                             const Device& device);

// A configuration the operator names: a backup folder, a backup's config.json, or any JSON
// file holding an object. A backup is read by backupConfiguration (so a snapshot-route backup
// gives its "config" member); a plain file that is a snapshot wrapper gives its "config" member
// too. Errors: the file's read error, "invalid JSON in PATH: ...", "PATH does not hold a JSON
// object" (BadInput).
struct ConfigDocument {
  json config;
  std::string path;
  std::optional<BackupEntry> backup;  // when the path is a backup
};
Result<ConfigDocument> readConfigDocument(const std::string& path);

}  // namespace halvo
