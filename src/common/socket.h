#pragma once

#include <sys/socket.h>

#include "common/fd.h"

namespace halvo {

// How close-on-exec is set on a new socket. Native: in the call itself where the system has
// SOCK_CLOEXEC (Linux), else as Fcntl. Fcntl: by fcntl right after the call, the only way on
// macOS; tests ask for it to run that path on Linux, and building with HALVO_PORTABLE_SOCKETS
// makes Native take it too.
enum class CloexecPath { Native, Fcntl };

// Opens a socket with close-on-exec set, so no program this process starts inherits it. Where
// SO_NOSIGPIPE exists (macOS) it is set as well, standing in for MSG_NOSIGNAL. Invalid on
// failure, with errno from the call that failed.
UniqueFd openSocket(int domain, int type, int protocol = 0, CloexecPath path = CloexecPath::Native);

// accept() with close-on-exec (and SO_NOSIGPIPE) set on the connection, as openSocket does.
UniqueFd acceptConnection(int listener, CloexecPath path = CloexecPath::Native);

// send() flags that keep a peer's close from raising SIGPIPE on a stream socket: MSG_NOSIGNAL
// where it exists; elsewhere 0, and the SO_NOSIGPIPE of openSocket does that work.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

}  // namespace halvo
