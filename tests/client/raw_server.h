#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Reads one request per connection, keeps it, and writes the answer that respond gives for
// it: a server that shows exactly what reached it, head and all.
class RecordingServer {
 public:
  using Respond = std::function<std::string(const std::string& request)>;
  // Without respond every request gets an empty 200 answer.
  explicit RecordingServer(Respond respond = {});

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  Respond respond_;
  RawServer server_;  // last: its thread uses the members above
};

// A complete HTTP/1.1 answer that closes the connection; extraHeaders are whole lines, each
// ending in "\r\n".
std::string httpAnswer(int status, const std::string& body = "",
                       const std::string& extraHeaders = "");
// The first line of a request: "GET /path HTTP/1.1".
std::string requestLine(const std::string& request);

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
