#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/fd.h"

namespace halvo::test {

// A TCP server on 127.0.0.1 that hands each accepted connection to a handler on its own
// thread, for answers no HTTP library would give: resets, silence, half-closes. The
// connection is closed when the handler returns.
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Handler handler, int backlog = 16);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void serve();

  Handler handler_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to it
// neither succeeds nor fails until some timer runs out.
class SynBlackHole {
 public:
  SynBlackHole();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd listener_, filler_;
  int port_ = 0;
};

// Reads one request: the head and as many body bytes as Content-Length declares (at most
// bodyLimit of them). Returns what was read.
std::string readRequest(int fd, size_t bodyLimit = SIZE_MAX);
// Writes all of text; false when the peer is gone.
bool writeAll(int fd, const std::string& text);
// Makes the close that follows the handler send an RST instead of a FIN.
void resetOnClose(int fd);
// Blocks until the peer closes or the limit passes.
void waitForPeerClose(int fd, int limitMs = 10'000);
// A 127.0.0.1 port with nothing listening on it.
int closedPort();

}  // namespace halvo::test
