#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "backup/history.h"
#include "discovery/device.h"

namespace halvo {

// How long ago a backup was taken, for a card: "backup just now", "backup 5 min ago",
// "backup 3 h ago", "backup 2 days ago".
std::string backupAgeText(int64_t ageMs);

// The newest backup of each controller under a root. A look costs one stat per controller
// folder; a folder's backups are read again only when it changed (a backup came or went) or
// held a backup that was not whole yet (metadata comes last).
class NewestBackups {
 public:
  // Looks at the root's folders; a root other than the last one is read afresh. Whether any
  // backups were read again.
  bool refresh(const std::string& root);
  // The controller's newest backup, matched as its history matches (by chip, else by its
  // folder), or null.
  const BackupEntry* newestFor(const Device& device) const;

 private:
  struct Folder {
    int64_t modified = 0;  // the folder's mtime in nanoseconds
    bool unfinished = false;
    std::vector<BackupEntry> entries;
  };
  void index();

  std::string root_;
  std::map<std::string, Folder> folders_;  // by controller folder path
  std::unordered_map<std::string, const BackupEntry*> byChip_;
  std::unordered_map<std::string, const BackupEntry*> chiplessByFolder_;
  std::unordered_map<std::string, const BackupEntry*> anyByFolder_;
};

}  // namespace halvo
