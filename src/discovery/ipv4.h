#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo {

// IPv4 addresses in host byte order.

// Strict dotted decimal: four numbers 0-255, no leading zeros, nothing around them.
std::optional<uint32_t> parseDottedIPv4(std::string_view text);
std::string formatIPv4(uint32_t addr);

bool isPrivateIPv4(uint32_t addr);
// False for any text that is not a dotted-decimal IPv4 address.
bool isPrivateIPv4(std::string_view text);

// Requests to a controller carry its admin code, so only a private unicast address, the one
// kind an operator may add, is taken as a controller's. For any other address what it is:
// "a loopback address", "a link-local address", "a multicast address", "the broadcast
// address", "a reserved address" or "a public address"; empty for a private one.
std::string_view notControllerAddress(uint32_t addr);

// The widest range an operator may add: /22, 1024 addresses.
inline constexpr int kWidestAddedPrefix = 22;

// An address or CIDR range an operator added, as the addresses to ask.
struct IPv4Range {
  uint32_t network = 0;
  int prefix = 32;

  // The addresses probed, in ascending order.
  std::vector<uint32_t> hosts() const;
};

// "10.1.2.3" or "10.1.2.0/24" (white space around it allowed): prefix 22 to 32, every address
// of the range private. Host bits below the prefix are cleared: "10.1.2.9/24" is 10.1.2.0/24.
// The error says why, starting with the entry as given, e.g.
// "8.8.8.8: not a private IPv4 address".
Result<IPv4Range> parseAddressEntry(std::string_view entry);

}  // namespace halvo
