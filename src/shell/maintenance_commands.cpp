// The backup, configuration push and reset commands.
#include "shell/maintenance_commands.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <optional>
#include <stop_token>

#include "backup/job_report.h"
#include "backup/operations.h"
#include "common/files.h"
#include "common/text.h"
#include "maintenance/config_push.h"
#include "maintenance/operations.h"
#include "shell/admin_retry.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/confirmations.h"
#include "shell/flow_dialogs.h"
#include "shell/job_window.h"
#include "shell/push_preview_dialog.h"
#include "shell/result_presenter.h"

namespace halvo {
namespace {

// The window's texts of the two guarded resets. Texts holding "%s" take the display label.
struct ResetTexts {
  ResetKind kind;
  std::string virtualStatus;
  bool adminAtStart = false;  // else read when the typed word is accepted
  std::string confirmTitle;
  std::string confirmText;
  std::string wordAction;  // what the typed word confirms; "%s" takes the display label
  std::string confirmButton;
  int dialogWidth = 0;
  int dialogHeight = 180;
  std::string progressTitle;
  std::string backupFailedStatus;
  std::string sendingStatus;
  std::string sendingProgress;
  std::string retryLabel;
  std::string commandWords;  // the command in a sentence: "keep-network reset"
  std::string failurePrefix;
  std::string successStatus;
  std::string infoTitle;
  std::string infoText;
};

const ResetTexts& keepNetworkTexts() {
  static const ResetTexts r{
      .kind = ResetKind::KeepNetwork,
      .virtualStatus = "Mock keep-network reset success for virtual device %s.",
      .adminAtStart = true,
      .confirmTitle = "Confirm Keep-Network Reset",
      .confirmText = "Reset %s while preserving network settings?",
      .wordAction = "reset %s while keeping its network settings",
      .confirmButton = "Run Keep-Network Reset",
      .dialogWidth = 420,
      .progressTitle = "Keep-Network Reset",
      .backupFailedStatus = "Backup failed, keep-network reset canceled for %s.",
      .sendingStatus = "Resetting %s (keep network)...",
      .sendingProgress = "Sending keep-network reset command...",
      .retryLabel = "keep-network reset",
      .commandWords = "keep-network reset",
      .failurePrefix = "Keep-network reset failed: ",
      .successStatus = "Keep-network reset sent for %s.",
      .infoTitle = "Keep-Network Reset Sent",
      .infoText = "Reset command sent for %s.",
  };
  return r;
}

const ResetTexts& factoryResetTexts() {
  static const ResetTexts r{
      .kind = ResetKind::Factory,
      .virtualStatus = "Mock neuralyze success for virtual device %s.",
      .adminAtStart = false,
      .confirmTitle = "Confirm Neuralyze",
      .confirmText = "Full factory reset %s? A config backup is required first.",
      .wordAction = "factory reset %s",
      .confirmButton = "Run Neuralyze",
      .dialogWidth = 360,
      .progressTitle = "Neuralyze In Progress",
      .backupFailedStatus = "Backup failed, neuralyze canceled for %s.",
      .sendingStatus = "Neuralyzing %s...",
      .sendingProgress = "Sending neuralyze command...",
      .retryLabel = "neuralyze",
      .commandWords = "neuralyze",
      .failurePrefix = "Neuralyze failed: ",
      .successStatus = "Neuralyze sent for %s.",
      .infoTitle = "Neuralyze Sent",
      .infoText = "Neuralyze command sent for %s.",
  };
  return r;
}

std::string savedText(const std::string& label, const ControllerResult& result) {
  return "Backup saved for " + label + ": " + result.backupPath + detailSuffix(result);
}

// A maintenance command's steps on the status line and its modal progress.
class StepTexts : public MaintenanceObserver {
 public:
  StepTexts(CommandHost& host, ModalProgress modal, std::string backupStatus,
            std::string backupProgress, std::string sendStatus, std::string sendProgress)
      : host_(host),
        modal_(std::move(modal)),
        backupStatus_(std::move(backupStatus)),
        backupProgress_(std::move(backupProgress)),
        sendStatus_(std::move(sendStatus)),
        sendProgress_(std::move(sendProgress)) {}
  void backingUp() override { show(backupStatus_, backupProgress_); }
  void sending() override { show(sendStatus_, sendProgress_); }

 private:
  // An empty text means "leave that display alone". The guarded resets pass two empty backup texts
  // because their modal already opens with "Creating safety backup...".
  void show(const std::string& status, const std::string& progress) {
    if (!status.empty()) host_.setStatus(status);
    if (!progress.empty()) modal_.update(progress, 0);
  }

  CommandHost& host_;
  ModalProgress modal_;
  std::string backupStatus_, backupProgress_, sendStatus_, sendProgress_;
};

// A command of one controller behind its own modal progress window, ending with an information
// dialog on success.
struct ModalCommand {
  std::string progressTitle, progressText;
  std::function<ControllerResult(const ModalProgress&, const std::string& admin, const Resume&)>
      run;
};

ControllerCommand behindModal(CommandHost& host, ModalCommand modal) {
  ControllerCommand command;
  command.run = [&host, modal = std::move(modal)](const std::string& admin, const Resume& resume) {
    const auto progress = host.showModalProgressFor(host.dialogParent(), modal.progressTitle,
                                                    modal.progressText, false);
    auto result = modal.run(progress, admin, resume);
    progress.close();
    return result;
  };
  return command;
}

// The procedure both guarded resets share, driven by their table of texts.
void runGuardedReset(CommandHost& host, const ResetTexts& reset, const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host.setStatus(withLabel(reset.virtualStatus, label));
    return;
  }
  std::string admin;
  if (reset.adminAtStart) admin = host.adminCode();
  const std::string what = reset.commandWords + " for " + label;
  if (!askYesNo(host, reset.confirmTitle, withLabel(reset.confirmText, label))) {
    host.setStatus(canceledText(what));
    return;
  }
  const auto typed = askResetWord(
      host, ResetWordAsk{resetSpec(reset.kind).word, withLabel(reset.wordAction, label),
                         reset.confirmButton, reset.dialogWidth, reset.dialogHeight});
  if (!typed) {
    host.setStatus(canceledText(what));
    return;
  }
  if (!confirmWordAccepted(reset.kind, *typed)) {
    host.showFailure(label + ": the confirmation word did not match. Nothing was sent.",
                     Error{kConfirmationMismatch, ErrorKind::BadInput});
    host.setStatus(canceledText(what, "the confirmation word did not match"));
    return;
  }
  if (!reset.adminAtStart) admin = host.adminCode();
  const BackupContext context = backupContextOf(host);
  auto command = behindModal(
      host, {reset.progressTitle, "Creating safety backup...",
             [&host, &reset, context, device, label](
                 const ModalProgress& modal, const std::string& code, const Resume& resume) {
               StepTexts texts(host, modal, "", "", withLabel(reset.sendingStatus, label),
                               reset.sendingProgress);
               return resetController(context, reset.kind, code, device, texts, resume);
             }});
  command.work = "the " + reset.commandWords;
  command.unchanged = "The controller was not reset.";
  command.texts = [&reset, label](Ending ending, const ControllerResult& r) -> EndingTexts {
    switch (ending) {
      case Ending::Succeeded:
        return {.status = withLabel(reset.successStatus, label),
                .infoTitle = reset.infoTitle,
                .infoText = withLabel(reset.infoText, label)};
      case Ending::BackupFailed:
        return {.status = withLabel(reset.backupFailedStatus, label)};
      case Ending::Refused:
        return {.retryLabel = reset.retryLabel};
      default:
        return {.status = reset.failurePrefix + r.error.text};
    }
  };
  host.runner().runOnWorkerFor<WindowCommand::ResetKeepNetwork, WindowCommand::FactoryReset>(
      [&host, command, admin] { runAndPresent(host, command, admin); });
}

}  // namespace

void MaintenanceCommands::backupOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock backup complete for virtual device " + label + ".");
    return;
  }
  const BackupContext context = backupContextOf(host_);
  auto command =
      behindModal(host_, {"Backup In Progress", "Creating backup for " + label + "...",
                          [context, device, label](const ModalProgress& modal,
                                                   const std::string& code, const Resume&) {
                            modal.update("Collecting config and logs from " + label + "...", 0);
                            return backupController(context, backup_action::kManual, code, device);
                          }});
  command.safetyBackup = false;
  command.work = "the backup";
  command.unchanged = "No backup was saved.";
  command.texts = [label](Ending ending, const ControllerResult& r) -> EndingTexts {
    switch (ending) {
      case Ending::Succeeded:
        return {.status = savedText(label, r),
                .infoTitle = "Backup Complete",
                .infoText = "Backup saved for " + label + "."};
      case Ending::Refused:
        return {.retryLabel = "manual backup"};
      default:
        return {.status = "Manual backup failed: " + r.error.text};
    }
  };
  host_.runner().runOnWorkerFor<WindowCommand::BackupConfig>(
      [this, command, admin = host_.adminCode()] { runAndPresent(host_, command, admin); });
}

namespace {

// What tells Backup All from Backup Selected: the report's job name and the texts.
struct BackupWords {
  const char* job;
  const char* confirmTitle;
  const char* question;
  const char* progressTitle;
  const char* prefix;  // of the status line and the progress window's last text
  const char* title;   // of the summary: title + " Complete" or " Stopped"
  const char* none;
};

constexpr BackupWords kBackupAllWords{kJobBackupAll,
                                      "Confirm Backup All",
                                      "Create config backups for all discovered devices?",
                                      "Backup All In Progress",
                                      "Backup-all",
                                      "Backup All",
                                      "No discovered devices to back up."};
constexpr BackupWords kBackupSelectedWords{kJobBackupSelected,
                                           "Confirm Backup Selected",
                                           "Create config backups for selected devices?",
                                           "Backup Selected In Progress",
                                           "Backup-selected",
                                           "Backup Selected",
                                           "No selected devices to back up."};

// A fleet backup's progress: "Backing up LABEL (n/total)..." before each real controller, and
// each controller's row.
class BackupAllTexts : public FleetObserver {
 public:
  BackupAllTexts(ModalProgress modal, const JobRows& rows)
      : modal_(std::move(modal)), rows_(rows) {}
  void starting(std::size_t index, std::size_t total, const Device& device) override {
    if (isVirtualDevice(device)) return;
    rows_.set(index, "backing up");
    modal_.update("Backing up " + displayLabel(device) + " (" + std::to_string(handled_ + 1) + "/" +
                      std::to_string(total) + ")...",
                  static_cast<double>(handled_) / static_cast<double>(total));
    ++handled_;
  }
  void finished(std::size_t index, std::size_t, const ControllerResult& result) override {
    rows_.finish(index, result);
  }

 private:
  ModalProgress modal_;
  const JobRows& rows_;
  std::size_t handled_ = 0;
};

// One walk of a fleet backup over these devices, from the progress window to the summary.
// Inside the handler that calls it.
void runBackupWalk(CommandHost& host, const BackupWords& words, const std::string& admin,
                   const BackupContext& context, const std::vector<Device>& devices,
                   const std::string& retryOf = {}, const DeviceCodes& codes = {}) {
  // Stop ends the walk after the controller under way; the rest count as skipped.
  std::stop_source stop;
  const JobRows rows(host, devices);
  const auto modal = host.showModalProgressFor(
      host.dialogParent(), words.progressTitle, "Creating backups...", true,
      [stop]() mutable { stop.request_stop(); }, rows.widget());
  using enum WindowCommand;
  const auto results = host.runner().runInHandlerFor<BackupAll, BackupSelected>([&] {
    BackupAllTexts texts(modal, rows);
    return backupControllers(context, backup_action::kManualAll, admin, devices, texts,
                             stop.get_token(), codes);
  });
  if (!results) {
    modal.close();
    return;
  }
  const auto n = countResults(*results);
  const bool stopped = n.stopped > 0;
  const std::string prefix = words.prefix;
  modal.update(prefix + (stopped ? " stopped." : " complete."), 1);
  modal.close();
  const auto counts = [&](const std::string& a, const char* b, const char* c, const char* d) {
    std::string text =
        a + std::to_string(n.done) + b + std::to_string(n.refused) + c + std::to_string(n.failed);
    return stopped ? text + d + std::to_string(n.stopped) : text;
  };
  host.setStatus(counts(prefix + (stopped ? " stopped. Success: " : " complete. Success: "),
                        ", auth failed: ", ", failed: ", ", skipped (stopped): ") +
                 ".");
  const std::string report = saveJobReport(host, context.backupRoot, words.job, *results);
  showJobSummary(
      host,
      JobSummary{
          std::string(words.title) + (stopped ? " Stopped" : " Complete"),
          counts("Success: ", "\nAuth failed: ", "\nFailed: ", "\nSkipped (stopped): "), report,
          [&host, &words, admin, context, report](std::vector<Device> again, DeviceCodes codes) {
            runBackupWalk(host, words, admin, context, again, retryOfText(words.title, report),
                          codes);
          },
          retryOf},
      *results);
}

}  // namespace

void MaintenanceCommands::backupAll() {
  const std::string admin = host_.adminCode();
  if (!askYesNo(host_, kBackupAllWords.confirmTitle, kBackupAllWords.question)) {
    host_.setStatus(canceledText(kBackupAllWords.title));
    return;
  }
  const auto devices = host_.agent().listDevices();
  if (devices.empty()) {
    host_.setStatus(kBackupAllWords.none);
    return;
  }
  runBackupWalk(host_, kBackupAllWords, admin, backupContextOf(host_), devices);
}

void MaintenanceCommands::backupSelected(std::vector<Device> devices) {
  if (devices.empty()) {
    host_.setStatus(kBackupSelectedWords.none);
    return;
  }
  const std::string admin = host_.adminCode();
  if (!askYesNo(host_, kBackupSelectedWords.confirmTitle, kBackupSelectedWords.question)) {
    host_.setStatus(canceledText(kBackupSelectedWords.title));
    return;
  }
  runBackupWalk(host_, kBackupSelectedWords, admin, backupContextOf(host_), devices);
}

void MaintenanceCommands::pushConfigToOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock config push success for virtual device " + label + ".");
    return;
  }
  const std::string what = "Config push for " + label;
  const auto chosen = host_.options().chooseFile(host_.dialogParent(), "", "Config JSON", {"json"});
  if (!chosen) {
    const bool cancelled = chosen.failure().kind == ErrorKind::Cancelled;
    if (!cancelled)
      host_.showFailure(label + ": " + kFileRefused + ". Nothing was sent.", chosen.failure());
    host_.setStatus(canceledText(what, cancelled ? std::string() : kFileRefused));
    return;
  }
  auto file = readConfigPush(*chosen);
  if (!file) {
    host_.showFailure(label + ": " + kFileRefused + ". Nothing was sent.", file.failure());
    host_.setStatus(file.failure().kind == ErrorKind::NotAnObject
                        ? std::string("Config push canceled: JSON root must be an object.")
                        : canceledText(what, kFileRefused));
    return;
  }
  const std::string admin = host_.adminCode();
  if (!confirmConfigPush(host_, device, admin, *file)) return;
  const BackupContext context = backupContextOf(host_);
  auto command = behindModal(
      host_, {"Push Config In Progress", "Preparing config push...",
              [this, context, device, label, push = *file](
                  const ModalProgress& modal, const std::string& code, const Resume& resume) {
                StepTexts texts(host_, modal,
                                "Creating safety backup before config push for " + label + "...",
                                "Creating safety backup for " + label + "...",
                                "Pushing config JSON (" + push.fileName + ") to " + label + "...",
                                "Uploading config JSON to " + label + "...");
                return pushConfig(context, code, device, push, texts, resume);
              }});
  command.work = "the config push";
  command.unchanged = "The configuration was not changed.";
  command.texts = [label, name = file->fileName, reboot = file->reboot](
                      Ending ending, const ControllerResult& r) -> EndingTexts {
    switch (ending) {
      case Ending::Succeeded:
        return {.status = "Config push complete for " + label +
                          (reboot ? "; reboot triggered to apply IO changes." : "."),
                .infoTitle = "Config Push Complete",
                .infoText = "Applied " + name + " to " + label + "." +
                            (reboot ? " Reboot sent to apply IO changes." : "")};
      case Ending::Skipped:
        return {.status = "Config push: " + name + " changes nothing on " + label +
                          "; nothing was sent."};
      case Ending::BackupFailed:
        return {.status = "Backup failed, config push canceled for " + label + "."};
      case Ending::Refused:
        return {.retryLabel = "config push"};
      default:
        return {.status = "Config push failed: " + r.error.text};
    }
  };
  host_.runner().runOnWorkerFor<WindowCommand::PushConfig>(
      [this, command, admin] { runAndPresent(host_, command, admin); });
}

// Shares its whole procedure with neuralyze. The table makes the difference, including the earlier
// moment at which the admin code is read.
void MaintenanceCommands::resetKeepNetwork(const Device& device) {
  runGuardedReset(host_, keepNetworkTexts(), device);
}

void MaintenanceCommands::factoryReset(const Device& device) {
  runGuardedReset(host_, factoryResetTexts(), device);
}

}  // namespace halvo
