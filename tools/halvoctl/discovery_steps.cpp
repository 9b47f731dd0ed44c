#include "discovery_steps.h"

#include <chrono>

#include "command.h"
#include "common/ticker.h"

namespace halvoctl {

void discoverFor(halvo::Agent& agent, int seconds, halvo::Reporter& report) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The query's answers must find the socket bound, so the bind comes first.
  if (auto listening = agent.startListener(); !listening) {
    report.status(listening.error() + "; only the HTTP sweep can find controllers");
  }
  agent.sendProbe();
  agent.httpSweep(commandStop());
  halvo::sleepUntil(deadline, commandStop());
}

}  // namespace halvoctl
