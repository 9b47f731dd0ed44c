#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace halvo {

inline constexpr int kMaxBackupEveryHours = 168;
inline constexpr int kDefaultBackupKeep = 50;
inline constexpr int kMaxBackupKeep = 100'000;

// The settings kept between runs, in settings.json.
struct AppConfig {
  std::string backupRoot;        // "backup_root"
  std::string cloudManifestURL;  // "cloud_manifest_url"
  // "extra_addresses": IPv4 addresses and CIDR ranges to look for controllers at, as the
  // operator wrote them; checked where they are used.
  std::vector<std::string> extraAddresses;
  // "backup_every_hours": the window runs Backup All this often while it is open; 0 is off.
  int backupEveryHours = 0;
  // "backup_keep": how many backups of each controller a scheduled run leaves.
  int backupKeep = kDefaultBackupKeep;
  // Members this program does not read, and its own keys whose values it cannot use, as their
  // bytes stood in the file, so that saving never changes what another version or the operator
  // wrote (a number too long for a double, a key's own spelling).
  struct KeptMember {
    std::string name;    // the key, unescaped
    std::string rawKey;  // the key's text, quotes included
    std::string rawValue;

    bool operator==(const KeptMember&) const = default;
  };
  std::vector<KeptMember> others;

  bool operator==(const AppConfig&) const = default;
};

// The settings as read, with a sentence for the operator about each one left out.
struct LoadedConfig {
  AppConfig config;
  // The folder "backup_root" names: trimmed, a leading ~/ expanded; empty when the key is
  // missing or left out.
  std::string backupRoot;
  std::vector<std::string> notes;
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
// The backup root a command uses: the one chosen for it (halvoctl's --root, the window's
// folder), else the one the settings name, else the default.
std::string effectiveBackupRoot(std::string_view chosen, std::string_view stored = {});
// The settings file's path; creates its folder (0700) on the way.
Result<std::string> appConfigPath();
// Each key read on its own: one of the wrong type is left out with a note, and a file that
// cannot be read gives empty settings and a note. A missing file gives no note.
LoadedConfig loadSettings();
// loadSettings without the notes.
AppConfig loadAppConfig();
// For a change the operator asked to be saved: the settings, or why the file that is there
// cannot be read, so that saving never replaces what could not be read.
Result<LoadedConfig> loadAppConfigForChange();
// Writes the settings whole; a change reads them first (loadAppConfigForChange).
Status writeAppConfig(const AppConfig& config);
// Stores the backup root, read for change: the notes of the read, or why nothing was saved.
Result<std::vector<std::string>> saveBackupRoot(const std::string& root);
// Stores the hours between scheduled backups (0: off) the same way.
Result<std::vector<std::string>> saveBackupSchedule(int everyHours);
// How the last fleet update ran, kept under "fleet_update" as {"skip_current", "at_a_time"}, so
// the next confirmation offers the same. Skipping controllers already on the version is the
// default.
struct FleetUpdateDefaults {
  bool skipCurrent = true;
  int atATime = 1;  // 1 to mostAtATime
  bool operator==(const FleetUpdateDefaults&) const = default;
};
FleetUpdateDefaults fleetUpdateDefaults(const AppConfig& config, int mostAtATime);
// Stores them, read for change: why nothing was saved, when the file cannot be read.
Status saveFleetUpdateDefaults(const FleetUpdateDefaults& defaults);

// The file's exact bytes for a record: this program's keys as it writes them, then the kept
// members as they were.
std::string encodeAppConfig(const AppConfig& config);
// The settings the bytes hold, or why they are not a settings file this program can read
// (not one JSON object, UTF-16, a comment, a trailing comma).
Result<LoadedConfig> parseAppConfig(std::string_view bytes);
// parseAppConfig's settings, empty when it fails.
AppConfig decodeAppConfig(std::string_view bytes);
// The folder a stored backup root names, or empty with the reason in why: a relative path would
// depend on the folder the program was started in.
std::string storedBackupRoot(std::string_view stored, std::string* why = nullptr);
// The manifest address a command uses: the environment, then the settings as read when the
// command started, then the built-in address.
std::string cloudManifestURL(const AppConfig& settings);
std::string builtInCloudManifestURL();

}  // namespace halvo
