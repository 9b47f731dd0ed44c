#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace halvo {

namespace detail {
struct ErrnoPhrase {
  long number;
  std::string_view phrase;
};

// Linux wording for files, the BSD wording that every platform's tools use for sockets.
inline constexpr ErrnoPhrase kErrnoPhrases[] = {
    {ENOENT, "no such file or directory"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EEXIST, "file exists"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {ENOSPC, "no space left on device"},
    {EDQUOT, "disk quota exceeded"},
    {EROFS, "read-only file system"},
    {EFBIG, "file too large"},
    {ENAMETOOLONG, "file name too long"},
    {ELOOP, "too many levels of symbolic links"},
    {EIO, "input/output error"},
    {EBUSY, "device or resource busy"},
    {ETXTBSY, "text file busy"},
    {EXDEV, "invalid cross-device link"},
    {ENOTEMPTY, "directory not empty"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in system"},
    {ENOMEM, "cannot allocate memory"},
    {EINVAL, "invalid argument"},
    {EBADF, "bad file descriptor"},
    {EINTR, "interrupted system call"},
    {EAGAIN, "resource temporarily unavailable"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {EPIPE, "broken pipe"},
    {EHOSTUNREACH, "no route to host"},
    {ENETUNREACH, "network is unreachable"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNABORTED, "connection aborted"},
    {EHOSTDOWN, "host is down"},
    {ENETDOWN, "network is down"},
    {ENETRESET, "network dropped connection on reset"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {EADDRINUSE, "address already in use"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {ENOBUFS, "no buffer space available"},
    {EPROTO, "protocol error"},
};
}  // namespace detail

// The system's reason phrase for an error number, from our own table: strerror() follows the
// locale that the desktop shell sets, and error texts must not. Empty for numbers the table
// does not hold. Constant, so that the classifiers' phrases can be checked against it.
constexpr std::string_view knownErrnoPhrase(long err) {
  for (const auto& e : detail::kErrnoPhrases)
    if (e.number == err) return e.phrase;
  return {};
}

// knownErrnoPhrase, or "errno N" for numbers the table does not hold.
std::string errnoPhrase(long err);

}  // namespace halvo
