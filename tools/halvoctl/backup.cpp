#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "command.h"
#include "common/app_config.h"
#include "common/text.h"
#include "discovery/agent.h"
#include "discovery_steps.h"
#include "backup/backup.h"

namespace halvoctl {
namespace {

constexpr const char* kAdminCodeVariable = "HALVO_ADMIN_CODE";

struct BackupArgs {
  bool all = false;
  std::vector<std::string> targets;
  std::string root;  // empty: from the settings file or the default
  int seconds = 5;
};

// The usage error's text, or empty when the arguments are good.
std::string parseBackupArgs(const Args& args, BackupArgs& out) {
  for (size_t i = 0; i < args.size();) {
    if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
      if (!opt.error.empty()) return opt.error;
      auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
      if (!value) return value.error();
      out.seconds = *value;
    } else if (auto root = takeOption(args, i, "--root"); root.matched) {
      if (!root.error.empty()) return root.error;
      if (halvo::isBlank(root.value)) return "--root needs a folder";
      out.root = halvo::trim(root.value);
    } else if (args[i] == "--all") {
      out.all = true;
      ++i;
    } else if (args[i].starts_with("-")) {
      return "unexpected argument '" + std::string(args[i]) + "'";
    } else {
      out.targets.emplace_back(args[i++]);
    }
  }
  if (out.all && !out.targets.empty()) return "--all takes no TARGET";
  if (!out.all && out.targets.empty()) return "backup needs a TARGET or --all";
  return {};
}

// --root, else the settings file's backup root, else the default; halvoctl never saves it.
std::string backupRoot(const std::string& given) {
  std::string root = given;
  if (root.empty()) root = halvo::trim(halvo::loadAppConfig().backupRoot);
  if (root.empty()) root = halvo::defaultBackupRoot();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  return ec ? root : absolute.lexically_normal().string();
}

bool matches(const halvo::Device& d, const std::string& target) {
  return d.id == target || d.ip == target || halvo::equalFold(halvo::displayLabel(d), target);
}

}  // namespace

int runBackup(const Args& args) {
  BackupArgs opts;
  if (auto bad = parseBackupArgs(args, opts); !bad.empty()) return usageError(bad);
  const std::string root = backupRoot(opts.root);
  const char* code = std::getenv(kAdminCodeVariable);
  const std::string admin = code != nullptr ? code : "";

  StderrReporter report;
  halvo::Agent agent;
  discoverFor(agent, opts.seconds, report);

  std::vector<halvo::Device> chosen;
  std::vector<std::string> missing;
  const auto listed = agent.listDevices();
  for (const auto& d : listed) {
    bool wanted = opts.all;
    for (const auto& t : opts.targets) wanted = wanted || matches(d, t);
    if (wanted) chosen.push_back(d);
  }
  for (const auto& t : opts.targets) {
    bool found = false;
    for (const auto& d : listed) found = found || matches(d, t);
    if (!found) missing.push_back(t);
  }

  const halvo::BackupContext context{agent, [&root] { return root; }};
  const char* action = opts.all ? halvo::backup_action::kManualAll : halvo::backup_action::kManual;
  bool failed = !missing.empty();
  for (size_t i = 0; i < chosen.size(); ++i) {
    const auto& d = chosen[i];
    const auto label = halvo::displayLabel(d);
    if (halvo::isVirtualDevice(d)) {
      std::cout << "skipped " << label << ": virtual controller\n" << std::flush;
      continue;
    }
    report.progress("Backing up " + label, static_cast<double>(i) / chosen.size());
    auto saved = halvo::backupDeviceConfig(context, action, admin, d);
    if (saved) {
      std::cout << "ok " << label << ' ' << *saved << '\n' << std::flush;
    } else {
      std::cout << "failed " << label << ": " << saved.error() << '\n' << std::flush;
      failed = true;
    }
  }
  for (const auto& t : missing) std::cout << "failed " << t << ": not found\n";
  agent.stopDiscovery();
  std::cout.flush();
  if (!std::cout) return kExitFailed;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace halvoctl
