#include <iostream>

#include "session.h"

namespace halvoctl {

int runVersions(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Versions);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() > 1) return usageError("versions takes one TARGET");
  if (parsed->words.empty()) return usageError("versions needs a TARGET");
  const std::string target = parsed->words[0];

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork("");
  const auto choice = session.choose(false, {target});
  ResultLines lines([](const halvo::ControllerResult& r) { return r.label(); });
  if (choice.chosen.empty()) {
    lines.unresolved(choice);
    return lines.exitStatus();
  }
  for (const auto& d : choice.chosen) {
    if (halvo::isVirtualDevice(d)) continue;
    session.report().status("asking the cloud for the versions of " + halvo::displayLabel(d));
    break;
  }
  const auto offer =
      halvo::versionsFor(firmwareContext(session.agent(), backupRoot("")), choice.chosen);
  // A read, as discovery is: after a stop it writes nothing.
  if (stopRequested()) return stoppedBeforeWork("");
  if (!offer) {
    // Only a controller that is not virtual is asked.
    for (const auto& d : choice.chosen) {
      if (halvo::isVirtualDevice(d)) continue;
      lines.failed(halvo::displayLabel(d), offer.error());
      break;
    }
    return lines.exitStatus();
  }
  if (!offer->asked) {
    lines.print(halvo::resultSkipped(choice.chosen.front(), halvo::SkipReason::MockController));
    return lines.exitStatus();
  }
  if (offer->choices.empty())
    session.report().status("the manifest offers no version list; only the default channel");
  for (const auto& c : offer->choices) writeResultLine(c.label);
  return lines.exitStatus();
}

}  // namespace halvoctl
