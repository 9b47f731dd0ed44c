#include "discovery/interfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>
#include <optional>

namespace halvo {
namespace {

// A sockaddr as getifaddrs hands it over: a family and the bytes that follow, the rest of the
// storage filled with junk that a reader must not take for mask bits.
sockaddr_storage rawAddress(int family, const char* dotted) {
  sockaddr_storage s;
  std::memset(&s, 0xAB, sizeof s);
  reinterpret_cast<sockaddr*>(&s)->sa_family = static_cast<sa_family_t>(family);
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  std::memcpy(reinterpret_cast<char*>(&s) + offsetof(sockaddr_in, sin_addr), &a, sizeof a);
  return s;
}

const sockaddr* asSockaddr(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

TEST(Interfaces, EntryReadsTheNetmaskWhateverItsFamily) {
  const auto addr = rawAddress(AF_INET, "192.168.5.20");
  const auto inMask = rawAddress(AF_INET, "255.255.255.0");
  // macOS gives some IPv4 netmasks with family 0, and cut short after the last non-zero byte.
  const auto zeroFamilyMask = rawAddress(0, "255.255.255.0");
  const auto shortMask = rawAddress(0, "255.255.255.255");
  const auto v6 = rawAddress(AF_INET6, "192.168.5.20");
  constexpr uint32_t kAddr = 0xC0A80514;
  constexpr size_t kFull = sizeof(sockaddr_in);
  constexpr size_t kAt = offsetof(sockaddr_in, sin_addr);

  struct Case {
    const char* what;
    const sockaddr* addr;
    const sockaddr* mask;
    size_t maskLength;
    std::optional<uint32_t> mask4;  // nothing: the entry is dropped
  } cases[] = {
      {"AF_INET mask", asSockaddr(addr), asSockaddr(inMask), kFull, 0xFFFFFF00},
      {"family 0 mask", asSockaddr(addr), asSockaddr(zeroFamilyMask), kFull, 0xFFFFFF00},
      {"short mask, 3 bytes", asSockaddr(addr), asSockaddr(shortMask), kAt + 3, 0xFFFFFF00},
      {"short mask, 2 bytes", asSockaddr(addr), asSockaddr(shortMask), kAt + 2, 0xFFFF0000},
      {"short mask, no bytes", asSockaddr(addr), asSockaddr(shortMask), 0, 0},
      {"long mask length", asSockaddr(addr), asSockaddr(inMask), sizeof(sockaddr_storage),
       0xFFFFFF00},
      {"no mask", asSockaddr(addr), nullptr, 0, std::nullopt},
      {"no address", nullptr, asSockaddr(inMask), kFull, std::nullopt},
      {"IPv6 address", asSockaddr(v6), asSockaddr(inMask), kFull, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ipv4Entry(c.addr, c.mask, c.maskLength);
    EXPECT_EQ(got.has_value(), c.mask4.has_value()) << c.what;
    if (!got || !c.mask4) continue;
    EXPECT_EQ(got->addr, kAddr) << c.what;
    EXPECT_EQ(got->mask, *c.mask4) << c.what;
  }
}

}  // namespace
}  // namespace halvo
