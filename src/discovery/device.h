#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace halvo {

// One controller as last heard of. A value: the registry keeps its own copies.
struct Device {
  std::string id;      // key "|" address
  std::string device;  // the controller's announced name
  std::string room;
  std::string hostname;
  std::string ip;
  std::string chip;
  std::string chipModel;
  json chipRev;  // kept in the JSON type it arrived in; null when absent
  std::string board;
  std::string fw;
  bool allowCredentialMesh = false;
  int64_t lastSeenAt = 0;  // Unix milliseconds of the last intake
  // The registry's counter when it last stored a change of anything above but lastSeenAt;
  // 0 when the source keeps none.
  std::uint64_t revision = 0;

  bool operator==(const Device&) const = default;
};

// The record's own JSON form (lower camel case keys).
json deviceToJson(const Device& d);

// The name when it holds a non-blank character, otherwise the address.
std::string displayLabel(const Device& d);

bool isVirtualDevice(const Device& d);
bool isSpecialBuild(std::string_view firmwareVersion);

bool isHalvoStatePayload(const json& state);
// The controller a state answer at ip describes (without lastSeenAt), as the sweep reads it;
// nothing when the answer is not a controller's.
std::optional<Device> deviceFromState(const json& state, const std::string& ip);
bool hasNonEmptyAny(const json& state, std::initializer_list<std::string_view> keys);

}  // namespace halvo
