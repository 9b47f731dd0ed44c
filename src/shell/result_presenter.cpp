#include "shell/result_presenter.h"

#include "shell/admin_retry.h"
#include "shell/command_host.h"
#include "shell/flow_dialogs.h"

namespace halvo {
namespace {

void present(CommandHost& host, const ControllerCommand& command, const ControllerResult& result,
             bool retried) {
  const Ending ending = endingOf(result, command.safetyBackup);
  const EndingTexts texts = command.texts(ending, result);
  if (ending == Ending::Refused && !retried) {
    promptDeviceAdminRetry(
        host, texts.retryLabel,
        [&host, command, resume = resumeAfter(result)](const std::string& code) {
          present(host, command, command.run(code, resume), true);
        },
        result.device);
    // The admin-code dialog is this ending's dialog.
    if (command.operation) host.finishOperationProgress(texts.finish, false, false);
    return;
  }
  const bool failed = result.outcome == Outcome::Failed;
  if (failed) host.showError(result.error);
  // One try per opening of the admin-code dialog.
  const bool refusedAgain = ending == Ending::Refused;
  const EndingTexts shown = refusedAgain ? command.texts(Ending::Failed, result) : texts;
  const std::string status =
      refusedAgain ? texts.retryLabel + " failed: " + result.error.text : shown.status;
  if (!status.empty()) host.setStatus(status);
  if (command.operation) host.finishOperationProgress(shown.finish, result.succeeded());
  if (!shown.infoTitle.empty()) showInformation(host, shown.infoTitle, shown.infoText);
}

}  // namespace

Ending endingOf(const ControllerResult& result, bool safetyBackup) {
  switch (result.outcome) {
    case Outcome::Done:
    case Outcome::Started:
      return Ending::Succeeded;
    case Outcome::Skipped:
      return Ending::Skipped;
    case Outcome::Failed:
      break;
  }
  if (safetyBackup && result.step == Step::Backup) return Ending::BackupFailed;
  if (refusedByController(result)) return Ending::Refused;
  if (result.step == Step::Resolve) return Ending::VersionUnavailable;
  if (result.step == Step::Verify) return Ending::VerifyFailed;
  return Ending::Failed;
}

void presentResult(CommandHost& host, const ControllerCommand& command,
                   const ControllerResult& result) {
  present(host, command, result, false);
}

void runAndPresent(CommandHost& host, const ControllerCommand& command, const std::string& admin) {
  presentResult(host, command, command.run(admin, {}));
}

}  // namespace halvo
