/*
 * Keeps the backups under a root in memory and answers which one is a device's newest without
 * reading the disk each time. refresh rereads only the controller folders that changed and
 * rebuilds the indexes when something was read or went away; newestFor then looks only in those
 * indexes. The indexes hold pointers into the entries of folders_, so they are good only as long
 * as those entries stay in place.
 */
#include "backup/newest_backups.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "backup/backup.h"
#include "common/text.h"

namespace halvo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSupportFolder = "support-attachments";

bool modifiedAt(const std::string& path, int64_t& modified) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Nanoseconds, so that two changes within one second can still be told apart where the file
  // system records them.
  modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

bool newer(const BackupEntry& a, const BackupEntry& b) {
  if (a.capturedAtMs != b.capturedAtMs) return a.capturedAtMs > b.capturedAtMs;
  return a.folder > b.folder;
}

// The key's first entry goes in as it is; a later one replaces it only when newer, so the order of
// the calls does not matter.
void keepNewest(std::unordered_map<std::string, const BackupEntry*>& map, const std::string& key,
                const BackupEntry& entry) {
  auto [it, added] = map.emplace(key, &entry);
  if (!added && newer(entry, *it->second)) it->second = &entry;
}

}  // namespace

// Units are cut, not rounded: 119 minutes is "1 h ago". Hours run up to 47, so days start at 2 and
// the plural always fits. A negative age, from a clock set back, counts as just now.
std::string backupAgeText(int64_t ageMs) {
  const int64_t minutes = ageMs > 0 ? ageMs / 60'000 : 0;
  if (minutes < 1) return "backup just now";
  if (minutes < 60) return "backup " + std::to_string(minutes) + " min ago";
  const int64_t hours = minutes / 60;
  if (hours < 48) return "backup " + std::to_string(hours) + " h ago";
  return "backup " + std::to_string(hours / 24) + " days ago";
}

bool NewestBackups::refresh(const std::string& root) {
  bool read = false;
  if (root != root_) {
    root_ = root;
    folders_.clear();
    read = true;
  }
  std::map<std::string, Folder> now;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Normalized the same way as the folder in newestFor, since the two are compared as plain
    // strings.
    const std::string path = it->path().lexically_normal().string();
    int64_t modified = 0;
    if (it->path().filename() == kSupportFolder || !modifiedAt(path, modified)) continue;
    auto known = folders_.find(path);
    // Adding or removing a backup changes the controller folder's time, but a metadata.json
    // written later inside a backup does not. A folder with an unreadable backup is therefore read
    // again on each refresh.
    if (known != folders_.end() && known->second.modified == modified &&
        !known->second.unfinished) {
      now.emplace(path, std::move(known->second));
      continue;
    }
    // The time was taken before the listing, so a backup that appears during it shows as a change
    // at the next refresh.
    Folder folder{modified, false, {}};
    std::error_code inner;
    for (fs::directory_iterator b(path, inner); !inner && b != fs::directory_iterator();
         b.increment(inner)) {
      if (!b->is_directory(inner)) continue;
      if (auto entry = readBackupEntry(b->path().string())) {
        folder.entries.push_back(std::move(*entry));
      } else {
        folder.unfinished = true;
      }
    }
    now.emplace(path, std::move(folder));
    read = true;
  }
  // Catches folders that vanished; had another appeared in its place, the count would match but
  // read would already be true.
  if (now.size() != folders_.size()) read = true;
  // A moved vector keeps its elements where they were, so the index stays good without a read.
  folders_ = std::move(now);
  if (read) index();
  return read;
}

void NewestBackups::index() {
  byChip_.clear();
  chiplessByFolder_.clear();
  anyByFolder_.clear();
  for (const auto& [path, folder] : folders_) {
    for (const auto& entry : folder.entries) {
      if (entry.chip.empty()) {
        keepNewest(chiplessByFolder_, path, entry);
      } else {
        keepNewest(byChip_, entry.chip, entry);
      }
      keepNewest(anyByFolder_, path, entry);
    }
  }
}

// The pointer belongs to this object and must not be kept across a refresh, which may drop the
// entry.
const BackupEntry* NewestBackups::newestFor(const Device& device) const {
  if (root_.empty()) return nullptr;
  const std::string folder =
      fs::path(backupDeviceFolder(root_, device)).lexically_normal().string();
  const auto find = [](const auto& map, const std::string& key) -> const BackupEntry* {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  };
  const std::string chip = trim(device.chip);
  // Without a chip only the folder can tell, so any backup in it counts.
  if (chip.empty()) return find(anyByFolder_, folder);
  const BackupEntry* byChip = find(byChip_, chip);
  const BackupEntry* chipless = find(chiplessByFolder_, folder);
  if (!byChip) return chipless;
  if (!chipless) return byChip;
  // The folder may hold backups from before chips were recorded, so the newer of the two finds
  // wins.
  return newer(*chipless, *byChip) ? chipless : byChip;
}

}  // namespace halvo
