#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace halvo {

// The settings kept between runs, in settings.json.
struct AppConfig {
  std::string backupRoot;        // "backup_root"
  std::string cloudManifestURL;  // "cloud_manifest_url"
  // "extra_addresses": IPv4 addresses and CIDR ranges to look for controllers at, as the
  // operator wrote them; checked where they are used.
  std::vector<std::string> extraAddresses;
  // Keys this program does not read, and an "extra_addresses" that is no list of texts, kept as
  // they were so that saving never drops what another version wrote.
  json others = json::object();

  bool operator==(const AppConfig&) const = default;
};

inline constexpr const char* kSettingsFolderName = "HalvoControllerManager";
inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kBackupFolderName = "HalvoControllerManagerBackups";
inline constexpr const char* kManifestURLVariable = "HALVO_CLOUD_MANIFEST_URL";

// The user's configuration folder (XDG_CONFIG_HOME or ~/.config; on macOS Application
// Support), not created here.
Result<std::string> userConfigDir();
// The home folder joined with the backup folder name, or the bare name when there is no home.
std::string defaultBackupRoot();
// The settings file's path; creates its folder (0700) on the way.
Result<std::string> appConfigPath();
// Empty settings when the file is missing, unreadable or malformed.
AppConfig loadAppConfig();
// Failures are ignored: settings are a convenience, never a reason to stop.
void saveAppConfig(const AppConfig& config);
// For a change the operator asked to be saved: the settings, or why the file that is there
// cannot be read, so that saving never replaces what could not be read.
Result<AppConfig> loadAppConfigForChange();
// saveAppConfig with the write's error.
Status writeAppConfig(const AppConfig& config);
// The file's exact bytes for a record.
std::string encodeAppConfig(const AppConfig& config);
// Empty settings unless the bytes are one JSON object whose "backup_root" and
// "cloud_manifest_url" hold strings or null.
AppConfig decodeAppConfig(std::string_view bytes);
// The environment, then the settings file (read anew), then the built-in address.
std::string cloudManifestURL();
std::string builtInCloudManifestURL();

}  // namespace halvo
