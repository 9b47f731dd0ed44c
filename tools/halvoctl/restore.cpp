#include "maintenance/restore.h"
#include "session.h"

namespace halvoctl {
namespace {

class RestoreSteps : public halvo::MaintenanceObserver {
 public:
  RestoreSteps(halvo::Reporter& report, std::string label)
      : report_(report), label_(std::move(label)) {}
  void backingUp() override { report_.status(label_ + ": backing up"); }
  void sending() override { report_.status(label_ + ": restoring, then reading back"); }

 private:
  halvo::Reporter& report_;
  std::string label_;
};

}  // namespace

int printPreview(const halvo::PushPreview& preview) {
  for (const auto& line : halvo::previewLines(preview)) {
    if (!writeResultLine(line)) return kExitFailed;
  }
  return kExitOk;
}

int runRestore(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Restore);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() != 2) return usageError("restore needs TARGET BACKUP");
  const std::string target = parsed->words[0];
  const bool dryRun = parsed->has("--dry-run");
  const bool replacement = parsed->has("--replacement");

  ResultLines lines(
      [](const halvo::ControllerResult& r) { return "restored " + r.label() + " (verified)"; },
      {dryRun ? std::string() : parsed->report, "restore"});
  // An unusable backup ends the command before any controller is looked for.
  const auto backup = halvo::readBackupEntry(parsed->words[1]);
  if (!backup) {
    lines.failed(target, backup.error());
    return lines.exitStatus();
  }
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork(dryRun ? std::string() : parsed->report);
  const auto context = changeBackupContext(session.agent(), root);
  const auto plan = [&](const halvo::Device& d) {
    auto planned = halvo::planRestore(session.agent().client(), admin, d, *backup, replacement,
                                      session.agent().listDevices());
    if (planned && planned->replacement)
      session.report().status(halvo::displayLabel(d) + ": restoring a backup of " +
                              planned->source + " onto its replacement");
    if (planned && !planned->warning.empty()) session.report().status(planned->warning);
    return planned;
  };
  if (dryRun) {
    const auto choice = session.choose(false, {target}, true);
    lines.unresolved(choice);
    for (const auto& d : choice.chosen) {
      auto planned = plan(d);
      if (!planned) {
        lines.failed(halvo::displayLabel(d), planned.error());
      } else if (printPreview(planned->preview) != kExitOk) {
        return kExitFailed;
      }
    }
    return lines.exitStatus();
  }
  return runOnOne(session, target, lines, [&](const halvo::Device& d) {
    auto planned = plan(d);
    if (!planned) return halvo::resultFailed(d, halvo::Step::None, planned.failure());
    RestoreSteps steps(session.report(), halvo::displayLabel(d));
    return halvo::restoreBackup(context, admin, d, *planned, steps);
  });
}

}  // namespace halvoctl
