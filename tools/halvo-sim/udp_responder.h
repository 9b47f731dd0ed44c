#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/result.h"
#include "controller_server.h"
#include "fleet.h"
#include "pause.h"
#include "request_record.h"

namespace halvo::sim {

inline constexpr uint16_t kDiscoveryPort = 41000;

// The controllers' UDP side: answers every discovery query with one announcement per
// controller, sent to port 41000 of the asker from the controller's own address, and
// optionally announces them every few seconds on its own.
class UdpResponder {
 public:
  UdpResponder(std::vector<const ControllerServer*> controllers, UdpSetup setup,
               RequestRecord& record);
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  // Binds 0.0.0.0:41000. The error says why the port cannot be had.
  Status start();

 private:
  void receiveLoop();
  void announceLoop();
  // Sends every current announcement to port 41000 of the address; the names of the senders.
  std::vector<std::string> announceTo(uint32_t addr);
  bool allowAnswer();

  std::vector<const ControllerServer*> controllers_;
  std::vector<UniqueFd> senders_;  // one per controller, bound to its address
  UdpSetup setup_;
  RequestRecord& record_;
  UniqueFd sock_;
  std::atomic<bool> stop_{false};
  Pauses pauses_;
  std::thread receiver_;
  std::thread announcer_;
  // Answers are limited to a burst of queries, so a flood of queries cannot turn the
  // simulator into an amplifier.
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_;
};

}  // namespace halvo::sim
