#include "common/socket.h"

#include <fcntl.h>

#include <cerrno>

namespace halvo {
namespace {

#if defined(SOCK_CLOEXEC) && !defined(HALVO_PORTABLE_SOCKETS)
constexpr bool kNativeCloexec = true;
#else
constexpr bool kNativeCloexec = false;
#endif

// Closes fd, keeping the errno of the step that failed for the caller's message.
UniqueFd failed(UniqueFd fd) {
  const int err = errno;
  fd.reset();
  errno = err;
  return {};
}

bool setCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

UniqueFd finish(UniqueFd fd, bool cloexecSet) {
  if (!fd.valid()) return fd;
  if (!cloexecSet && !setCloexec(fd.get())) return failed(std::move(fd));
#ifdef SO_NOSIGPIPE
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)
    return failed(std::move(fd));
#endif
  return fd;
}

bool native(CloexecPath path) {
  return kNativeCloexec && path == CloexecPath::Native;
}

}  // namespace

UniqueFd openSocket(int domain, int type, int protocol, CloexecPath path) {
#ifdef SOCK_CLOEXEC
  if (native(path)) return finish(UniqueFd(::socket(domain, type | SOCK_CLOEXEC, protocol)), true);
#endif
  return finish(UniqueFd(::socket(domain, type, protocol)), false);
}

UniqueFd acceptConnection(int listener, CloexecPath path) {
#ifdef SOCK_CLOEXEC
  if (native(path))
    return finish(UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)), true);
#endif
  return finish(UniqueFd(::accept(listener, nullptr, nullptr)), false);
}

}  // namespace halvo
