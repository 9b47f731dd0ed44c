#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace halvo::test {

// A controller that has hung: it takes every TCP connection on ip:port and never answers or
// closes one while it lives.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip, int port = 80);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // False when the address could not be bound.
  bool listening() const { return listener_.valid(); }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  void serve(std::stop_token stop);

  UniqueFd listener_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<UniqueFd> held_;
  std::jthread thread_;  // last: it uses the members above
};

// Binds UDP 0.0.0.0:41000 as another program would, so that discovery cannot; invalid when the
// port could not be had.
UniqueFd holdDiscoveryPort();

}  // namespace halvo::test
