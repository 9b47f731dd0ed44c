#pragma once

#include <cstdint>
#include <string_view>

namespace halvo {

// Where announcements arrive and queries go, and the query's bytes.
inline constexpr uint16_t kDiscoveryPort = 41000;
inline constexpr std::string_view kDiscoveryQuery = "HV_DISCOVERY_QUERY";

}  // namespace halvo
