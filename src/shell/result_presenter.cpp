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
  if (failed) host.showFailure(failureSentence(command, result), result.error);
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

std::string causeText(const Error& error) {
  if (error.status > 0) return "HTTP " + std::to_string(error.status);
  switch (error.kind) {
    case ErrorKind::ControllerRefused:
      return "admin code refused";
    case ErrorKind::Unreachable:
      return "controller not reachable";
    case ErrorKind::ResetDuringRestart:
      return "connection reset";
    case ErrorKind::CloudRefused:
      return "refused by the firmware service";
    case ErrorKind::NoUpdateSystem:
      return "no update system on the controller";
    default:
      return {};
  }
}

std::string failureSentence(const ControllerCommand& command, const ControllerResult& result) {
  const std::string cause = causeText(result.error);
  const std::string because = cause.empty() ? std::string() : " (" + cause + ")";
  const std::string who = result.label() + ": ";
  switch (endingOf(result, command.safetyBackup)) {
    case Ending::BackupFailed:
      return who + "the safety backup failed" + because + ". Nothing was sent.";
    case Ending::VersionUnavailable:
      return who + "the chosen firmware version could not be found" + because +
             ". Nothing was sent.";
    case Ending::VerifyFailed:
      return who + command.notVerified + because + ". " + command.afterNotVerified;
    default:
      return who + command.work + " failed" + because + ". " + command.unchanged;
  }
}

std::string canceledText(const std::string& what, const std::string& why) {
  std::string text = what + " canceled" + (why.empty() ? std::string() : ": " + why) + ".";
  // The command's words may begin a sentence here and not where else they are used.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text + " Nothing was sent.";
}

std::string supportSentText(const SupportSent& sent) {
  std::string text = sent.channel == SupportChannel::Remote
                         ? std::string("Sent.")
                         : "Support message sent (" + channelText(sent.channel) + ").";
  std::string unread;
  for (const auto& a : sent.attachments) {
    if (a.outcome != Outcome::Failed) continue;
    const std::string cause = causeText(a.error);
    unread += (unread.empty() ? " " : "; ") + a.label() + "'s diagnostics could not be read" +
              (cause.empty() ? std::string() : " (" + cause + ")");
  }
  return text + unread;
}

void presentResult(CommandHost& host, const ControllerCommand& command,
                   const ControllerResult& result) {
  present(host, command, result, false);
}

void runAndPresent(CommandHost& host, const ControllerCommand& command, const std::string& admin) {
  presentResult(host, command, command.run(admin, {}));
}

}  // namespace halvo
