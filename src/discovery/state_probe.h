#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "discovery/state_answer.h"

namespace halvo {

// Where one state probe goes and how an answer from there counts.
struct SweepTarget {
  std::string ip;
  FoundBy how = FoundBy::Sweep;
  bool operator==(const SweepTarget&) const = default;
};

// What one state probe (GET /api/state?minimal=1, 350 ms, 32 KiB) brought back.
struct StateProbeAnswer {
  SweepTarget target;
  long status = 0;         // the response's status; 0 when none arrived
  std::string body;        // at most 32 KiB
  std::string failure;     // why no response arrived (a transport error's cause); empty otherwise
  std::string redirectTo;  // a 3xx answer's target, never followed
};

// Probes every target with the sweep's window: at most 48 transfers at once, each with its
// own 350 ms limit from the moment it starts. answered runs on the calling thread as each
// probe ends. A stop request ends it within about 100 ms; the probes under way are dropped.
void probeStates(const std::vector<SweepTarget>& targets,
                 const std::function<void(const StateProbeAnswer&)>& answered,
                 std::stop_token stop = {});

}  // namespace halvo
