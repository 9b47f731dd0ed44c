#include <iostream>

#include "command.h"
#include "common/files.h"
#include "common/text.h"
#include "discovery_steps.h"
#include "firmware_steps.h"
#include "targets.h"

namespace halvoctl {
namespace {

struct InstallArgs {
  std::string target;
  std::vector<std::string> files;
  int seconds = 5;
};

std::string parseInstallArgs(const Args& args, InstallArgs& out) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size();) {
    if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
      if (!opt.error.empty()) return opt.error;
      auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
      if (!value) return value.error();
      out.seconds = *value;
    } else if (args[i].starts_with("-")) {
      return "unexpected argument '" + std::string(args[i]) + "'";
    } else {
      words.emplace_back(args[i++]);
    }
  }
  if (words.size() < 2 || words.size() > 3)
    return "install needs TARGET FILE.zip or TARGET APP.bin FS.bin";
  out.target = words[0];
  out.files.assign(words.begin() + 1, words.end());
  const bool bundle = halvo::toLower(halvo::trim(out.files[0])).ends_with(".zip");
  if (bundle && out.files.size() != 1) return "a bundle (.zip) comes alone, without FS.bin";
  if (!bundle && out.files.size() != 2) return "install needs FILE.zip or APP.bin FS.bin";
  return {};
}

// The firmware as the window's install reads it: a bundle, or two whole binaries.
halvo::Result<halvo::FirmwareBundle> readFirmware(const std::vector<std::string>& files) {
  if (files.size() == 1) return halvo::loadFirmwareBundleZip(files[0]);
  auto app = halvo::readFile(files[0]);
  if (!app) return app.failure();
  auto fs = halvo::readFile(files[1]);
  if (!fs) return fs.failure();
  return halvo::firmwareFromBinaries(files[0], std::move(*app), files[1], std::move(*fs));
}

std::string orUnknown(const std::string& version) {
  return halvo::isBlank(version) ? "unknown" : version;
}

}  // namespace

int runInstall(const Args& args) {
  InstallArgs opts;
  if (auto bad = parseInstallArgs(args, opts); !bad.empty()) return usageError(bad);
  // Bad files end the command before any controller is looked for.
  const auto firmware = readFirmware(opts.files);
  if (!firmware) {
    std::cout << "failed " << opts.target << ": " << firmware.error() << '\n' << std::flush;
    return kExitFailed;
  }
  const std::string admin = adminCodeFromEnvironment();

  StderrReporter report;
  halvo::Agent agent;
  discoverFor(agent, opts.seconds, report);
  const auto choice = chooseTargets(agent.listDevices(), false, {opts.target});
  const auto context = firmwareContext(agent);

  bool failed = !choice.missing.empty();
  for (const auto& d : choice.chosen) {
    const auto label = halvo::displayLabel(d);
    if (halvo::isVirtualDevice(d)) {
      std::cout << "skipped " << label << ": virtual controller\n" << std::flush;
      continue;
    }
    StderrUpdateObserver observer(report, label);
    const auto outcome = halvo::installLocalFirmware(context, admin, d, *firmware, observer);
    if (outcome) {
      std::cout << "installed " << label << ' ' << orUnknown(*outcome) << '\n';
    } else {
      std::cout << "failed " << label << ": " << outcome.error() << '\n';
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
