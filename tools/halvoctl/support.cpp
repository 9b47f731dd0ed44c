#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "command.h"
#include "common/app_config.h"
#include "common/files.h"
#include "common/text.h"
#include "discovery/agent.h"
#include "discovery_steps.h"
#include "support/diagnostics.h"
#include "support/support_delivery.h"
#include "support/support_validation.h"

namespace halvoctl {
namespace {

constexpr const char* kAdminCodeVariable = "HALVO_ADMIN_CODE";

struct SupportArgs {
  std::string name, email, message;
  bool hasName = false, hasEmail = false, hasMessage = false;
  std::string messageFile;
  std::vector<std::string> targets;
  int seconds = 5;
};

// The usage error's text, or empty when the arguments are good.
std::string parseSupportArgs(const Args& args, SupportArgs& out) {
  for (size_t i = 0; i < args.size();) {
    const size_t at = i;
    if (auto opt = takeOption(args, i, "--seconds"); opt.matched) {
      if (!opt.error.empty()) return opt.error;
      auto value = parseWholeNumber("--seconds", opt.value, 1, 3600);
      if (!value) return value.error();
      out.seconds = *value;
      continue;
    }
    struct Text {
      const char* option;
      std::string* value;
      bool* seen;
    };
    bool matched = false;
    bool fileSeen = !out.messageFile.empty();
    for (const Text& t :
         {Text{"--name", &out.name, &out.hasName}, Text{"--email", &out.email, &out.hasEmail},
          Text{"--message", &out.message, &out.hasMessage},
          Text{"--message-file", &out.messageFile, &fileSeen}}) {
      auto opt = takeOption(args, i, t.option);
      if (!opt.matched) continue;
      if (!opt.error.empty()) return opt.error;
      if (*t.seen) return std::string(t.option) + " given twice";
      *t.value = std::string(opt.value);
      *t.seen = true;
      matched = true;
      break;
    }
    if (matched) continue;
    if (auto opt = takeOption(args, i, "--attach"); opt.matched) {
      if (!opt.error.empty()) return opt.error;
      if (halvo::isBlank(opt.value)) return "--attach needs a TARGET";
      out.targets.emplace_back(opt.value);
      continue;
    }
    i = at;
    return "unexpected argument '" + std::string(args[i]) + "'";
  }
  if (!out.hasName) return "support needs --name";
  if (!out.hasEmail) return "support needs --email";
  if (out.hasMessage && !out.messageFile.empty())
    return "--message and --message-file exclude each other";
  if (!out.hasMessage && out.messageFile.empty())
    return "support needs --message or --message-file";
  return {};
}

// The settings file's backup root, else the default; halvoctl never saves it.
std::string backupRoot() {
  std::string root = halvo::trim(halvo::loadAppConfig().backupRoot);
  if (root.empty()) root = halvo::defaultBackupRoot();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  return ec ? root : absolute.lexically_normal().string();
}

bool matches(const halvo::Device& d, const std::string& target) {
  return d.id == target || d.ip == target || halvo::equalFold(halvo::displayLabel(d), target);
}

}  // namespace

int runSupport(const Args& args) {
  SupportArgs opts;
  if (auto bad = parseSupportArgs(args, opts); !bad.empty()) return usageError(bad);
  StderrReporter report;
  if (!opts.messageFile.empty()) {
    auto text = halvo::readFile(opts.messageFile);
    if (!text) return usageError(text.error());
    opts.message = std::move(text).value();
  }
  if (const auto problems = halvo::supportMessageProblems(opts.name, opts.email, opts.message);
      !problems.empty()) {
    for (const auto& problem : problems) report.status(problem);
    return kExitUsage;
  }

  std::vector<halvo::SupportDeviceAttachment> attachments;
  std::vector<std::string> labels;
  int discovered = 0;
  std::string folder;
  if (!opts.targets.empty()) {
    const char* code = std::getenv(kAdminCodeVariable);
    halvo::Agent agent;
    discoverFor(agent, opts.seconds, report);
    const auto listed = agent.listDevices();
    discovered = static_cast<int>(listed.size());
    std::vector<halvo::Device> chosen;
    for (const auto& d : listed) {
      for (const auto& t : opts.targets) {
        if (matches(d, t)) {
          chosen.push_back(d);
          break;
        }
      }
    }
    for (const auto& t : opts.targets) {
      bool found = false;
      for (const auto& d : listed) found = found || matches(d, t);
      if (!found) report.status("attach " + t + ": not found");
    }
    for (const auto& d : chosen) labels.push_back(halvo::displayLabel(d));
    if (!chosen.empty()) {
      const std::string root = backupRoot();
      const halvo::BackupContext context{agent, [&root] { return root; }};
      auto collected = halvo::collectSupportAttachments(
          context, chosen, code != nullptr ? code : "",
          [&report](int done, int total, const std::string& text) {
            report.progress(text, total > 0 ? static_cast<double>(done) / total : 1.0);
          });
      attachments = std::move(collected.attachments);
      folder = std::move(collected.folder);
    }
    agent.stopDiscovery();
  }

  const auto meta = halvo::supportMetadata(discovered, static_cast<int>(labels.size()), folder);
  auto channel = halvo::saveSupportMessage(halvo::trim(opts.name), halvo::trim(opts.email),
                                           halvo::trim(opts.message), attachments, meta);
  if (!channel) {
    report.error(halvo::Error{channel.error()});
    return kExitFailed;
  }
  std::cout << "sent (" << *channel << ")\n";
  for (size_t i = 0; i < attachments.size(); ++i) {
    if (!halvo::isBlank(attachments[i].Error))
      std::cout << "attachment " << labels[i] << ": " << attachments[i].Error << '\n';
  }
  std::cout.flush();
  // The message is out even when stdout fails; the exit status says so.
  return kExitOk;
}

}  // namespace halvoctl
