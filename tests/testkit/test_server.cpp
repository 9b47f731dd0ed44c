#include "testkit/test_server.h"

#include "testkit/wait.h"

namespace halvo::test {

TestServer::~TestServer() {
  stop();
}

bool TestServer::start(const std::string& host, int port) {
  host_ = host;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) return false;
  } else {
    if (!server_.bind_to_port(host, port)) return false;
    port_ = port;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the listen loop runs would be lost and leave the thread serving forever.
  return waitFor([this] { return server_.is_running(); });
}

void TestServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string TestServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

}  // namespace halvo::test
