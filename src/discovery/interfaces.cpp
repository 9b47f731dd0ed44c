#include "discovery/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace halvo {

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
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (it->ifa_netmask == nullptr || it->ifa_netmask->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
    found->ipv4.push_back({ntohl(a->sin_addr.s_addr), ntohl(m->sin_addr.s_addr)});
  }
  return out;
}

}  // namespace halvo
