#include "discovery/ipv4.h"

#include "common/text.h"

namespace halvo {

std::optional<uint32_t> parseDottedIPv4(std::string_view text) {
  uint32_t addr = 0;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    addr = (addr << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return addr;
}

std::string formatIPv4(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
         std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

bool isPrivateIPv4(uint32_t addr) {
  const uint32_t a = addr >> 24, b = (addr >> 16) & 0xFF;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool isPrivateIPv4(std::string_view text) {
  const auto addr = parseDottedIPv4(text);
  return addr && isPrivateIPv4(*addr);
}

std::string_view notControllerAddress(uint32_t addr) {
  if (isPrivateIPv4(addr)) return {};
  const uint32_t a = addr >> 24, b = (addr >> 16) & 0xFF;
  if (a == 127) return "a loopback address";
  if (a == 169 && b == 254) return "a link-local address";
  if (addr == 0xFFFFFFFFu) return "the broadcast address";
  if (a >= 224 && a <= 239) return "a multicast address";
  if (a == 0 || a >= 240) return "a reserved address";
  return "a public address";
}

std::vector<uint32_t> IPv4Range::hosts() const {
  const uint32_t size = prefix >= 32 ? 1u : 1u << (32 - prefix);
  uint32_t first = network, last = network + (size - 1);
  // The network and broadcast addresses of a subnet are no host's; asking the broadcast address
  // would turn the unicast query into a broadcast. A /31 (a point-to-point link) and a /32 have
  // neither, so every address of theirs is a host.
  if (prefix <= 30) {
    ++first;
    --last;
  }
  std::vector<uint32_t> out;
  out.reserve(last - first + 1);
  for (uint32_t a = first;; ++a) {
    out.push_back(a);
    if (a == last) break;
  }
  return out;
}

Result<IPv4Range> parseAddressEntry(std::string_view entry) {
  const std::string text = trim(entry);
  const std::string shown = text.empty() ? "\"\"" : text;
  const Error malformed{shown + ": not an IPv4 address or CIDR range", ErrorKind::BadInput};
  std::string_view addrText = text;
  int prefix = 32;
  const bool isRange = text.find('/') != std::string::npos;
  if (isRange) {
    const auto slash = text.find('/');
    addrText = std::string_view(text).substr(0, slash);
    const auto bits = std::string_view(text).substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0')) return malformed;
    prefix = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return malformed;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > 32) return malformed;
  }
  const auto addr = parseDottedIPv4(addrText);
  if (!addr) return malformed;
  if (prefix < kWidestAddedPrefix)
    return Error{shown + ": ranges may span at most /22 (1024 addresses)", ErrorKind::BadInput};
  const uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  IPv4Range range{*addr & mask, prefix};
  const uint32_t last = range.network | ~mask;
  if (!isPrivateIPv4(range.network) || !isPrivateIPv4(last)) {
    return Error{shown + (isRange ? ": not a private IPv4 range" : ": not a private IPv4 address"),
                 ErrorKind::BadInput};
  }
  return range;
}

}  // namespace halvo
