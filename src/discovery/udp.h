#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/json.h"
#include "common/result.h"
#include "discovery/interfaces.h"
#include "discovery/journal.h"
#include "discovery/state_answer.h"

namespace halvo {

inline constexpr std::chrono::milliseconds kProbePeriod{3'000};
// The listener's receive buffer: room for one answer from each of a few thousand controllers,
// which answer a query all at once. The system grants at most net.core.rmem_max of it.
inline constexpr int kDiscoveryReceiveBuffer = 4 << 20;

// Called with the sender and the object of every datagram the listener takes as JSON.
using AnnouncementWatch = std::function<void(const std::string& sender, const json& datagram)>;

// The UDP side of discovery: the listener on port 41000 and the queries of the prober.
class UdpDiscovery {
 public:
  // Where every datagram that is one JSON object goes, with how it came.
  using Intake = std::function<void(const std::string& sender, const json& datagram, FoundBy how)>;

  UdpDiscovery(DiscoveryJournal& journal, InterfaceLister interfaces, int receiveBuffer,
               Intake intake);

  // 0.0.0.0:41000 bound without reuse options, so a second copy of the program cannot share
  // it. The error carries the system's reason.
  static Result<UniqueFd> bindSocket();
  // bindSocket with the receive buffer asked for, both noted in the journal; listening from
  // here on.
  Result<UniqueFd> openListener();
  // Hands every datagram on the socket to the intake until stop is requested; ends early, with
  // the reason, when receiving fails for good.
  Status serve(UniqueFd socket, std::stop_token stop);
  bool isListening() const { return listening_.load(); }

  void periodicProbe(std::stop_token stop);
  void sendProbe() const;
  std::vector<std::string> broadcasts() const;
  std::vector<std::string> probeTargets() const;
  // One discovery query to ip:41000; its answer arrives at the listener.
  static void sendQueryTo(const std::string& ip);

  uint64_t watch(AnnouncementWatch watch);
  void unwatch(uint64_t id);

 private:
  void tellWatches(const std::string& sender, const json& datagram);

  DiscoveryJournal& journal_;
  const InterfaceLister interfaces_;
  const int receiveBuffer_;
  const Intake intake_;
  std::atomic<bool> listening_{false};
  mutable std::mutex watchMu_;  // guards watches_ and nextWatch_
  std::map<uint64_t, AnnouncementWatch> watches_;
  uint64_t nextWatch_ = 0;
};

}  // namespace halvo
