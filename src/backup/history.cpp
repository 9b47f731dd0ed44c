/*
 * Finds backups on disk, reads what each says about itself and groups them by controller.
 * listBackups walks two folder levels and reads each backup through readBackupEntry; backupHistory
 * and otherControllers filter that list, and unlistedControllers narrows the latter's result. The
 * newest-first order carries meaning: otherControllers takes the first entry of a chip as its
 * newest, and markUnchanged compares neighbours. Listing opens a config.json only to look up a
 * chip the metadata lacks; marking the history reads them in full.
 */
#include "backup/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "backup/backup.h"
#include "common/errno_text.h"
#include "common/files.h"
#include "common/text.h"

namespace halvo {
namespace fs = std::filesystem;
namespace {

// The diagnostics the support form collects live beside the controllers' folders; their
// records carry a metadata.json too, but they are no backups.
constexpr const char* kSupportFolder = "support-attachments";

// "YYYY-MM-DDTHH:MM:SSZ" as Unix milliseconds; 0 when it is not that.
int64_t parseUtcStamp(const std::string& text) {
  std::tm parts{};
  // The length and the final Z are checked apart because sscanf counts only converted fields and
  // would not report a missing tail.
  if (text.size() != 20 || text.back() != 'Z') return 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
    return 0;
  // tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0. timegm then reads
  // the parts as UTC, whatever the local time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&parts)) * 1000;
}

// Only the first 15 characters are checked, eight digits, "-", six digits, so a name with a suffix
// such as "20270102-061502-2" passes too.
bool isFolderStamp(const std::string& name) {
  if (name.size() < 15 || name[8] != '-') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

bool isFolder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not taken for a folder. On an
  // error the answer is false.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A snapshot names its chip; an older backup's metadata does not.
std::string snapshotChip(const std::string& configPath) {
  auto bytes = readFile(configPath);
  if (!bytes) return std::string();
  const auto value = parseOneValue(*bytes);
  return value && isSnapshotWrapper(*value) ? trim(asString(*value, "chip")) : std::string();
}

// Entries with an unreadable time carry 0 and sort after the dated ones. The folder name settles
// equal times, which keeps the order the same from one listing to the next.
bool newerFirst(const BackupEntry& a, const BackupEntry& b) {
  if (a.capturedAtMs != b.capturedAtMs) return a.capturedAtMs > b.capturedAtMs;
  return a.folder > b.folder;
}

// Needs the list newest first and of one controller, since it walks from the oldest up and
// compares each configuration with the one just before it. An unreadable one resets the
// comparison: for A, A, unreadable, A from oldest to newest, only the second is marked.
void markUnchanged(std::vector<BackupEntry>& history) {
  std::optional<json> older;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    auto config = backupConfiguration(*it);
    it->unchanged = config && older && *older == *config;
    older = config ? std::optional<json>(std::move(config).value()) : std::nullopt;
  }
}

}  // namespace

std::string BackupEntry::label() const {
  return isBlank(device) ? ip : device;
}

std::string backupTimeText(const BackupEntry& entry) {
  // Without a capture time the folder's stamp is used as it stands, since it is local time
  // already: "20270102-061502" becomes "2027-01-02 06:15:02".
  if (entry.capturedAtMs == 0 && isFolderStamp(entry.stamp)) {
    const std::string& s = entry.stamp;
    return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(9, 2) +
           ":" + s.substr(11, 2) + ":" + s.substr(13, 2);
  }
  const std::time_t seconds = static_cast<std::time_t>(entry.capturedAtMs / 1000);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buf, n);
}

Result<BackupEntry> readBackupEntry(const std::string& path) {
  fs::path folder(path);
  // Whatever is not a folder is taken as a file inside the backup, so its parent is read instead.
  if (!isFolder(folder)) folder = folder.parent_path();
  const std::string metadataPath = (folder / "metadata.json").string();
  struct stat st {};
  if (::stat(metadataPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error{"not a backup folder: " + folder.string() + " (no metadata.json)",
                 ErrorKind::BadInput};
  auto bytes = readFile(metadataPath);
  if (!bytes) return bytes.failure();
  const auto meta = parseOneValue(*bytes);
  if (!meta || !meta->is_object())
    return Error{metadataPath + " does not hold a JSON object", ErrorKind::BadInput};

  BackupEntry entry;
  entry.folder = folder.string();
  entry.configPath = (folder / "config.json").string();
  const std::string name = folder.filename().string();
  // Left empty for a folder renamed by hand, so later code can rely on 15 characters or none.
  entry.stamp = isFolderStamp(name) ? name.substr(0, 15) : std::string();
  entry.capturedAtMs = parseUtcStamp(asString(*meta, "captured_at"));
  entry.action = asString(*meta, "action");
  entry.firmware = asString(*meta, "firmware");
  entry.sourceRoute = asString(*meta, "source_route");
  entry.device = asString(*meta, "device");
  entry.ip = asString(*meta, "ip");
  entry.room = asString(*meta, "room");
  entry.board = asString(*meta, "board");
  entry.chip = trim(asString(*meta, "chip"));
  // Costs a read of the whole config.json, so it is done only where the metadata names no chip and
  // the route says the file is a snapshot.
  if (entry.chip.empty() && entry.sourceRoute == kSnapshotRoute)
    entry.chip = snapshotChip(entry.configPath);
  return entry;
}

Result<std::vector<BackupEntry>> listBackups(const std::string& root) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  fs::directory_iterator controllers(root, ec);
  if (ec) return Error{"read " + root + ": " + errnoPhrase(ec.value()), ErrorKind::LocalFailure};
  for (; controllers != fs::directory_iterator(); controllers.increment(ec)) {
    if (ec) return Error{"read " + root + ": " + errnoPhrase(ec.value()), ErrorKind::LocalFailure};
    const fs::path controller = controllers->path();
    if (controller.filename() == kSupportFolder || !isFolder(controller)) continue;
    std::error_code inner;
    // An error in here ends the walk of this one controller's folder only; it has its own error
    // code so that the outer loop goes on.
    for (fs::directory_iterator it(controller, inner); !inner && it != fs::directory_iterator();
         it.increment(inner)) {
      if (!isFolder(it->path())) continue;
      // A folder without readable metadata is not this program's, or not whole: left alone.
      if (auto entry = readBackupEntry(it->path().string())) out.push_back(std::move(*entry));
    }
  }
  std::sort(out.begin(), out.end(), newerFirst);
  return out;
}

bool belongsTo(const BackupEntry& entry, const Device& device, const std::string& root) {
  const std::string chip = trim(device.chip);
  // Two known chips decide alone, even when the backup lies in the device's own folder; that keeps
  // a replaced controller's backups out of its successor's history.
  if (!entry.chip.empty() && !chip.empty()) return entry.chip == chip;
  return fs::path(entry.folder).parent_path() == fs::path(backupDeviceFolder(root, device));
}

Result<std::vector<BackupEntry>> backupHistory(const std::string& root, const Device& device) {
  auto all = listBackups(root);
  if (!all) return all.failure();
  std::vector<BackupEntry> history;
  for (auto& entry : *all) {
    if (belongsTo(entry, device, root)) history.push_back(std::move(entry));
  }
  // Must come after the filter: in the full list the neighbours may belong to different
  // controllers.
  markUnchanged(history);
  return history;
}

Result<std::vector<OtherController>> otherControllers(const std::string& root, const Device& target,
                                                      const std::vector<Device>& listed) {
  auto all = listBackups(root);
  if (!all) return all.failure();
  std::vector<OtherController> unlisted, others;
  // Starting with the target's chip makes the insert below fail for its backups, so the target
  // never appears among the others.
  std::set<std::string> seen = {trim(target.chip)};
  for (auto& entry : *all) {
    // insert reports false for a chip already met. As the list is newest first, the entry that
    // gets through is that chip's newest backup.
    if (entry.chip.empty() || !seen.insert(entry.chip).second) continue;
    const bool isListed = std::any_of(listed.begin(), listed.end(),
                                      [&](const Device& d) { return trim(d.chip) == entry.chip; });
    (isListed ? others : unlisted).push_back({std::move(entry), isListed});
  }
  // Unlisted controllers come first, then the listed ones; each group stays newest first.
  unlisted.insert(unlisted.end(), std::make_move_iterator(others.begin()),
                  std::make_move_iterator(others.end()));
  return unlisted;
}

Result<std::vector<BackupEntry>> unlistedControllers(const std::string& root,
                                                     const std::vector<Device>& listed) {
  auto others = otherControllers(root, Device{}, listed);
  if (!others) return others.failure();
  std::vector<BackupEntry> out;
  for (auto& other : *others) {
    if (!other.listed) out.push_back(std::move(other.newest));
  }
  return out;
}

Result<json> backupConfiguration(const BackupEntry& entry) {
  auto bytes = readFile(entry.configPath);
  if (!bytes) return bytes.failure();
  auto value = parseOneValue(*bytes);
  if (!value) return Error{"invalid JSON in " + entry.configPath, ErrorKind::BadInput};
  // The recorded route decides here, not the shape of the value, so a backup of the plain route is
  // returned whole even if it has a member called "config".
  if (entry.sourceRoute != kSnapshotRoute) return std::move(*value);
  const json& config = member(*value, "config");
  if (!config.is_object())
    return Error{entry.configPath + " is a snapshot without its \"config\" object",
                 ErrorKind::BadInput};
  return config;
}

// All three members are asked for, because a configuration might have a "config" member of its
// own.
bool isSnapshotWrapper(const json& value) {
  return value.is_object() && member(value, "config").is_object() && value.contains("chip") &&
         value.contains("board");
}

}  // namespace halvo
