#include "maintenance/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "common/folders.h"
#include "common/text.h"

namespace halvo {
namespace {

Error writeError(const std::string& path, int err) {
  return Error{"write " + path + ": " + toLower(std::strerror(err))};
}

}  // namespace

Status makeBackupFolder(const std::string& path) {
  return makeFolders(path, 0755);
}

Status writeBackupFile(const std::string& path, std::string_view bytes) {
  // A temporary file renamed over the old one: a failed write never leaves half a file, and
  // the new file has 0600 whatever mode the one it replaces had.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return writeError(path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return writeError(path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return writeError(path, err);
  }
  return {};
}

}  // namespace halvo
