#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/errno_text.h"
#include "common/fd.h"

namespace halvo {
namespace {

Error fileError(std::string_view step, const std::string& path, int err) {
  return Error{std::string(step) + " " + path + ": " + errnoPhrase(err), ErrorKind::LocalFailure};
}

// Writes everything, continuing after partial writes; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is part of the folder; without this a crash may bring the old file back.
void syncFolder(const std::string& path) {
  UniqueFd dir(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// Reads exactly count bytes at offset; false with errno set on failure.
bool readAllAt(int fd, char* into, size_t count, off_t offset) {
  while (count > 0) {
    const auto n = ::pread(fd, into, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    into += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool isTemporarySuffix(std::string_view s) {
  constexpr size_t kLength = 6;  // the XXXXXX of mkostemp, which puts letters and digits there
  return s.size() == kLength && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// A live writer's temporary file changes with each write() and is renamed right after its
// fsync, which a slow disk may stretch to many seconds; one unchanged for this long was left
// by a writer that died, so removing it never pulls the file from under a writer at work.
constexpr time_t kStaleTemporarySeconds = 10 * 60;

// Removes the temporary files that writeFileAtomic left for path (PATH.tmp-XXXXXX, regular
// files of this user) once they are stale. Best effort: what cannot be removed stays.
void removeStaleTemporaries(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  DIR* dir = ::opendir(folderOf(path).c_str());
  if (dir == nullptr) return;
  const time_t now = ::time(nullptr);
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !isTemporarySuffix(name.substr(prefix.size()))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        now - st.st_mtime >= kStaleTemporarySeconds)
      stale.emplace_back(name);
  }
  for (const auto& name : stale) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

}  // namespace

Status makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return fileError("mkdir", path, ENOENT);
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t next = std::min(path.find('/', pos), path.size());
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return fileError("mkdir", prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return fileError("mkdir", path, ENOTDIR);
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       Durability durability) {
  removeStaleTemporaries(path);
  std::string temp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return fileError("write", path, errno);
  // fchmod, unlike the mode of open(), is not narrowed by the umask.
  const bool done = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), bytes) &&
                    (durability == Durability::deferred || ::fsync(fd.get()) == 0) &&
                    ::close(fd.release()) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!done) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fileError("write", path, err);
  }
  if (durability == Durability::synced) syncFolder(path);
  return {};
}

Status syncFileSystem(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fileError("sync", path, errno);
#ifdef __linux__
  if (::syncfs(fd.get()) != 0) return fileError("sync", path, errno);
#else
  if (::fsync(fd.get()) != 0) return fileError("sync", path, errno);
  ::sync();
#endif
  return {};
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file for appending and takes the appenders' lock on it. The lock lets a failed
// append take its partial bytes back without cutting a line that another writer added
// meanwhile, and a rewrite replace the file without losing a line: when the file was replaced
// while this writer waited, it opens the new one.
Result<UniqueFd> openLockedForAppend(const std::string& path, mode_t mode) {
  while (true) {
    // Read access too: the last byte is looked at before appending.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (!fd.valid()) return fileError("open", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fileError("write", path, errno);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return fileError("write", path, errno);
    if (::stat(path.c_str(), &named) == 0 && sameFile(held, named)) return fd;
  }
}

}  // namespace

Status rewriteAppendedFile(const std::string& path,
                           const std::function<std::string(const std::string&)>& edit,
                           mode_t mode) {
  auto fd = openLockedForAppend(path, mode);
  if (!fd) return fd.failure();
  auto bytes = readFile(path);
  if (!bytes) return bytes.failure();
  const std::string edited = edit(*bytes);
  if (edited == *bytes) return {};
  return writeFileAtomic(path, edited, mode);
}

Status appendLine(const std::string& path, std::string_view text, mode_t mode) {
  auto locked = openLockedForAppend(path, mode);
  if (!locked) return locked.failure();
  const UniqueFd fd = std::move(locked).value();
  std::string buffer;
  buffer.reserve(text.size() + 2);
  buffer.append("\n").append(text).push_back('\n');
  std::string_view line = buffer;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return fileError("write", path, errno);
  char last = '\n';
  if (before.st_size > 0 && !readAllAt(fd.get(), &last, 1, before.st_size - 1))
    return fileError("write", path, errno);
  // A last line without its "\n" stays as it is; this line starts on a new one.
  if (last == '\n') line.remove_prefix(1);
  ssize_t n = -1;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n == static_cast<ssize_t>(line.size())) return {};
  if (n > 0) {
    // Nothing but this writer's bytes lie past the earlier end while the lock is held.
    if (::ftruncate(fd.get(), before.st_size) != 0)
      return Error{
          "write " + path + ": short write (partial line left: " + errnoPhrase(errno) + ")",
          ErrorKind::LocalFailure};
    return Error{"write " + path + ": short write", ErrorKind::LocalFailure};
  }
  return fileError("write", path, n == 0 ? EIO : err);
}

Result<std::string> readFile(const std::string& path) {
  // The files read whole are the operator's: a bundle, a configuration, a message.
  const auto unreadable = [&path](int err) {
    auto error = fileError("read", path, err);
    error.kind = ErrorKind::BadInput;
    return error;
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unreadable(errno);
  std::string out;
  char buf[65536];
  while (true) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<BoundedFile> readFileWithin(const std::string& path, uint64_t limit) {
  const auto unreadable = [&path](int err) {
    auto error = fileError("read", path, err);
    error.kind = ErrorKind::BadInput;
    return error;
  };
  // Opening a FIFO must not wait for a writer; reads of a regular file ignore O_NONBLOCK.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  BoundedFile out;
  if (!S_ISREG(st.st_mode)) {
    out.refusal = BoundedFile::Refusal::NotRegular;
    return out;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  if (out.size > limit) {
    out.refusal = BoundedFile::Refusal::TooLarge;
    return out;
  }
  // The file may grow while it is read, and some (those of /proc) claim no size at all: one
  // byte past the bound is the most ever read.
  out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(out.size, limit) + 1));
  size_t got = 0;
  while (got < out.bytes.size()) {
    const auto n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.bytes.size() && got <= limit)
      out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{got} * 2, limit + 1)));
  }
  if (got > limit) {
    out.refusal = BoundedFile::Refusal::TooLarge;
    out.size = std::max<uint64_t>(got, static_cast<uint64_t>(st.st_size));
    out.bytes = std::string();
    return out;
  }
  out.bytes.resize(got);
  out.size = got;
  return out;
}

}  // namespace halvo
