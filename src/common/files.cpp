#include "common/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace halvo {
namespace {

Error mkdirError(const std::string& path, int err) {
  return Error{"mkdir " + path + ": " + toLower(std::strerror(err))};
}

}  // namespace

Status makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return Error{"mkdir : no such file or directory"};
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t next = std::min(path.find('/', pos), path.size());
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return mkdirError(prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return mkdirError(path, errno);
  if (!S_ISDIR(st.st_mode)) return mkdirError(path, ENOTDIR);
  return {};
}

}  // namespace halvo
