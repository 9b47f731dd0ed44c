#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "discovery/agent.h"
#include "discovery/device.h"

namespace halvo {

// How long a probe waits for announcements after its queries went out.
inline constexpr std::chrono::milliseconds kProbeUdpWait{1000};

enum class UdpAnswer {
  Answered,  // an announcement came from the address (or named it as its "ip")
  None,      // none came within the wait
  NotHeard,  // the discovery port was not ours, so an answer could not be heard
};

enum class ProbeVerdict {
  Controller,     // its state answer reads as a controller's
  NotController,  // it answered over HTTP, but not as a controller
  UdpOnly,        // no HTTP answer, but a controller's announcement came from it
  Silent,         // neither
};

// What one address said when asked as the sweep asks it, plus a unicast discovery query.
struct AddressProbe {
  std::string ip;
  std::optional<Device> device;  // set for a controller
  long status = 0;               // the HTTP status; 0 when no response arrived
  std::string reason;            // why it is no controller, or why no response arrived
  UdpAnswer udp = UdpAnswer::NotHeard;
  std::string announcedAs;  // the announcement's name, when one came

  ProbeVerdict verdict() const;
};

// Asks every address (dotted decimal) at once, 48 at a time as the sweep does, and sends each a
// discovery query; then waits up to kProbeUdpWait for the announcements that the agent's
// listener hears (none are heard while it does not listen). Results in the order given. Changes
// nothing in the registry beyond what the listener does with the announcements.
std::vector<AddressProbe> probeAddresses(Agent& agent, const std::vector<std::string>& addresses,
                                         std::stop_token stop = {});

// Checks and expands the entries (addresses and CIDR ranges), then probes them; refused
// entries give the error, one line per entry, and nothing is sent.
Result<std::vector<AddressProbe>> probeAddressEntries(Agent& agent,
                                                      const std::vector<std::string>& entries,
                                                      std::stop_token stop = {});

// One line, its first word the verdict: "controller", "not-a-controller", "udp-only" or
// "silent", then the address, e.g.
// "controller 10.9.0.5: Door (chip AA01, fw 2.1.0); http 200; udp answered".
std::string probeLine(const AddressProbe& probe);

}  // namespace halvo
