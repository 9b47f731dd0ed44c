#include <iostream>

#include "command.h"
#include "discovery_steps.h"
#include "firmware_steps.h"
#include "targets.h"

namespace halvoctl {

int runVersions(const Args& args) {
  std::string target;
  int seconds = 5;
  for (size_t i = 0; i < args.size();) {
    if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
      if (!opt.error.empty()) return usageError(opt.error);
      auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
      if (!value) return usageError(value.error());
      seconds = *value;
    } else if (args[i].starts_with("-")) {
      return usageError("unexpected argument '" + std::string(args[i]) + "'");
    } else if (!target.empty()) {
      return usageError("versions takes one TARGET");
    } else {
      target = std::string(args[i++]);
    }
  }
  if (target.empty()) return usageError("versions needs a TARGET");

  StderrReporter report;
  halvo::Agent agent;
  discoverFor(agent, seconds, report);
  const auto choice = chooseTargets(agent.listDevices(), false, {target});
  agent.stopDiscovery();
  if (choice.chosen.empty()) {
    std::cout << "failed " << target << ": not found\n";
    return kExitFailed;
  }
  // As the window's version prompt: the first controller that is not virtual.
  const halvo::Device* asked = nullptr;
  for (const auto& d : choice.chosen) {
    if (!halvo::isVirtualDevice(d)) {
      asked = &d;
      break;
    }
  }
  if (asked == nullptr) {
    std::cout << "skipped " << halvo::displayLabel(choice.chosen.front())
              << ": virtual controller\n";
    return kExitOk;
  }
  const auto context = firmwareContext(agent);
  const auto manifest = halvo::fetchCloudManifestForDevice(context.cloud(), "", *asked);
  if (!manifest) {
    std::cout << "failed " << halvo::displayLabel(*asked) << ": " << manifest.error() << '\n';
    return kExitFailed;
  }
  const auto choices = halvo::parseAvailableVersionChoices(*manifest);
  if (choices.empty())
    report.status("the manifest offers no version list; only the default channel");
  for (const auto& c : choices) std::cout << c.label << '\n';
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailed;
}

}  // namespace halvoctl
