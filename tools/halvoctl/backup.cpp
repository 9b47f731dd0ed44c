#include "backup/operations.h"
#include "session.h"

namespace halvoctl {

int runBackup(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Backup);
  if (!parsed) return usageError(parsed.error());
  const bool all = parsed->has("--all");
  const auto& targets = parsed->words;
  if (auto bad = allOrTargetsError(*parsed, "backup"); !bad.empty()) return usageError(bad);
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork(parsed->report);
  const auto choice = session.choose(all, targets);
  ResultLines lines(
      [](const halvo::ControllerResult& r) { return "ok " + r.label() + " " + r.backupPath; },
      {parsed->report, "backup"});
  FleetLines fleet(lines, session.report(), "Backing up");
  const halvo::BackupContext context{session.agent(), root};
  return runOnFleet(choice, lines, [&](std::stop_token stop) {
    return halvo::backupControllers(
        context, all ? halvo::backup_action::kManualAll : halvo::backup_action::kManual, admin,
        choice.chosen, fleet, stop);
  });
}

}  // namespace halvoctl
