#include "session.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/app_config.h"
#include "common/text.h"
#include "discovery_steps.h"
#include "firmware_steps.h"

namespace halvoctl {
namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view arg) {
  for (auto n : names) {
    if (n == arg) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ParsedArgs::option(std::string_view name) const {
  if (auto it = options.find(name); it != options.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> ParsedArgs::all(std::string_view name) const {
  if (auto it = repeated.find(name); it != repeated.end()) return it->second;
  return {};
}

halvo::Result<ParsedArgs> parseArgs(const Args& args, const ArgSpec& spec) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size();) {
    if (spec.seconds) {
      if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
        if (!opt.error.empty()) return halvo::Error{opt.error};
        auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
        if (!value) return halvo::Error{value.error()};
        out.seconds = *value;
        continue;
      }
    }
    if (spec.root) {
      if (auto opt = takeOption(args, i, "--root"); opt.matched) {
        if (!opt.error.empty()) return halvo::Error{opt.error};
        if (halvo::isBlank(opt.value)) return halvo::Error{"--root needs a folder"};
        out.root = halvo::trim(opt.value);
        continue;
      }
    }
    bool matched = false;
    for (auto name : spec.options) {
      auto opt = takeOption(args, i, name);
      if (!opt.matched) continue;
      if (!opt.error.empty()) return halvo::Error{opt.error};
      if (out.options.contains(name)) return halvo::Error{std::string(name) + " given twice"};
      out.options.emplace(std::string(name), std::string(opt.value));
      matched = true;
      break;
    }
    for (auto name : spec.repeated) {
      if (matched) break;
      auto opt = takeOption(args, i, name);
      if (!opt.matched) continue;
      if (!opt.error.empty()) return halvo::Error{opt.error};
      out.repeated[std::string(name)].emplace_back(opt.value);
      matched = true;
    }
    if (matched) continue;
    if (listed(spec.flags, args[i])) {
      out.flags.emplace(args[i++]);
    } else if (args[i].starts_with("-")) {
      return halvo::Error{"unexpected argument '" + std::string(args[i]) + "'"};
    } else {
      out.words.emplace_back(args[i++]);
    }
  }
  return out;
}

std::string allOrTargetsError(const ParsedArgs& args, std::string_view command) {
  if (args.has("--all") && !args.words.empty()) return "--all takes no TARGET";
  if (!args.has("--all") && args.words.empty())
    return std::string(command) + " needs a TARGET or --all";
  return {};
}

std::string adminCodeFromEnvironment() {
  const char* code = std::getenv(kAdminCodeVariable);
  return code != nullptr ? code : "";
}

std::string backupRoot(const std::string& given) {
  std::string root = halvo::trim(given);
  if (root.empty()) root = halvo::trim(halvo::loadAppConfig().backupRoot);
  if (root.empty()) root = halvo::defaultBackupRoot();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  return ec ? root : absolute.lexically_normal().string();
}

halvo::UpdateContext firmwareContext(halvo::Agent& agent, const std::string& root) {
  return halvo::UpdateContext{agent, [] { return halvo::cloudManifestURL(); },
                              halvo::BackupContext{agent, [root] { return root; }}};
}

bool matchesTarget(const halvo::Device& d, const std::string& target) {
  return d.id == target || d.ip == target || halvo::equalFold(halvo::displayLabel(d), target);
}

TargetChoice chooseTargets(const std::vector<halvo::Device>& listed, bool all,
                           const std::vector<std::string>& targets, bool one) {
  TargetChoice out;
  std::vector<std::string> usable;
  for (const auto& t : targets) {
    std::size_t matches = 0;
    for (const auto& d : listed) matches += matchesTarget(d, t);
    if (matches == 0) {
      out.missing.push_back(t);
    } else if (one && matches > 1) {
      out.ambiguous.emplace_back(t, matches);
    } else {
      usable.push_back(t);
    }
  }
  for (const auto& d : listed) {
    bool wanted = all;
    for (const auto& t : usable) wanted = wanted || matchesTarget(d, t);
    if (wanted) out.chosen.push_back(d);
  }
  return out;
}

Session::Session(int seconds) {
  discoverFor(agent_, seconds, report_);
}

Session::~Session() {
  agent_.stopDiscovery();
}

void ResultLines::print(const halvo::ControllerResult& result) {
  const std::string label = result.label();
  switch (result.outcome) {
    case halvo::Outcome::Done:
    case halvo::Outcome::Started:
      std::cout << done_(result) << '\n';
      break;
    case halvo::Outcome::Skipped:
      std::cout << "skipped " << label << ": " << result.reason << '\n';
      break;
    case halvo::Outcome::Failed:
      std::cout << "failed " << label << ": " << result.error.text << '\n';
      failed_ = true;
      break;
  }
  std::cout.flush();
}

void ResultLines::print(const std::vector<halvo::ControllerResult>& results) {
  for (const auto& r : results) print(r);
}

void ResultLines::unresolved(const TargetChoice& choice) {
  for (const auto& t : choice.missing) failed(t, "not found");
  for (const auto& [t, n] : choice.ambiguous)
    failed(t, "matches " + std::to_string(n) + " controllers; name one by ID or IP");
}

void ResultLines::failed(const std::string& what, const std::string& error) {
  std::cout << "failed " << what << ": " << error << '\n' << std::flush;
  failed_ = true;
}

int ResultLines::exitStatus() {
  std::cout.flush();
  if (!std::cout) return kExitFailed;
  return failed_ ? kExitFailed : kExitOk;
}

void FleetLines::starting(std::size_t index, std::size_t total, const halvo::Device& device) {
  if (verb_.empty() || halvo::isVirtualDevice(device)) return;
  report_.progress(verb_ + " " + halvo::displayLabel(device),
                   static_cast<double>(index) / static_cast<double>(total));
}

halvo::UpdateObserver& FleetLines::steps(std::size_t, std::size_t, const halvo::Device& device) {
  steps_ = std::make_unique<StderrUpdateObserver>(report_, halvo::displayLabel(device));
  return *steps_;
}

int runOnOne(Session& session, const std::string& target, ResultLines& lines,
             const std::function<halvo::ControllerResult(const halvo::Device&)>& run) {
  const auto choice = session.choose(false, {target}, true);
  for (const auto& d : choice.chosen) lines.print(run(d));
  lines.unresolved(choice);
  return lines.exitStatus();
}

}  // namespace halvoctl
