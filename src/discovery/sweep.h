#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "discovery/interfaces.h"
#include "discovery/journal.h"
#include "discovery/state_probe.h"

namespace halvo {

inline constexpr std::chrono::milliseconds kSweepPeriod{20'000};
inline constexpr std::chrono::milliseconds kSweepProbeTimeout{350};
inline constexpr size_t kSweepWorkers = 48;
inline constexpr size_t kSweepBodyLimit = 32 * 1024;

// The HTTP sweep: a state probe to every address of the local /24 blocks and to the addresses
// the operator added, each answer handed on as it comes.
class HttpSweep {
 public:
  using Answered = std::function<void(const StateProbeAnswer&)>;

  HttpSweep(DiscoveryJournal& journal, InterfaceLister interfaces, Answered answered);

  std::vector<std::string> localIPv4Candidates() const;
  // The addresses the operator added, already checked and expanded; every sweep asks them
  // after the local candidates. Any thread.
  void setAddedAddresses(std::vector<std::string> addresses);
  std::vector<std::string> addedAddresses() const;
  // What a sweep probes: the local candidates, then the added addresses that are none of them.
  std::vector<SweepTarget> targets() const;
  // A unicast discovery query to each added address.
  void queryAddedAddresses() const;
  // One state probe to ip, as the sweep makes it.
  void probeOne(const std::string& ip) const;
  // One sweep of every target; a stop request ends it within about 100 ms.
  void sweep(std::stop_token stop = {});
  void periodicSweep(std::stop_token stop);

 private:
  DiscoveryJournal& journal_;
  const InterfaceLister interfaces_;
  const Answered answered_;
  mutable std::mutex addedMu_;  // guards added_
  std::vector<std::string> added_;
};

}  // namespace halvo
