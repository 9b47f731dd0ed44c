#include <iostream>

#include "command.h"
#include "discovery/agent.h"
#include "discovery_steps.h"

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

  StderrReporter report;
  halvo::Agent agent;
  discoverFor(agent, seconds, report);
  agent.stopDiscovery();

  for (const auto& d : agent.listDevices())
    std::cout << halvo::dumpCompact(halvo::deviceToJson(d)) << '\n';
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailed;
}

}  // namespace halvoctl
