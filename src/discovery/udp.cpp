#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <thread>

#include "common/fd.h"
#include "common/ticker.h"
#include "discovery/agent.h"
#include "discovery/ipv4.h"

namespace halvo {
namespace {

constexpr size_t kDatagramLimit = 4096;

void appendUnique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

void sendQueryTo(const std::string& target) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) return;

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
  const timeval deadline{0, 500'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
  // A failed or timed-out send is of no interest: the next probe comes in 3 s.
  [[maybe_unused]] auto sent =
      ::send(fd.get(), kDiscoveryQuery.data(), kDiscoveryQuery.size(), MSG_NOSIGNAL);
}

}  // namespace

std::vector<std::string> Agent::broadcasts() const {
  std::vector<std::string> list{"255.255.255.255"};
  for (const auto& nic : options_.interfaces()) {
    if (nic.loopback) continue;
    for (const auto& a : nic.ipv4) appendUnique(list, formatIPv4(a.addr | ~a.mask));
  }
  return list;
}

std::vector<std::string> Agent::probeTargets() const {
  std::vector<std::string> targets{"127.0.0.1"};
  for (auto& b : broadcasts()) appendUnique(targets, std::move(b));
  return targets;
}

void Agent::sendProbe() const {
  for (const auto& target : probeTargets()) sendQueryTo(target);
}

void Agent::periodicProbe() {
  runTicker(kProbePeriod, [this] { sendProbe(); });
}

void Agent::listenDiscovery() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kDiscoveryPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // No reuse options: a second copy of the program must not share the port.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;

  listening_ = true;
  std::array<char, kDatagramLimit> buf;
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const auto n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0,
                              reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 || from.sin_family != AF_INET) continue;
    auto obj = parseOneObject(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!obj) continue;
    upsertDevice(*obj, formatIPv4(ntohl(from.sin_addr.s_addr)));
  }
}

void Agent::startDiscovery() {
  std::thread([this] { listenDiscovery(); }).detach();
  std::thread([this] { periodicProbe(); }).detach();
  std::thread([this] { periodicHTTPSweep(); }).detach();
}

}  // namespace halvo
