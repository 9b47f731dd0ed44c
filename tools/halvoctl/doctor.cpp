#include <iostream>

#include "discovery/discovery_report.h"
#include "discovery_steps.h"
#include "session.h"

namespace halvoctl {

int runDoctor(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Doctor);
  if (!parsed) return usageError(parsed.error());
  if (!parsed->words.empty()) return usageError("unexpected argument '" + parsed->words[0] + "'");

  StderrReporter report;
  halvo::Agent agent;
  agent.setAddedAddresses(addedAddresses(parsed->addresses, report));
  // Queries go on every 3 s as in the manager, so a late answer still shows.
  agent.startProber();
  discoverFor(agent, parsed->seconds, report);
  agent.stopDiscovery();
  if (stopRequested()) return stoppedBeforeWork("");
  const auto snapshot = agent.discoverySnapshot();

  std::cout << halvo::discoveryReport(snapshot) << std::flush;
  if (!std::cout) return kExitFailed;
  return snapshot.controllers.empty() ? kExitFailed : kExitOk;
}

}  // namespace halvoctl
