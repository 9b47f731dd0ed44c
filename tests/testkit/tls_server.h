#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "testkit/temp_dir.h"

namespace halvo::test {

// An in-process HTTPS server on 127.0.0.1 with a certificate made for it at start, and that
// certificate as a PEM file for a client to trust.
class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  httplib::SSLServer& server() { return *server_; }
  // Binds and starts serving; false when it cannot.
  bool start();
  std::string url(const std::string& path = "") const;
  // The certificate to trust, in a file that lives as long as the server.
  const std::string& caFile() const { return caFile_; }

 private:
  TempDir temp_{"tls-server"};
  std::string dir_ = temp_.path();
  std::string caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace halvo::test
