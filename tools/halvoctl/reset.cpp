#include "maintenance/operations.h"
#include "session.h"

namespace halvoctl {
namespace {

class ResetSteps : public halvo::MaintenanceObserver {
 public:
  ResetSteps(halvo::Reporter& report, std::string label)
      : report_(report), label_(std::move(label)) {}
  void backingUp() override { report_.status(label_ + ": backing up"); }
  void sending() override { report_.status(label_ + ": sending the reset"); }

 private:
  halvo::Reporter& report_;
  std::string label_;
};

}  // namespace

int runReset(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Reset);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() != 1) return usageError("reset needs one TARGET");
  const bool keep = parsed->has("--keep-network");
  if (keep == parsed->has("--factory"))
    return usageError("reset needs either --keep-network or --factory");
  const auto kind = keep ? halvo::ResetKind::KeepNetwork : halvo::ResetKind::Factory;
  const std::string word = halvo::resetSpec(kind).word;
  const auto typed = parsed->option("--confirm");
  if (!typed) return usageError("reset needs --confirm " + word);
  // The same check as the window's typed word; nothing is sent without it.
  if (!halvo::confirmWordAccepted(kind, *typed))
    return usageError(std::string(halvo::kConfirmationMismatch) + ": type " + word);
  const std::string target = parsed->words[0];
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (session.stopped()) return stoppedBeforeWork(parsed->report);
  const auto context = changeBackupContext(session.agent(), root);
  ResultLines lines([](const halvo::ControllerResult& r) { return "reset " + r.label(); },
                    {parsed->report, "reset"});
  return runOnOne(session, target, lines, [&](const halvo::Device& d) {
    ResetSteps steps(session.report(), halvo::displayLabel(d));
    return halvo::resetController(context, kind, admin, d, steps);
  });
}

}  // namespace halvoctl
