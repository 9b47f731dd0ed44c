#include "common/text.h"
#include "session.h"

namespace halvoctl {

int runUpdate(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Update);
  if (!parsed) return usageError(parsed.error());
  int atATime = 1;
  if (auto parallel = parsed->option("--parallel")) {
    auto n = parseWholeNumber("--parallel", *parallel, 1, static_cast<int>(halvo::kMostAtATime));
    if (!n) return usageError(n.error());
    atATime = *n;
  }
  halvo::OtaVersionSelection selection;
  if (auto version = parsed->option("--version")) {
    if (halvo::isBlank(*version)) return usageError("--version needs a version");
    selection = halvo::OtaVersionSelection::chosen(halvo::trim(*version), parsed->has("--special"));
  } else if (parsed->has("--special")) {
    return usageError("--special needs --version");
  }
  const bool all = parsed->has("--all");
  const auto& targets = parsed->words;
  if (auto bad = allOrTargetsError(*parsed, "update"); !bad.empty()) return usageError(bad);
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork(parsed->report);
  const auto choice = session.choose(all, targets);
  halvo::DeviceUpdateRequest request;
  request.selection = selection;
  // Targets named one by one get the single update's tolerance of a reset during the restart.
  request.order =
      all ? halvo::UpdateOrder::BackupThenResolve : halvo::UpdateOrder::ResolveThenBackup;
  request.backupAction =
      all ? halvo::backup_action::kOtaUpdateAll : halvo::backup_action::kOtaUpdate;
  const bool allowSpecial = halvo::fleetAllowsSpecial(parsed->has("--include-special"), selection);
  request.specialAllowed = allowSpecial;
  request.adminCode = admin;
  request.skipCurrent = parsed->has("--outdated-only");

  ResultLines lines(
      [](const halvo::ControllerResult& r) {
        return "updated " + r.label() + " " +
               (halvo::isBlank(r.versionAfter) ? "unknown" : r.versionAfter);
      },
      {parsed->report, "update"});
  FleetLines fleet(lines, session.report(), "");
  return runOnFleet(choice, lines, [&](std::stop_token stop) {
    return halvo::updateControllers(firmwareContext(session.agent(), root), request, choice.chosen,
                                    fleet, stop, static_cast<std::size_t>(atATime));
  });
}

}  // namespace halvoctl
