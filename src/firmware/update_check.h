#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "discovery/device.h"
#include "firmware/manifest.h"

namespace halvo {

// How often the cloud is asked, per controller, whether it offers newer firmware.
inline constexpr int64_t kUpdateCheckEveryMs = 30LL * 60 * 1000;

// Whether offered is a later release than running: both dotted numbers (a leading "v" and a
// build suffix after "+" aside), compared number by number. Anything else is not newer: the
// name of a special build says nothing about order.
bool newerFirmware(std::string_view offered, std::string_view running);

// The version the cloud declares for the controller now, as an update of the default channel
// reads it; empty when it declares none.
Result<std::string> declaredFirmwareFor(const CloudContext& cloud, const Device& device);

// What the cloud offered each controller when it was last asked. One thread.
class UpdateOffers {
 public:
  // The controllers to ask now, marked as asked at nowMs: those not virtual that were never
  // asked, or last asked kUpdateCheckEveryMs ago or longer.
  std::vector<Device> due(const std::vector<Device>& devices, int64_t nowMs);
  // The answer for a controller; a failed check offers nothing until the next one.
  void record(const std::string& deviceID, const Result<std::string>& declared);
  // The version the cloud offers the controller when it is newer than the one it runs, else
  // empty.
  std::string newerFor(const Device& device) const;

 private:
  struct Asked {
    int64_t atMs = 0;
    std::string declared;
  };
  std::unordered_map<std::string, Asked> byID_;
};

}  // namespace halvo
