#include "common/app_config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/deployment.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const auto home = envText("HOME");
  if (home.empty()) return Error{"$HOME is not defined"};
  return home + "/Library/Application Support";
#else
  // The XDG rules ignore a relative value.
  const auto xdg = envText("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const auto home = envText("HOME");
  if (home.empty()) return Error{"neither $XDG_CONFIG_HOME nor $HOME are defined"};
  return home + "/.config";
#endif
}

std::string defaultBackupRoot() {
  const auto home = envText("HOME");
  if (isBlank(home)) return kBackupFolderName;
  return (fs::path(home) / kBackupFolderName).string();
}

Result<std::string> appConfigPath() {
  auto base = userConfigDir();
  if (!base) return Error{base.error()};
  const auto folder = (fs::path(*base) / kSettingsFolderName).string();
  if (auto made = makeFolders(folder, 0700); !made) return Error{made.error()};
  return (fs::path(folder) / kSettingsFileName).string();
}

namespace {

// Nothing when the bytes are not a settings file this program reads.
std::optional<AppConfig> readAppConfigBytes(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  // Document order matters when two spellings of one key are present: the later one wins.
  const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return AppConfig{};
  if (!doc.is_object()) return std::nullopt;
  AppConfig config;
  for (const auto& [key, value] : doc.items()) {
    if (equalFold(key, "extra_addresses")) {
      // A later spelling replaces an earlier one, kept or not.
      for (auto it = config.others.begin(); it != config.others.end();)
        it = equalFold(it.key(), "extra_addresses") ? config.others.erase(it) : std::next(it);
      config.extraAddresses.clear();
      if (value.is_null()) continue;
      const bool texts =
          value.is_array() &&
          std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
      if (!texts) {
        config.others[key] = json::parse(value.dump());
        continue;
      }
      for (const auto& v : value) config.extraAddresses.push_back(v.template get<std::string>());
      continue;
    }
    std::string* field = nullptr;
    if (equalFold(key, "backup_root")) field = &config.backupRoot;
    if (equalFold(key, "cloud_manifest_url")) field = &config.cloudManifestURL;
    if (!field) {
      config.others[key] = json::parse(value.dump());
      continue;
    }
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return config;
}

}  // namespace

AppConfig decodeAppConfig(std::string_view bytes) {
  return readAppConfigBytes(bytes).value_or(AppConfig{});
}

std::string encodeAppConfig(const AppConfig& config) {
  json doc = config.others.is_object() ? config.others : json::object();
  if (!config.backupRoot.empty()) doc["backup_root"] = config.backupRoot;
  if (!config.cloudManifestURL.empty()) doc["cloud_manifest_url"] = config.cloudManifestURL;
  if (!config.extraAddresses.empty()) doc["extra_addresses"] = config.extraAddresses;
  return dumpIndented(doc);
}

AppConfig loadAppConfig() {
  auto path = appConfigPath();
  if (!path) return {};
  auto bytes = readFile(*path);
  if (!bytes) return {};
  return decodeAppConfig(*bytes);
}

Status writeAppConfig(const AppConfig& config) {
  auto path = appConfigPath();
  if (!path) return Error{path.error()};
  // Renamed over the old file, so a failed write never leaves a cut-off file that would lose
  // the stored manifest address.
  return writeFileAtomic(*path, encodeAppConfig(config), 0600);
}

void saveAppConfig(const AppConfig& config) {
  (void)writeAppConfig(config);
}

Result<AppConfig> loadAppConfigForChange() {
  auto path = appConfigPath();
  if (!path) return Error{path.error()};
  std::error_code ec;
  if (!fs::exists(*path, ec) && !ec) return AppConfig{};
  auto bytes = readFile(*path);
  if (!bytes) return Error{bytes.error()};
  auto config = readAppConfigBytes(*bytes);
  if (!config) return Error{*path + ": not a settings file this program can read; left as it is"};
  return std::move(*config);
}

std::string builtInCloudManifestURL() {
  return std::string("https://") + deployment::kManifestHost +
         "/propcontroller/firmware/zvk-backend/public/api/manifest.php";
}

std::string cloudManifestURL() {
  if (auto env = trim(envText(kManifestURLVariable)); !env.empty()) return env;
  if (auto stored = trim(loadAppConfig().cloudManifestURL); !stored.empty()) return stored;
  return builtInCloudManifestURL();
}

}  // namespace halvo
