// A UDP announcement or a sweep's state answer into the registry. The first byte picks the
// path; the rest is the datagram or body. Whatever arrives, the registry holds at most one
// entry for one sender, keyed as announced, and an entry's address is a plain IPv4 address
// (it becomes the host of URLs that carry the admin code).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "discovery/agent.h"
#include "discovery/ipv4.h"
#include "fuzz_check.h"

namespace {

constexpr const char* kSender = "10.77.0.11";

halvo::AgentOptions quietOptions() {
  halvo::AgentOptions options;
  options.now = [] { return int64_t{1'765'000'000'000}; };
  options.interfaces = [] { return std::vector<halvo::NetInterface>{}; };
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fromState = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto payload = halvo::parseOneObject(bytes);
  if (!payload) return 0;

  halvo::Agent agent(quietOptions());
  for (int i = 0; i < 2; ++i) {
    if (fromState)
      agent.upsertDeviceFromState(*payload, kSender);
    else
      agent.upsertDevice(*payload, kSender);
  }
  FUZZ_CHECK(agent.registrySize() <= 1);
  for (const auto& d : agent.listDevices()) {
    FUZZ_CHECK(halvo::parseDottedIPv4(d.ip).has_value());
    if (fromState) FUZZ_CHECK(d.ip == kSender);
    FUZZ_CHECK(d.id.size() > d.ip.size() && d.id.ends_with("|" + d.ip));
    FUZZ_CHECK(!halvo::displayLabel(d).empty());
    const auto record = halvo::dumpCompact(halvo::deviceToJson(d));
    FUZZ_CHECK(halvo::parseOneObject(record).has_value());
  }
  return 0;
}
