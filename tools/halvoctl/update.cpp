#include <iostream>

#include "command.h"
#include "common/text.h"
#include "discovery_steps.h"
#include "firmware_steps.h"
#include "targets.h"

namespace halvoctl {
namespace {

struct UpdateArgs {
  bool all = false;
  std::vector<std::string> targets;
  halvo::OtaVersionSelection selection;
  bool includeSpecial = false;
  int seconds = 5;
};

// The usage error's text, or empty when the arguments are good.
std::string parseUpdateArgs(const Args& args, UpdateArgs& out) {
  bool special = false;
  for (size_t i = 0; i < args.size();) {
    if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
      if (!opt.error.empty()) return opt.error;
      auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
      if (!value) return value.error();
      out.seconds = *value;
    } else if (auto version = takeOption(args, i, "--version"); version.matched) {
      if (!version.error.empty()) return version.error;
      if (halvo::isBlank(version.value)) return "--version needs a version";
      out.selection.latest = false;
      out.selection.version = halvo::trim(version.value);
    } else if (args[i] == "--special") {
      special = true;
      ++i;
    } else if (args[i] == "--include-special") {
      out.includeSpecial = true;
      ++i;
    } else if (args[i] == "--all") {
      out.all = true;
      ++i;
    } else if (args[i].starts_with("-")) {
      return "unexpected argument '" + std::string(args[i]) + "'";
    } else {
      out.targets.emplace_back(args[i++]);
    }
  }
  if (special && out.selection.latest) return "--special needs --version";
  out.selection.special = special;
  if (out.all && !out.targets.empty()) return "--all takes no TARGET";
  if (!out.all && out.targets.empty()) return "update needs a TARGET or --all";
  return {};
}

std::string orUnknown(const std::string& version) {
  return halvo::isBlank(version) ? "unknown" : version;
}

}  // namespace

int runUpdate(const Args& args) {
  UpdateArgs opts;
  if (auto bad = parseUpdateArgs(args, opts); !bad.empty()) return usageError(bad);
  const std::string admin = adminCodeFromEnvironment();

  StderrReporter report;
  halvo::Agent agent;
  discoverFor(agent, opts.seconds, report);
  const auto choice = chooseTargets(agent.listDevices(), opts.all, opts.targets);
  const auto context = firmwareContext(agent);

  halvo::DeviceUpdateRequest request;
  request.selection = opts.selection;
  // Targets named one by one get the single update's tolerance of a reset during the restart.
  request.style = opts.all ? halvo::UpdateStyle::Fleet : halvo::UpdateStyle::One;
  request.backupAction =
      opts.all ? halvo::backup_action::kOtaUpdateAll : halvo::backup_action::kOtaUpdate;
  const bool allowSpecial = halvo::fleetAllowsSpecial(opts.includeSpecial, opts.selection);
  request.specialAllowed = [allowSpecial] { return allowSpecial; };
  request.adminCode = [admin] { return admin; };

  bool failed = !choice.missing.empty();
  for (const auto& d : choice.chosen) {
    const auto label = halvo::displayLabel(d);
    if (halvo::isVirtualDevice(d)) {
      std::cout << "skipped " << label << ": virtual controller\n" << std::flush;
      continue;
    }
    StderrUpdateObserver observer(report, label);
    const auto outcome = halvo::updateDevice(context, request, d, observer);
    switch (outcome.result) {
      case halvo::UpdateResult::Updated:
        std::cout << "updated " << label << ' ' << orUnknown(outcome.version) << '\n';
        break;
      case halvo::UpdateResult::SkippedSpecial:
        std::cout << "skipped " << label << ": special build " << halvo::trim(d.fw) << '\n';
        break;
      default:
        std::cout << "failed " << label << ": " << outcome.error << '\n';
        failed = true;
    }
    std::cout.flush();
  }
  for (const auto& t : choice.missing) std::cout << "failed " << t << ": not found\n";
  agent.stopDiscovery();
  std::cout.flush();
  if (!std::cout) return kExitFailed;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace halvoctl
