/*
 * Accepts TCP connections on a background thread and keeps each one open without reading or
 * answering, so a client connects and then meets silence. The constructor binds and listens before
 * that thread starts, and the accepted sockets stay in a list until the object goes. A separate
 * helper occupies UDP port 41000 for as long as its descriptor is held.
 */
#include "testkit/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace halvo::test {

SilentListener::SilentListener(const std::string& ip, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (::listen(fd.get(), 64) != 0) return;
  // Set only after bind and listen succeed, so listening() stays false and no thread starts after
  // an early return.
  listener_ = std::move(fd);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SilentListener::~SilentListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SilentListener::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The 50 ms timeout lets the loop notice a stop request while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::lock_guard lock(mu_);
    held_.push_back(std::move(conn));
    ++accepted_;
  }
}

UniqueFd holdDiscoveryPort() {
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(41000);
  if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  return holder;
}

}  // namespace halvo::test
