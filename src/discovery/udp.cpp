#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/errno_text.h"
#include "common/socket.h"
#include "common/ticker.h"
#include "discovery/discovery_port.h"
#include "discovery/ipv4.h"
#include "discovery/udp.h"

namespace halvo {
namespace {

constexpr size_t kDatagramLimit = 4096;
// A receive error that may pass (no buffers, a signal) is retried after this pause, so a
// lasting one cannot spin the listener.
constexpr std::chrono::milliseconds kReceiveErrorPause{100};

UniqueFd udpSocket() {
  return openSocket(AF_INET, SOCK_DGRAM);
}

void appendUnique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

void queryOnce(const std::string& target) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) return;

  UniqueFd fd = udpSocket();
  if (!fd.valid()) return;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
  const timeval deadline{0, 500'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
  // A failed or timed-out send is of no interest: the next probe comes in 3 s.
  [[maybe_unused]] auto sent =
      ::send(fd.get(), kDiscoveryQuery.data(), kDiscoveryQuery.size(), kSendNoSignal);
}

std::vector<std::string> broadcastsOf(const std::vector<NetInterface>& nics) {
  std::vector<std::string> list{"255.255.255.255"};
  for (const auto& nic : nics) {
    if (nic.loopback) continue;
    for (const auto& a : nic.ipv4) appendUnique(list, formatIPv4(a.addr | ~a.mask));
  }
  return list;
}

std::vector<std::string> targetsOf(const std::vector<NetInterface>& nics) {
  std::vector<std::string> targets{"127.0.0.1"};
  for (auto& b : broadcastsOf(nics)) appendUnique(targets, std::move(b));
  return targets;
}

// Why bytes that are not one JSON object were dropped.
DatagramVerdict whyDropped(std::string_view bytes, bool cut) {
  auto rest = bytes;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' '))
    rest.remove_suffix(1);
  if (rest == kDiscoveryQuery) return DatagramVerdict::Query;
  if (cut) return DatagramVerdict::TooLong;
  if (bytes.starts_with("\xEF\xBB\xBF")) return DatagramVerdict::ByteOrderMark;
  if (bytes.find('\0') != std::string_view::npos) return DatagramVerdict::NulByte;
  return isOneValue(bytes) ? DatagramVerdict::NotObject : DatagramVerdict::NotJson;
}

// The datagram went to a unicast address of this computer, not to a broadcast one. For a
// broadcast the kernel gives the receiving interface's own address as ipi_spec_dst, which
// then differs from the header's destination.
bool toUnicast(msghdr& msg) {
#if defined(__linux__)
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return info.ipi_addr.s_addr == info.ipi_spec_dst.s_addr &&
           info.ipi_addr.s_addr != htonl(INADDR_BROADCAST);
  }
#else
  (void)msg;
#endif
  return false;
}

// The destination of each datagram tells a query's answer (to us) from a broadcast. Asked for
// before the bind, so that no datagram queues without it.
void askForDestinations(int fd) {
#if defined(__linux__)
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#else
  (void)fd;
#endif
}

// The receive buffer granted for the one asked for.
int askForRoom(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int granted = 0;
  socklen_t size = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) return 0;
  return granted;
}

// Every datagram queued after a drop then carries the socket's drop count.
void askForDropCounts(int fd) {
#if defined(__linux__)
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
#else
  (void)fd;
#endif
}

// The socket's count of datagrams dropped so far, carried by a datagram queued after a drop.
std::optional<uint32_t> droppedSoFar(msghdr& msg) {
#if defined(__linux__)
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t count;
    std::memcpy(&count, CMSG_DATA(c), sizeof count);
    return count;
  }
#else
  (void)msg;
#endif
  return std::nullopt;
}

// Errors that no retry can mend: the descriptor itself is wrong.
bool isLastingReceiveError(int error) {
  return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL;
}

// A pipe whose write end a stop request pokes, so that poll() wakes without a time-out.
struct StopWake {
  UniqueFd read, write;

  static std::optional<StopWake> open() {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    StopWake w{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return w;
  }
  void poke() const { [[maybe_unused]] auto n = ::write(write.get(), "x", 1); }
};

}  // namespace

UdpDiscovery::UdpDiscovery(DiscoveryJournal& journal, InterfaceLister interfaces, int receiveBuffer,
                           Intake intake)
    : journal_(journal),
      interfaces_(std::move(interfaces)),
      receiveBuffer_(receiveBuffer),
      intake_(std::move(intake)) {}

std::vector<std::string> UdpDiscovery::broadcasts() const {
  return broadcastsOf(interfaces_());
}

std::vector<std::string> UdpDiscovery::probeTargets() const {
  return targetsOf(interfaces_());
}

void UdpDiscovery::sendQueryTo(const std::string& ip) {
  queryOnce(ip);
}

void UdpDiscovery::sendProbe() const {
  const auto nics = interfaces_();
  journal_.interfaces(nics);
  // Before the sends, so that the earliest answer already finds it.
  journal_.querySent();
  for (const auto& target : targetsOf(nics)) queryOnce(target);
}

void UdpDiscovery::periodicProbe(std::stop_token stop) {
  runTicker(
      kProbePeriod, [this] { sendProbe(); }, stop);
}

Result<UniqueFd> UdpDiscovery::bindSocket() {
  const std::string where = "listen udp 0.0.0.0:" + std::to_string(kDiscoveryPort);
  UniqueFd fd = udpSocket();
  if (!fd.valid()) return Error{where + ": socket: " + errnoPhrase(errno), ErrorKind::LocalFailure};
  askForDestinations(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kDiscoveryPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // No reuse options: a second copy of the program must not share the port.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error{where + ": bind: " + errnoPhrase(errno), ErrorKind::LocalFailure};
  return fd;
}

Status UdpDiscovery::serve(UniqueFd socket, std::stop_token stop) {
  auto wake = StopWake::open();
  if (!wake)
    return Error{"discovery listener: pipe: " + errnoPhrase(errno), ErrorKind::LocalFailure};
  std::stop_callback onStop(stop, [&] { wake->poke(); });

  askForDestinations(socket.get());
  askForDropCounts(socket.get());
  listening_ = true;
  uint32_t dropped = 0;
  std::array<char, kDatagramLimit> buf;
  alignas(cmsghdr) std::array<char, 128> control;
  Status outcome;
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{{{socket.get(), POLLIN, 0}, {wake->read.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      outcome = Error{"discovery listener: poll: " + errnoPhrase(errno), ErrorKind::LocalFailure};
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLNVAL | POLLERR)) {
      outcome =
          Error{"discovery listener: the socket is no longer usable", ErrorKind::LocalFailure};
      break;
    }
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const auto n = ::recvmsg(socket.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      if (isLastingReceiveError(error)) {
        outcome =
            Error{"discovery listener: receive: " + errnoPhrase(error), ErrorKind::LocalFailure};
        break;
      }
      sleepUntil(std::chrono::steady_clock::now() + kReceiveErrorPause, stop);
      continue;
    }
    if (auto count = droppedSoFar(msg); count && *count != dropped) {
      dropped = *count;
      journal_.socketDrops(dropped);
    }
    if (from.sin_family != AF_INET) {
      journal_.datagram(0, DatagramVerdict::NotIPv4);
      continue;
    }
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    const std::string_view bytes(buf.data(), static_cast<size_t>(n));
    auto obj = parseOneObject(bytes);
    if (!obj) {
      journal_.datagram(sender, whyDropped(bytes, (msg.msg_flags & MSG_TRUNC) != 0));
      continue;
    }
    // Controllers answer a query at once, to the asking address; announcements of their own
    // go to broadcast addresses (or, by their settings, to us at any time).
    const bool answer = toUnicast(msg) && journal_.answersRecentQuery();
    const auto senderText = formatIPv4(sender);
    tellWatches(senderText, *obj);
    intake_(senderText, *obj, answer ? FoundBy::QueryAnswer : FoundBy::Announcement);
  }
  listening_ = false;
  return outcome;
}

Result<UniqueFd> UdpDiscovery::openListener() {
  auto socket = bindSocket();
  journal_.bindResult(static_cast<bool>(socket), socket ? std::string() : socket.error());
  if (!socket) return socket.failure();
  journal_.receiveBuffer(receiveBuffer_, askForRoom(socket->get(), receiveBuffer_));
  // What arrives before serve runs waits in the socket.
  listening_ = true;
  return socket;
}

uint64_t UdpDiscovery::watch(AnnouncementWatch watch) {
  std::lock_guard lock(watchMu_);
  const uint64_t id = ++nextWatch_;
  watches_.emplace(id, std::move(watch));
  return id;
}

void UdpDiscovery::unwatch(uint64_t id) {
  std::lock_guard lock(watchMu_);
  watches_.erase(id);
}

void UdpDiscovery::tellWatches(const std::string& sender, const json& datagram) {
  std::lock_guard lock(watchMu_);
  for (const auto& [id, watch] : watches_) watch(sender, datagram);
}

}  // namespace halvo
