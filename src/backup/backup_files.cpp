#include "backup/backup_files.h"

#include "common/files.h"

namespace halvo {

Status makeBackupFolder(const std::string& path) {
  return makeFolders(path, 0755);
}

Status writeBackupFile(const std::string& path, std::string_view bytes) {
  // Renamed over the old file: never half a file, and 0600 whatever the old file's mode.
  // One sync per backup instead of two per file: the disk, not the network, dominated.
  return writeFileAtomic(path, bytes, 0600, Durability::deferred);
}

Status syncBackupFolder(const std::string& path) {
  return syncFileSystem(path);
}

}  // namespace halvo
