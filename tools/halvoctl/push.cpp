#include "common/text.h"
#include "maintenance/operations.h"
#include "maintenance/push_preview.h"
#include "session.h"

namespace halvoctl {
namespace {

class PushSteps : public halvo::MaintenanceObserver {
 public:
  PushSteps(halvo::Reporter& report, std::string label, std::string file)
      : report_(report), label_(std::move(label)), file_(std::move(file)) {}
  void backingUp() override { report_.status(label_ + ": backing up"); }
  void sending() override { report_.status(label_ + ": pushing " + file_); }

 private:
  halvo::Reporter& report_;
  std::string label_, file_;
};

// What the push would change, and nothing sent.
int previewOnOne(Session& session, const std::string& target, const halvo::ConfigPush& push,
                 const std::string& admin) {
  if (session.stopped()) return stoppedBeforeWork({});
  ResultLines lines([](const halvo::ControllerResult&) { return std::string(); });
  const auto choice = session.choose(false, {target}, true);
  lines.unresolved(choice);
  const auto file = halvo::parseOneValue(push.bytes);
  for (const auto& d : choice.chosen) {
    auto preview = halvo::previewPushTo(session.agent().client(), admin, d, *file);
    if (!preview) {
      lines.failed(halvo::displayLabel(d), preview.error());
    } else if (printPreview(*preview) != kExitOk) {
      return kExitFailed;
    }
  }
  return lines.exitStatus();
}

}  // namespace

int runPush(const Args& args) {
  auto parsed = parseArgs(args, halvo::CommandId::Push);
  if (!parsed) return usageError(parsed.error());
  if (parsed->words.size() != 2) return usageError("push needs TARGET FILE.json");
  const std::string target = parsed->words[0];

  ResultLines lines([](const halvo::ControllerResult& r) { return "pushed " + r.label(); },
                    {parsed->report, "push"});
  // A file that is not a JSON object ends the command before any controller is looked for.
  const auto push = halvo::readConfigPush(parsed->words[1]);
  if (!push) {
    lines.failed(target, push.error());
    return lines.exitStatus();
  }
  const std::string root = backupRoot(parsed->root);
  const std::string admin = adminCodeFromEnvironment();

  Session session(*parsed);
  if (parsed->has("--dry-run")) return previewOnOne(session, target, *push, admin);
  if (session.stopped()) return stoppedBeforeWork(parsed->report);
  const auto context = changeBackupContext(session.agent(), root);
  return runOnOne(session, target, lines, [&](const halvo::Device& d) {
    PushSteps steps(session.report(), halvo::displayLabel(d), push->fileName);
    return halvo::pushConfig(context, admin, d, *push, steps);
  });
}

}  // namespace halvoctl
