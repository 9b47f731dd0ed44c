#include "common/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/deployment.h"
#include "common/fd.h"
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

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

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

AppConfig decodeAppConfig(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return {};
  // Document order matters when two spellings of one key are present: the later one wins.
  const auto doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) return {};
  if (doc.is_null()) return {};
  if (!doc.is_object()) return {};
  AppConfig config;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (equalFold(key, "backup_root")) field = &config.backupRoot;
    if (equalFold(key, "cloud_manifest_url")) field = &config.cloudManifestURL;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return {};
    *field = value.get<std::string>();
  }
  return config;
}

std::string encodeAppConfig(const AppConfig& config) {
  json doc = json::object();
  if (!config.backupRoot.empty()) doc["backup_root"] = config.backupRoot;
  if (!config.cloudManifestURL.empty()) doc["cloud_manifest_url"] = config.cloudManifestURL;
  return dumpIndented(doc);
}

AppConfig loadAppConfig() {
  auto path = appConfigPath();
  if (!path) return {};
  auto bytes = readWholeFile(*path);
  if (!bytes) return {};
  return decodeAppConfig(*bytes);
}

void saveAppConfig(const AppConfig& config) {
  auto path = appConfigPath();
  if (!path) return;
  // Written beside the file and renamed over it, so a failed write never leaves a cut-off
  // file that would lose the stored manifest address.
  const auto temp = *path + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  ::fchmod(fd.get(), 0600);
  const bool written = writeAll(fd.get(), encodeAppConfig(config)) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temp.c_str(), path->c_str()) != 0) ::unlink(temp.c_str());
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
