#include "backup/backup_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/files.h"

namespace halvo {
namespace {

constexpr mode_t kFolderMode = 0755;
// Far more backups of one controller in one second than any caller starts.
constexpr int kMaxSuffix = 1000;

Error mkdirError(const std::string& path, int err) {
  return Error{"mkdir " + path + ": " + errnoPhrase(err), ErrorKind::LocalFailure};
}

// mkdir -p that notes each folder it made.
Status makeParents(const std::string& path, std::vector<std::string>& made) {
  if (path.empty()) return mkdirError(path, ENOENT);
  for (size_t pos = 0; pos <= path.size();) {
    const size_t next = std::min(path.find('/', pos), path.size());
    const std::string prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), kFolderMode) == 0) {
      made.push_back(prefix);
    } else if (errno != EEXIST) {
      return mkdirError(prefix, errno);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return mkdirError(path, errno);
  if (!S_ISDIR(st.st_mode)) return mkdirError(path, ENOTDIR);
  return {};
}

}  // namespace

Result<FreshFolder> makeFreshBackupFolder(const std::string& parent, const std::string& stem) {
  FreshFolder out;
  if (auto made = makeParents(parent, out.made); !made) {
    removeFreshFolder(out);
    return made.failure();
  }
  const std::string base = parent.back() == '/' ? parent + stem : parent + "/" + stem;
  int remade = 0;
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
    if (::mkdir(path.c_str(), kFolderMode) == 0) {
      out.path = path;
      out.made.push_back(path);
      return out;
    }
    const int err = errno;
    // Another backup that failed may have taken back a parent it made a moment ago.
    if (err == ENOENT && remade++ < 3 && makeParents(parent, out.made)) {
      --n;
      continue;
    }
    if (err != EEXIST) {
      removeFreshFolder(out);
      return mkdirError(path, err);
    }
  }
  removeFreshFolder(out);
  return mkdirError(base + "-" + std::to_string(kMaxSuffix), EEXIST);
}

void removeFreshFolder(const FreshFolder& folder) {
  for (auto it = folder.made.rbegin(); it != folder.made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) return;
  }
}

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
