#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

struct IPv4Address {
  uint32_t addr = 0;  // host byte order
  uint32_t mask = 0;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IPv4Address> ipv4;  // only addresses that carry an IPv4 netmask
};

// The computer's interfaces in the order the system lists them.
using InterfaceLister = std::function<std::vector<NetInterface>()>;

std::vector<NetInterface> systemInterfaces();

// One getifaddrs entry as an IPv4 address with its netmask; nothing when the address is not
// IPv4 or no netmask is given. maskLength is how many bytes of *mask the system filled in.
std::optional<IPv4Address> ipv4Entry(const sockaddr* addr, const sockaddr* mask, size_t maskLength);

}  // namespace halvo
