#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// IPv4 addresses in host byte order.

// Strict dotted decimal: four numbers 0-255, no leading zeros, nothing around them.
std::optional<uint32_t> parseDottedIPv4(std::string_view text);
std::string formatIPv4(uint32_t addr);

bool isPrivateIPv4(uint32_t addr);
// False for any text that is not a dotted-decimal IPv4 address.
bool isPrivateIPv4(std::string_view text);

}  // namespace halvo
