#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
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

namespace halvo {

inline constexpr int64_t kDeviceExpiryMs = 45'000;
inline constexpr std::chrono::milliseconds kProbePeriod{3'000};
inline constexpr std::chrono::milliseconds kSweepPeriod{20'000};
inline constexpr std::chrono::milliseconds kSweepProbeTimeout{350};
inline constexpr size_t kSweepWorkers = 48;
inline constexpr size_t kSweepBodyLimit = 32 * 1024;
// Controllers the registry holds at most; beyond it the least recently heard go first, so a
// flood of announcements with made-up chips cannot take all memory.
inline constexpr size_t kRegistryCap = 4096;
// The listener's receive buffer: room for one answer from each of a few thousand controllers,
// which answer a query all at once. The system grants at most net.core.rmem_max of it.
inline constexpr int kDiscoveryReceiveBuffer = 4 << 20;

// Called with the sender and the object of every datagram the listener takes as JSON.
using AnnouncementWatch = std::function<void(const std::string& sender, const json& datagram)>;

// Where one state probe goes and how an answer from there counts.
struct SweepTarget {
  std::string ip;
  FoundBy how = FoundBy::Sweep;
  bool operator==(const SweepTarget&) const = default;
};

struct AgentOptions {
  WallClock now = systemClock();
  InterfaceLister interfaces = &systemInterfaces;
  // The overall limit of each request to a controller or the maker's services; tests shorten
  // it so an answer that never comes costs them seconds, not the real 50.
  std::chrono::milliseconds requestTimeout = kDeviceClientTimeout;
  size_t registryCap = kRegistryCap;
  int receiveBuffer = kDiscoveryReceiveBuffer;  // bytes asked for
};

// The one long-lived object behind the window: the device registry, its lock, the device
// client, and the discovery tasks that feed the registry.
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
  // 0.0.0.0:41000 bound without reuse options, so a second copy of the program cannot share
  // it. The error carries the system's reason.
  static Result<UniqueFd> bindDiscoverySocket();
  // Hands every announcement on the socket to the registry until stop is requested; ends
  // early, with the reason, when receiving fails for good.
  Status serveDiscovery(UniqueFd socket, std::stop_token stop);
  // bindDiscoverySocket, then serveDiscovery; a failed bind returns at once.
  Status listenDiscovery(std::stop_token stop);
  // True while serveDiscovery holds its socket.
  bool isListening() const { return listening_.load(); }
  void periodicProbe(std::stop_token stop);
  void sendProbe() const;
  std::vector<std::string> broadcasts() const;
  std::vector<std::string> probeTargets() const;
  // One discovery query to ip:41000; its answer arrives at the listener.
  static void sendQueryToAddress(const std::string& ip);
  // Until the returned id is passed to unwatchAnnouncements, watch sees what the listener hears.
  // It runs on the listener's task and must not call back into the Agent's watches.
  uint64_t watchAnnouncements(AnnouncementWatch watch);
  void unwatchAnnouncements(uint64_t id);

  // --- HTTP sweep ---
  std::vector<std::string> localIPv4Candidates() const;
  // The addresses the operator added, already checked and expanded; every sweep asks them
  // after the local candidates. Any thread.
  void setAddedAddresses(std::vector<std::string> addresses);
  std::vector<std::string> addedAddresses() const;
  // What a sweep probes: the local candidates, then the added addresses that are none of them.
  std::vector<SweepTarget> sweepTargets() const;
  // A unicast discovery query to each added address.
  void queryAddedAddresses() const;
  void probeDeviceByHTTP(const std::string& ip);
  // One sweep of every candidate; a stop request ends it within about 100 ms.
  void httpSweep(std::stop_token stop = {});
  void periodicHTTPSweep(std::stop_token stop);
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
  void tellWatches(const std::string& sender, const json& datagram);
  // The discovery port bound with the receive buffer asked for, both noted in the journal.
  Result<UniqueFd> openListener();

  AgentOptions options_;
  mutable DiscoveryJournal journal_{options_.now};  // its own lock
  DeviceRegistry registry_{options_.registryCap, kDeviceExpiryMs};
  // Hands what left the registry to the journal.
  void noteLeavers(RegistryLeavers left);
  DeviceClient client_;
  std::atomic<bool> listening_{false};
  mutable std::mutex addedMu_;  // guards added_, watches_ and nextWatch_
  std::vector<std::string> added_;
  std::map<uint64_t, AnnouncementWatch> watches_;
  uint64_t nextWatch_ = 0;
  std::vector<std::jthread> tasks_;  // started and stopped by the owner's thread only
};

}  // namespace halvo
