/*
 * Asks given addresses whether a controller answers there, without opening a session: it runs an
 * agent of its own, probes the expanded list and prints one line per result. The exit status is 0
 * as soon as one of them proves to be a controller.
 */
#include <iostream>

#include "discovery/added_addresses.h"
#include "discovery/address_probe.h"
#include "session.h"

namespace halvoctl {

int runProbe(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Probe);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.empty()) return usageError("probe needs an ADDRESS");
  const auto expanded = halvo::expandAddressEntries(parsed->words);
  StderrReporter report;
  // One refused entry ends the command before any address is probed, but all refusals are reported
  // first, so they can be corrected in one go.
  if (!expanded.refused.empty()) {
    for (const auto& refused : expanded.refused) report.status(refused.text);
    return kExitUsage;
  }

  halvo::Agent agent;
  // The queries' answers come to port 41000, so the listener must be bound before they go.
  if (auto listening = agent.startListener(); !listening)
    report.status(listening.error() + "; UDP answers cannot be heard");
  const auto results = halvo::probeAddresses(agent, expanded.addresses, commandStop());
  agent.stopDiscovery();
  // A stop discards the results gathered so far instead of printing a partial list.
  if (stopRequested()) return stoppedBeforeWork("");

  bool anyController = false;
  for (const auto& r : results) {
    writeResultLine(halvo::probeLine(r));
    anyController = anyController || r.verdict() == halvo::ProbeVerdict::Controller;
  }
  std::cout.flush();
  if (!std::cout) return kExitFailed;
  return anyController ? kExitOk : kExitFailed;
}

}  // namespace halvoctl
