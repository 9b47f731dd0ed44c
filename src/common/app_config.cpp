#include "common/app_config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/deployment.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sizes.h"
#include "common/text.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// A few lines of settings; a file far past this is not one an editor made.
constexpr uint64_t kSettingsFileLimit = 1024 * 1024;

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const auto home = envText("HOME");
  if (home.empty()) return Error{"$HOME is not defined", ErrorKind::LocalFailure};
  return home + "/Library/Application Support";
#else
  // The XDG rules ignore a relative value.
  const auto xdg = envText("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const auto home = envText("HOME");
  if (home.empty())
    return Error{"neither $XDG_CONFIG_HOME nor $HOME are defined", ErrorKind::LocalFailure};
  return home + "/.config";
#endif
}

std::string defaultBackupRoot() {
  const auto home = envText("HOME");
  if (isBlank(home)) return kBackupFolderName;
  return (fs::path(home) / kBackupFolderName).string();
}

std::string effectiveBackupRoot(std::string_view chosen, std::string_view stored) {
  if (auto root = trim(chosen); !root.empty()) return root;
  if (auto root = trim(stored); !root.empty()) return root;
  return defaultBackupRoot();
}

Result<std::string> appConfigPath() {
  auto base = userConfigDir();
  if (!base) return base.failure();
  const auto folder = (fs::path(*base) / kSettingsFolderName).string();
  if (auto made = makeFolders(folder, 0700); !made) return made.failure();
  return (fs::path(folder) / kSettingsFileName).string();
}

namespace {

std::string kindOf(const json& v) {
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "true or false";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// Records where strict parsing stopped, without exceptions.
struct SyntaxCheck : nlohmann::json_sax<json> {
  size_t position = 0;
  std::string lastToken;
  bool failed = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception&) override {
    failed = true;
    position = pos;
    lastToken = token;
    return false;
  }
};

bool looksUTF16(std::string_view b) {
  if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) return true;
  // Without a byte-order mark: ASCII text has a NUL beside every character.
  return b.size() >= 2 && (b[0] == '\0') != (b[1] == '\0');
}

// " at line L, column C" of the byte at offset at, counting characters as an editor does.
std::string placeOf(std::string_view b, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = b.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < at; ++i) {
    if (b[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The first byte that is not UTF-8 (an editor's Windows-1252 text), or npos.
size_t firstForeignByte(std::string_view b) {
  for (size_t i = 0, subpart = 0; i < b.size();) {
    const size_t n = wellFormedLength(b, i, subpart);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Why strict JSON refuses the bytes, naming what editors leave: comments and trailing commas.
std::string syntaxReason(std::string_view b, const SyntaxCheck& check) {
  const size_t at = check.position > 0 ? std::min(check.position - 1, b.size()) : 0;
  const std::string where = placeOf(b, at);
  const auto slashAt = [&b](size_t i) { return i < b.size() && b[i] == '/'; };
  if (check.lastToken.starts_with("/") || slashAt(at) || (at > 0 && slashAt(at - 1)))
    return "a comment" + where + "; JSON has no comments";
  if (at < b.size() && (b[at] == '}' || b[at] == ']')) {
    size_t k = at;
    while (k > 0 && std::string_view(" \t\r\n").find(b[k - 1]) != std::string_view::npos) --k;
    if (k > 0 && b[k - 1] == ',') return "a trailing comma" + where;
  }
  if (at >= b.size()) return "not JSON: it ends too early";
  return "not JSON: unexpected text" + where;
}

// The top-level members of a document that strict parsing accepted, each as its bytes stand.
class MemberSplitter {
 public:
  explicit MemberSplitter(std::string_view s) : s_(s) {}

  std::vector<AppConfig::KeptMember> members() {
    std::vector<AppConfig::KeptMember> out;
    skipSpace();
    if (!eat('{')) return out;
    skipSpace();
    if (eat('}')) return out;
    while (i_ < s_.size()) {
      AppConfig::KeptMember m;
      const size_t keyStart = i_;
      skipString();
      m.rawKey = std::string(s_.substr(keyStart, i_ - keyStart));
      skipSpace();
      eat(':');
      skipSpace();
      const size_t valueStart = i_;
      skipValue();
      m.rawValue = std::string(s_.substr(valueStart, i_ - valueStart));
      m.name = asString(json::parse(m.rawKey, nullptr, false));
      out.push_back(std::move(m));
      skipSpace();
      if (!eat(',')) break;
      skipSpace();
    }
    return out;
  }

 private:
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() && std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos)
      ++i_;
  }
  void skipString() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    i_ = std::min(i_ + 1, s_.size());
  }
  void skipValue() {
    if (i_ >= s_.size()) return;
    if (s_[i_] == '"') return skipString();
    if (s_[i_] != '{' && s_[i_] != '[') {
      while (i_ < s_.size() &&
             std::string_view(",}] \t\r\n").find(s_[i_]) == std::string_view::npos)
        ++i_;
      return;
    }
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        skipString();
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// One of this program's keys, read from each spelling in document order: the last one wins.
struct OwnedKey {
  std::string note;
  void reset(AppConfig& config, std::string_view key) {
    note.clear();
    std::erase_if(config.others, [key](const auto& m) { return equalFold(m.name, key); });
  }
};

// The settings held as whole numbers, each within its range.
struct NumberKey {
  const char* name;
  int AppConfig::*field;
  int low, high, unset;
};
constexpr NumberKey kNumberKeys[] = {
    {"backup_every_hours", &AppConfig::backupEveryHours, 0, kMaxBackupEveryHours, 0},
    {"backup_keep", &AppConfig::backupKeep, 1, kMaxBackupKeep, kDefaultBackupKeep},
};

const NumberKey* numberKey(std::string_view name) {
  for (const auto& k : kNumberKeys)
    if (equalFold(name, k.name)) return &k;
  return nullptr;
}

// Why the settings file that is there cannot be read, or its settings.
Result<LoadedConfig> readSettingsFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return Error{path + " is a folder, not a file", ErrorKind::BadInput};
  auto file = readFileWithin(path, kSettingsFileLimit);
  if (!file) return file.failure();
  if (file->refusal == BoundedFile::Refusal::NotRegular)
    return Error{path + " is not a regular file", ErrorKind::BadInput};
  if (file->refusal == BoundedFile::Refusal::TooLarge)
    return Error{path + " cannot be read (the file is " + fileSizeText(file->size) +
                     "; settings can be at most " + limitText(kSettingsFileLimit) + ")",
                 ErrorKind::TooLarge};
  auto loaded = parseAppConfig(file->bytes);
  if (!loaded) return Error{path + " cannot be read (" + loaded.error() + ")", ErrorKind::BadInput};
  return loaded;
}

}  // namespace

std::string storedBackupRoot(std::string_view stored, std::string* why) {
  std::string root = trim(stored);
  if (root.empty()) return {};
  const std::string quoted = "\"" + root + "\"";
  if (root == "~" || root.starts_with("~/")) {
    const auto home = trim(envText("HOME"));
    if (home.empty() || home.front() != '/') {
      if (why) *why = quoted + " starts with ~, but the home folder is not known";
      return {};
    }
    const std::string rest = root.substr(std::min<size_t>(2, root.size()));
    root = rest.empty() ? home : (fs::path(home) / rest).string();
  }
  if (root.front() != '/') {
    if (why)
      *why = quoted +
             " is a relative path, which would depend on the folder the program was started in";
    return {};
  }
  return root;
}

Result<LoadedConfig> parseAppConfig(std::string_view bytes) {
  if (looksUTF16(bytes)) return Error{"the file is UTF-16; save it as UTF-8", ErrorKind::BadInput};
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return Error{"it holds a NUL byte at offset " + std::to_string(nul), ErrorKind::BadInput};
  if (const auto foreign = firstForeignByte(bytes); foreign != std::string_view::npos)
    return Error{"a byte that is not UTF-8" + placeOf(bytes, foreign) + "; save it as UTF-8",
                 ErrorKind::BadInput};
  LoadedConfig loaded;
  // Emptied by hand: nothing in it to keep.
  if (isBlank(bytes)) return loaded;
  SyntaxCheck check;
  json::sax_parse(bytes.begin(), bytes.end(), &check);
  if (check.failed) return Error{syntaxReason(bytes, check), ErrorKind::BadInput};
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto top = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (top.is_null()) return loaded;
  if (!top.is_object())
    return Error{"it holds " + kindOf(top) + ", not one JSON object", ErrorKind::BadInput};

  AppConfig& config = loaded.config;
  OwnedKey root, url, extra, hours, keep;
  for (auto& m : MemberSplitter(bytes).members()) {
    const auto value = json::parse(m.rawValue, nullptr, false);
    if (equalFold(m.name, "extra_addresses")) {
      extra.reset(config, m.name);
      config.extraAddresses.clear();
      if (value.is_null()) continue;
      const auto notText = value.is_array()
                               ? std::find_if(value.begin(), value.end(),
                                              [](const auto& v) { return !v.is_string(); })
                               : value.end();
      if (!value.is_array() || notText != value.end()) {
        extra.note =
            "settings: " + m.name + ": " +
            (value.is_array() ? "a list with " + kindOf(*notText) + " in it" : kindOf(value)) +
            ", not a list of texts; left out";
        config.others.push_back(std::move(m));
        continue;
      }
      for (const auto& v : value) config.extraAddresses.push_back(v.template get<std::string>());
      continue;
    }
    if (const auto* number = numberKey(m.name)) {
      OwnedKey& owned = number->field == &AppConfig::backupEveryHours ? hours : keep;
      owned.reset(config, m.name);
      config.*number->field = number->unset;
      if (value.is_null()) continue;
      if (!value.is_number_integer() || value.get<int64_t>() < number->low ||
          value.get<int64_t>() > number->high) {
        owned.note = "settings: " + m.name + ": " +
                     (value.is_number() ? m.rawValue : kindOf(value)) +
                     ", not a whole number from " + std::to_string(number->low) + " to " +
                     std::to_string(number->high) + "; left out";
        config.others.push_back(std::move(m));
        continue;
      }
      config.*number->field = value.get<int>();
      continue;
    }
    std::string* field = nullptr;
    OwnedKey* owned = nullptr;
    if (equalFold(m.name, "backup_root")) field = &config.backupRoot, owned = &root;
    if (equalFold(m.name, "cloud_manifest_url")) field = &config.cloudManifestURL, owned = &url;
    if (!field) {
      config.others.push_back(std::move(m));
      continue;
    }
    owned->reset(config, m.name);
    field->clear();
    if (value.is_null()) continue;
    if (!value.is_string()) {
      owned->note = "settings: " + m.name + ": " + kindOf(value) + ", not a text; left out";
      config.others.push_back(std::move(m));
      continue;
    }
    *field = value.get<std::string>();
  }
  std::string why;
  loaded.backupRoot = storedBackupRoot(config.backupRoot, &why);
  if (!why.empty()) root.note = "settings: backup_root: " + why + "; left out";
  for (auto* owned : {&root, &url, &extra, &hours, &keep})
    if (!owned->note.empty()) loaded.notes.push_back(owned->note);
  return loaded;
}

AppConfig decodeAppConfig(std::string_view bytes) {
  auto parsed = parseAppConfig(bytes);
  return parsed ? std::move(parsed->config) : AppConfig{};
}

std::string encodeAppConfig(const AppConfig& config) {
  std::vector<std::string> members;
  std::vector<std::string_view> written;
  const auto own = [&](std::string_view key, const json& value) {
    // A list's lines sit one level deeper inside the object.
    std::string text = dumpIndented(value);
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3)
      text.replace(at, 1, "\n  ");
    members.push_back("  \"" + std::string(key) + "\": " + text);
    written.push_back(key);
  };
  if (!config.backupRoot.empty()) own("backup_root", config.backupRoot);
  if (!config.cloudManifestURL.empty()) own("cloud_manifest_url", config.cloudManifestURL);
  if (!config.extraAddresses.empty()) own("extra_addresses", config.extraAddresses);
  for (const auto& k : kNumberKeys)
    if (config.*k.field != k.unset) own(k.name, config.*k.field);
  for (const auto& m : config.others) {
    // A value this program could not use gives way to the one it now writes.
    if (std::any_of(written.begin(), written.end(),
                    [&m](std::string_view key) { return equalFold(m.name, key); }))
      continue;
    members.push_back("  " + m.rawKey + ": " + m.rawValue);
  }
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i)
    out += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  return out + "}";
}

LoadedConfig loadSettings() {
  auto path = appConfigPath();
  if (!path) return {};
  std::error_code ec;
  if (!fs::exists(*path, ec) && !ec) return {};
  auto loaded = readSettingsFile(*path);
  if (loaded) return std::move(*loaded);
  LoadedConfig none;
  none.notes.push_back("settings: " + loaded.error() + "; its settings are not used");
  return none;
}

AppConfig loadAppConfig() {
  return loadSettings().config;
}

Status writeAppConfig(const AppConfig& config) {
  auto path = appConfigPath();
  if (!path) return path.failure();
  // Renamed over the old file, so a failed write never leaves a cut-off file that would lose
  // the stored manifest address.
  return writeFileAtomic(*path, encodeAppConfig(config), 0600);
}

Result<LoadedConfig> loadAppConfigForChange() {
  auto path = appConfigPath();
  if (!path) return path.failure();
  std::error_code ec;
  if (!fs::exists(*path, ec) && !ec) return LoadedConfig{};
  auto loaded = readSettingsFile(*path);
  if (!loaded) return Error{loaded.error() + "; left as it is", ErrorKind::BadInput};
  return loaded;
}

Result<std::vector<std::string>> saveBackupRoot(const std::string& root) {
  auto loaded = loadAppConfigForChange();
  if (!loaded) return Error{loaded.failure()};
  auto& config = loaded->config;
  config.backupRoot = trim(root);
  config.cloudManifestURL = trim(config.cloudManifestURL);
  const auto bytes = encodeAppConfig(config);
  if (auto written = writeAppConfig(config); !written) return Error{written.failure()};
  // What the file now holds: a note on the old root no longer applies.
  return parseAppConfig(bytes)->notes;
}

namespace {
constexpr const char* kFleetUpdateKey = "fleet_update";
}

FleetUpdateDefaults fleetUpdateDefaults(const AppConfig& config, int mostAtATime) {
  FleetUpdateDefaults out;
  for (const auto& m : config.others) {
    if (!equalFold(m.name, kFleetUpdateKey)) continue;
    const auto value = json::parse(m.rawValue, nullptr, false);
    if (!value.is_object()) continue;
    if (const auto skip = value.find("skip_current"); skip != value.end() && skip->is_boolean())
      out.skipCurrent = skip->get<bool>();
    if (const auto n = value.find("at_a_time"); n != value.end() && n->is_number_integer())
      out.atATime = static_cast<int>(std::clamp<int64_t>(n->get<int64_t>(), 1, mostAtATime));
  }
  return out;
}

Status saveFleetUpdateDefaults(const FleetUpdateDefaults& defaults) {
  auto loaded = loadAppConfigForChange();
  if (!loaded) return Error{loaded.failure()};
  auto& others = loaded->config.others;
  std::erase_if(others,
                [](const AppConfig::KeptMember& m) { return equalFold(m.name, kFleetUpdateKey); });
  const json value = {{"skip_current", defaults.skipCurrent}, {"at_a_time", defaults.atATime}};
  others.push_back({kFleetUpdateKey, std::string("\"") + kFleetUpdateKey + "\"", value.dump()});
  return writeAppConfig(loaded->config);
}

Result<std::vector<std::string>> saveBackupSchedule(int everyHours) {
  auto loaded = loadAppConfigForChange();
  if (!loaded) return Error{loaded.failure()};
  loaded->config.backupEveryHours = std::clamp(everyHours, 0, kMaxBackupEveryHours);
  const auto bytes = encodeAppConfig(loaded->config);
  if (auto written = writeAppConfig(loaded->config); !written) return Error{written.failure()};
  return parseAppConfig(bytes)->notes;
}

std::string builtInCloudManifestURL() {
  return std::string("https://") + deployment::kManifestHost +
         "/propcontroller/firmware/zvk-backend/public/api/manifest.php";
}

std::string cloudManifestURL(const AppConfig& settings) {
  if (auto env = trim(envText(kManifestURLVariable)); !env.empty()) return env;
  if (auto stored = trim(settings.cloudManifestURL); !stored.empty()) return stored;
  return builtInCloudManifestURL();
}

}  // namespace halvo
