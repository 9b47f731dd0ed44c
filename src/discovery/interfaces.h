#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace halvo
