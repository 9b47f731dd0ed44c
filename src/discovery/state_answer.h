#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "discovery/device.h"

namespace halvo {

// How a controller came to be known; every intake names its own.
enum class FoundBy { Announcement, QueryAnswer, Sweep, AddedAddress };

// "announcement", "query answer", "sweep", "added address".
std::string_view foundByText(FoundBy how);

// What an HTTP answer to the state probe says: the controller it describes, or why it does not
// read as one. Only for an answer that arrived; a transport failure is the caller's to name.
struct StateVerdict {
  std::optional<Device> device;  // without lastSeenAt
  std::string reason;            // empty when device is set
};

// A 3xx answer is not followed; redirectTo names where it pointed.
StateVerdict readStateAnswer(const std::string& ip, long status, std::string_view body,
                             std::string_view redirectTo = {});

// Why a parsed state object is not a controller's; empty when it is one.
std::string whyNotHalvoState(const json& state);

}  // namespace halvo
