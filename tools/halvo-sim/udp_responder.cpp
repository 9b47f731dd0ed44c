#include "udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/socket.h"
#include "discovery/ipv4.h"

namespace halvo::sim {
namespace {

constexpr std::string_view kQuery = "HV_DISCOVERY_QUERY";
constexpr double kQueriesPerSecond = 20;
constexpr double kQueryBurst = 40;

sockaddr_in socketAddress(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

// Operators test with `echo HV_DISCOVERY_QUERY | nc -u`, which adds a line end.
bool isQuery(std::string_view data) {
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r' || data.back() == ' '))
    data.remove_suffix(1);
  return data == kQuery;
}

UniqueFd senderFor(const std::string& ip) {
  UniqueFd fd = openSocket(AF_INET, SOCK_DGRAM);
  if (!fd.valid()) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  const auto addr = socketAddress(*parseDottedIPv4(ip), 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace

UdpResponder::UdpResponder(std::vector<const ControllerServer*> controllers, UdpSetup setup,
                           RequestRecord& record)
    : controllers_(std::move(controllers)), setup_(std::move(setup)), record_(record) {}

UdpResponder::~UdpResponder() {
  stop_ = true;
  pauses_.end();
  if (receiver_.joinable()) receiver_.join();
  if (announcer_.joinable()) announcer_.join();
}

Status UdpResponder::start() {
  UniqueFd fd = openSocket(AF_INET, SOCK_DGRAM);
  if (!fd.valid())
    return Error{std::string("cannot open a UDP socket: ") + std::strerror(errno),
                 ErrorKind::LocalFailure};
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Lets a listener bound to one specific address share port 41000 (the tests do that). The
  // manager binds without any reuse option, so it never shares the port with us.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto any = socketAddress(INADDR_ANY, kDiscoveryPort);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const int err = errno;
    return Error{"UDP port 41000 cannot be bound (" + std::string(std::strerror(err)) +
                     (err == EADDRINUSE ? "; a manager in this network namespace holds it" : "") +
                     ")",
                 ErrorKind::LocalFailure};
  }
  sock_ = std::move(fd);
  for (const auto* c : controllers_) senders_.push_back(senderFor(c->setup().ip));
  tokens_ = kQueryBurst;
  refilled_ = std::chrono::steady_clock::now();
  receiver_ = std::thread([this] { receiveLoop(); });
  if (setup_.announceEveryMs > 0) announcer_ = std::thread([this] { announceLoop(); });
  return {};
}

bool UdpResponder::allowAnswer() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(kQueryBurst, tokens_ + seconds * kQueriesPerSecond);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::vector<std::string> UdpResponder::announceTo(uint32_t addr) {
  std::vector<std::string> sent;
  const auto to = socketAddress(addr, kDiscoveryPort);
  for (size_t i = 0; i < controllers_.size(); ++i) {
    const auto payload = controllers_[i]->announcement();
    if (!payload) continue;
    const int fd = senders_[i].valid() ? senders_[i].get() : sock_.get();
    if (::sendto(fd, payload->data(), payload->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) >= 0)
      sent.push_back(controllers_[i]->setup().name);
    for (const auto& madeUp : controllers_[i]->madeUpAnnouncements())
      ::sendto(fd, madeUp.data(), madeUp.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
  }
  return sent;
}

void UdpResponder::receiveLoop() {
  char buf[4096];
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    const std::string senderText = formatIPv4(sender);
    const bool query = isQuery(std::string_view(buf, static_cast<size_t>(n)));
    if (!query) {
      // Our own announcements come back here when the asker is this namespace's loopback.
      bool ours = false;
      for (const auto* c : controllers_) ours = ours || c->setup().ip == senderText;
      if (ours) continue;
    }
    json line = {{"server", "udp"},
                 {"peer", senderText + ":" + std::to_string(ntohs(from.sin_port))},
                 {"bytes", n},
                 {"query", query}};
    if (query) {
      if (allowAnswer()) {
        line["announced"] = announceTo(sender);
      } else {
        line["announced"] = json::array();
        line["limited"] = true;
      }
    }
    record_.write(std::move(line));
  }
}

void UdpResponder::announceLoop() {
  while (!stop_) {
    for (const auto& target : setup_.announceTo) announceTo(*parseDottedIPv4(target));
    if (!pauses_.pause(setup_.announceEveryMs)) return;
  }
}

}  // namespace halvo::sim
