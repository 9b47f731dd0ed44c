#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace halvo::test {

// An in-process HTTP server on a chosen address for the duration of a test. Routes are set
// on server() before start(); port 0 picks a free port.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and starts serving; false when the address cannot be bound.
  bool start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
};

}  // namespace halvo::test
