#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/device_client.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/result.h"
#include "discovery/device.h"
#include "discovery/discovery_port.h"
#include "discovery/interfaces.h"
#include "discovery/journal.h"
#include "discovery/registry.h"
#include "discovery/state_answer.h"
#include "discovery/sweep.h"
#include "discovery/udp.h"

namespace halvo {

inline constexpr int64_t kDeviceExpiryMs = 45'000;
// Controllers the registry holds at most; beyond it the least recently heard go first, so a
// flood of announcements with made-up chips cannot take all memory.
inline constexpr size_t kRegistryCap = 4096;

struct AgentOptions {
  WallClock now = systemClock();
  InterfaceLister interfaces = &systemInterfaces;
  // The overall limit of each request to a controller or the maker's services; tests shorten
  // it so an answer that never comes costs them seconds, not the real 50.
  std::chrono::milliseconds requestTimeout = kDeviceClientTimeout;
  size_t registryCap = kRegistryCap;
  int receiveBuffer = kDiscoveryReceiveBuffer;  // bytes asked for
};

// The one long-lived object behind the window: the device registry, the journal, the UDP side
// and the HTTP sweep that feed the registry, and the device client.
class Agent {
 public:
  explicit Agent(AgentOptions options = {});
  // Stops the discovery tasks and waits for them.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- Registry ---
  void upsertDevice(const json& announcement, const std::string& senderIP,
                    FoundBy how = FoundBy::Announcement);
  void upsertDeviceFromState(const json& state, const std::string& ip);
  // A controller already read from its state answer.
  void upsertDeviceFromState(Device read, FoundBy how = FoundBy::Sweep);
  // Copies of the live entries in display order; removes entries older than 45 s.
  std::vector<Device> listDevices();
  // The live entries that `keep` takes, in display order; the others are neither copied nor
  // sorted. Removes entries older than 45 s.
  std::vector<Device> listDevicesWhere(const std::function<bool(const Device&)>& keep);
  // What was added, changed or removed after `counter` (0: everything). The time last heard
  // alone is no change: a controller heard again with nothing new is not reported.
  RegistryChanges changesSince(std::uint64_t counter);
  // Entries held right now, expired or not.
  size_t registrySize() const;

  // --- UDP discovery ---
  static Result<UniqueFd> bindDiscoverySocket() { return UdpDiscovery::bindSocket(); }
  Status serveDiscovery(UniqueFd socket, std::stop_token stop) {
    return udp_.serve(std::move(socket), stop);
  }
  // bindDiscoverySocket, then serveDiscovery; a failed bind returns at once.
  Status listenDiscovery(std::stop_token stop);
  // True from the bind until serveDiscovery lets its socket go.
  bool isListening() const { return udp_.isListening(); }
  void periodicProbe(std::stop_token stop) { udp_.periodicProbe(stop); }
  void sendProbe() const { udp_.sendProbe(); }
  std::vector<std::string> broadcasts() const { return udp_.broadcasts(); }
  std::vector<std::string> probeTargets() const { return udp_.probeTargets(); }
  static void sendQueryToAddress(const std::string& ip) { UdpDiscovery::sendQueryTo(ip); }
  // Until the returned id is passed to unwatchAnnouncements, watch sees what the listener hears.
  // It runs on the listener's task and must not call back into the Agent's watches.
  uint64_t watchAnnouncements(AnnouncementWatch watch) { return udp_.watch(std::move(watch)); }
  void unwatchAnnouncements(uint64_t id) { udp_.unwatch(id); }

  // --- HTTP sweep ---
  std::vector<std::string> localIPv4Candidates() const { return sweep_.localIPv4Candidates(); }
  void setAddedAddresses(std::vector<std::string> addresses) {
    sweep_.setAddedAddresses(std::move(addresses));
  }
  std::vector<std::string> addedAddresses() const { return sweep_.addedAddresses(); }
  std::vector<SweepTarget> sweepTargets() const { return sweep_.targets(); }
  void queryAddedAddresses() const { sweep_.queryAddedAddresses(); }
  void probeDeviceByHTTP(const std::string& ip) { sweep_.probeOne(ip); }
  void httpSweep(std::stop_token stop = {}) { sweep_.sweep(stop); }
  void periodicHTTPSweep(std::stop_token stop) { sweep_.periodicSweep(stop); }
  // Hands one probe answer to the registry when it reads as a controller's state, and notes
  // it in the journal. Status 0: no answer came, for the transport's reason noAnswer.
  void acceptProbeAnswer(const std::string& ip, long status, std::string_view body,
                         FoundBy how = FoundBy::Sweep, std::string_view noAnswer = {},
                         std::string_view redirectTo = {});

  // --- Background tasks ---
  // Binds the discovery port and serves it on a task of its own; the bind's error otherwise.
  Status startListener();
  void startProber();
  void startSweeper();
  // The listener, the prober and the sweeper, in that order. The prober and the sweeper
  // start even when the port is taken; the result is the listener's.
  Status startDiscovery();
  // Asks every task to end and waits for them.
  void stopDiscovery();

  // --- What discovery did and saw ---
  // Recording never changes what discovery does; any thread.
  DiscoveryJournal& journal() const { return journal_; }
  // The journal's snapshot with how each controller in the registry was heard.
  JournalSnapshot discoverySnapshot() const;

  // --- Requests to controllers and the maker's web services ---
  const DeviceClient& client() const { return client_; }

 private:
  // Hands what left the registry to the journal.
  void noteLeavers(RegistryLeavers left);

  AgentOptions options_;
  mutable DiscoveryJournal journal_{options_.now};  // its own lock
  DeviceRegistry registry_{options_.registryCap, kDeviceExpiryMs};
  UdpDiscovery udp_{journal_, options_.interfaces, options_.receiveBuffer,
                    [this](const std::string& sender, const json& datagram, FoundBy how) {
                      upsertDevice(datagram, sender, how);
                    }};
  HttpSweep sweep_{journal_, options_.interfaces, [this](const StateProbeAnswer& a) {
                     acceptProbeAnswer(a.target.ip, a.status, a.body, a.target.how, a.failure,
                                       a.redirectTo);
                   }};
  DeviceClient client_;
  std::vector<std::jthread> tasks_;  // started and stopped by the owner's thread only
};

}  // namespace halvo
