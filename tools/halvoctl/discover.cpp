#include <chrono>
#include <iostream>

#include "command.h"
#include "common/ticker.h"
#include "discovery/agent.h"

namespace halvoctl {

int runDiscover(const Args& args) {
  int seconds = 5;
  for (size_t i = 0; i < args.size();) {
    if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
      if (!opt.error.empty()) return usageError(opt.error);
      auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
      if (!value) return usageError(value.error());
      seconds = *value;
    } else {
      return usageError("unexpected argument '" + std::string(args[i]) + "'");
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  StderrReporter report;
  halvo::Agent agent;
  // The query's answers must find the socket bound, so the bind comes first.
  if (auto listening = agent.startListener(); !listening) {
    report.status(listening.error() + "; only the HTTP sweep can find controllers");
  }
  agent.sendProbe();
  agent.httpSweep();
  halvo::sleepUntil(deadline, {});
  agent.stopDiscovery();

  for (const auto& d : agent.listDevices())
    std::cout << halvo::dumpCompact(halvo::deviceToJson(d)) << '\n';
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailed;
}

}  // namespace halvoctl
