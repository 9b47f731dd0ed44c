#include "discovery/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace halvo {
namespace {

// How many bytes of a sockaddr the system filled in. BSD kernels (macOS) say so in sa_len
// and cut netmasks short after their last non-zero byte; Linux gives whole structs.
size_t filledLength(const sockaddr* sa) {
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  return sa == nullptr ? 0 : sa->sa_len;
#else
  return sa == nullptr ? 0 : sizeof(sockaddr_in);
#endif
}

}  // namespace

std::optional<IPv4Address> ipv4Entry(const sockaddr* addr, const sockaddr* mask,
                                     size_t maskLength) {
  if (addr == nullptr || addr->sa_family != AF_INET || mask == nullptr) return std::nullopt;
  const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
  // The mask's family is not checked: macOS reports some IPv4 netmasks with family 0. Bytes
  // past what the system filled in count as zero.
  constexpr size_t kAt = offsetof(sockaddr_in, sin_addr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(mask);
  uint32_t m = 0;
  for (size_t i = 0; i < 4; ++i) m = (m << 8) | (kAt + i < maskLength ? bytes[kAt + i] : 0u);
  return IPv4Address{ntohl(a->sin_addr.s_addr), m};
}

std::vector<NetInterface> systemInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  // getifaddrs yields one entry per address; group them by interface in first-seen order.
  std::vector<NetInterface> out;
  for (auto* it = raw; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetInterface& n) { return n.name == it->ifa_name; });
    if (found == out.end()) {
      out.push_back(
          {it->ifa_name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      found = std::prev(out.end());
    }
    if (auto a = ipv4Entry(it->ifa_addr, it->ifa_netmask, filledLength(it->ifa_netmask)))
      found->ipv4.push_back(*a);
  }
  return out;
}

}  // namespace halvo
