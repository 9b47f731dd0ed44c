#pragma once

#include <optional>
#include <string>

#include "discovery/device.h"

namespace halvo::test {

// A controller's record as a test writes it. By default it is the usual controller: the
// Ethernet main board, firmware 2.0.3, and chip "|" ip as its ID, as discovery makes it.
// The empty initializers keep -Wextra quiet about members a designated list leaves out.
struct DeviceFields {
  std::optional<std::string> id{};  // chip "|" ip when left out
  std::string name{};
  std::string room{};
  std::string hostname{};
  std::string ip{};
  std::string chip{};
  std::string board = "halvo-main-eth";
  std::string fw = "2.0.3";
};

Device makeDevice(DeviceFields f);

}  // namespace halvo::test
