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
      .failurePrefix = "Keep-network reset failed: ",
      .successStatus = "Keep-network reset sent for %s.",
      .infoTitle = "Keep-Network Reset Sent",
      .infoText = "Reset command sent for %s.",
  };
  return r;
}

const ResetTexts& neuralyzeTexts() {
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
      .failurePrefix = "Neuralyze failed: ",
      .successStatus = "Neuralyze sent for %s.",
      .infoTitle = "Neuralyze Sent",
      .infoText = "Neuralyze command sent for %s.",
  };
  return r;
}

// Backups adopt the default root in the window when its own is blank.
BackupContext backupContext(CommandHost& host) {
  return BackupContext{host.agent(), [&host] { return host.backupRoot(); }, host.options().wallNow};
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
  void show(const std::string& status, const std::string& progress) {
    if (!status.empty()) host_.setStatus(status);
    if (!progress.empty()) modal_.update(progress, 0);
  }

  CommandHost& host_;
  ModalProgress modal_;
  std::string backupStatus_, backupProgress_, sendStatus_, sendProgress_;
};

// The procedure both guarded resets share, driven by their table of texts.
void runGuardedReset(CommandHost& host, const ResetTexts& reset, const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host.setStatus(withLabel(reset.virtualStatus, label));
    return;
  }
  std::string admin;
  if (reset.adminAtStart) admin = host.adminCodeFor(device);
  if (!askYesNo(host, reset.confirmTitle, withLabel(reset.confirmText, label))) return;
  const auto typed = askResetWord(
      host, ResetWordAsk{resetSpec(reset.kind).word, withLabel(reset.wordAction, label),
                         reset.confirmButton, reset.dialogWidth, reset.dialogHeight});
  if (!typed) return;
  if (!confirmWordAccepted(reset.kind, *typed)) {
    host.showError(Error{kConfirmationMismatch});
    return;
  }
  if (!reset.adminAtStart) admin = host.adminCodeFor(device);
  const auto modal = host.showModalProgressFor(host.dialogParent(), reset.progressTitle,
                                               "Creating safety backup...", false);
  host.runner().runOnWorker([&host, &reset, device, label, admin, modal] {
    StepTexts texts(host, modal, "", "", withLabel(reset.sendingStatus, label),
                    reset.sendingProgress);
    const auto result = resetController(backupContext(host), reset.kind, admin, device, texts);
    modal.close();
    if (result.outcome != Outcome::Failed) {
      host.setStatus(withLabel(reset.successStatus, label));
      showInformation(host, reset.infoTitle, withLabel(reset.infoText, label));
      return;
    }
    if (result.step == Step::Backup) {
      host.showError(result.error);
      host.setStatus(withLabel(reset.backupFailedStatus, label));
      return;
    }
    if (refusedByController(result)) {
      promptDeviceAdminRetry(
          host, reset.retryLabel,
          retryFrom(result,
                    [&host, &reset, device](const std::string& code, const Resume& resume) {
                      MaintenanceObserver quiet;
                      return resetController(backupContext(host), reset.kind, code, device, quiet,
                                             resume);
                    }),
          device);
      return;
    }
    host.showError(result.error);
    host.setStatus(reset.failurePrefix + result.error.text);
  });
}

}  // namespace

void MaintenanceCommands::backupOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock backup complete for virtual device " + label + ".");
    return;
  }
  const std::string admin = host_.adminCodeFor(device);
  const auto modal = host_.showModalProgressFor(host_.dialogParent(), "Backup In Progress",
                                                "Creating backup for " + label + "...", false);
  host_.runner().runOnWorker([this, device, label, admin, modal] {
    modal.update("Collecting config and logs from " + label + "...", 0);
    const auto result =
        backupController(backupContext(host_), backup_action::kManual, admin, device);
    modal.close();
    if (result.outcome != Outcome::Failed) {
      host_.setStatus(savedText(label, result));
      showInformation(host_, "Backup Complete", "Backup saved for " + label + ".");
      return;
    }
    if (refusedByController(result)) {
      promptDeviceAdminRetry(
          host_, "manual backup",
          [this, device, label](const std::string& code) -> Status {
            const auto again =
                backupController(backupContext(host_), backup_action::kManual, code, device);
            if (again.outcome == Outcome::Failed) return again.error;
            host_.setStatus(savedText(label, again));
            return {};
          },
          device);
      return;
    }
    host_.showError(result.error);
    host_.setStatus("Manual backup failed: " + result.error.text);
  });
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
                   const std::vector<Device>& devices, const std::string& retryOf = {},
                   const DeviceCodes& codes = {}) {
  // Stop ends the walk after the controller under way; the rest count as skipped.
  std::stop_source stop;
  const JobRows rows(host, devices);
  const auto modal = host.showModalProgressFor(
      host.dialogParent(), words.progressTitle, "Creating backups...", true,
      [stop]() mutable { stop.request_stop(); }, rows.widget());
  const auto results = host.runner().runInHandler([&] {
    BackupAllTexts texts(modal, rows);
    return backupControllers(backupContext(host), backup_action::kManualAll, admin, devices, texts,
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
  const std::string report = saveJobReport(host, words.job, *results);
  showJobSummary(
      host,
      JobSummary{
          std::string(words.title) + (stopped ? " Stopped" : " Complete"),
          counts("Success: ", "\nAuth failed: ", "\nFailed: ", "\nSkipped (stopped): "), report,
          [&host, &words, admin, report](std::vector<Device> again, DeviceCodes codes) {
            runBackupWalk(host, words, admin, again, retryOfText(words.title, report), codes);
          },
          retryOf},
      *results);
}

}  // namespace

void MaintenanceCommands::backupAll() {
  const std::string admin = host_.adminCodeFor(Device{});
  if (!askYesNo(host_, kBackupAllWords.confirmTitle, kBackupAllWords.question)) return;
  const auto devices = host_.agent().listDevices();
  if (devices.empty()) {
    host_.setStatus(kBackupAllWords.none);
    return;
  }
  runBackupWalk(host_, kBackupAllWords, admin, devices);
}

void MaintenanceCommands::backupSelected(std::vector<Device> devices) {
  if (devices.empty()) {
    host_.setStatus(kBackupSelectedWords.none);
    return;
  }
  const std::string admin = host_.adminCodeFor(Device{});
  if (!askYesNo(host_, kBackupSelectedWords.confirmTitle, kBackupSelectedWords.question)) return;
  runBackupWalk(host_, kBackupSelectedWords, admin, devices);
}

void MaintenanceCommands::pushConfigToOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock config push success for virtual device " + label + ".");
    return;
  }
  const auto chosen = host_.options().chooseFile(host_.dialogParent(), "", "Config JSON", {"json"});
  if (!chosen) {
    if (chosen.failure().kind != ErrorKind::Cancelled) host_.showError(chosen.failure());
    return;
  }
  auto file = readConfigPush(*chosen);
  if (!file) {
    host_.showError(file.failure());
    if (file.failure().kind == ErrorKind::NotAnObject)
      host_.setStatus("Config push canceled: JSON root must be an object.");
    return;
  }
  if (file->reboot && !confirmRestartingPush(host_, device, file->fileName)) return;
  const std::string admin = host_.adminCodeFor(device);
  const auto modal = host_.showModalProgressFor(host_.dialogParent(), "Push Config In Progress",
                                                "Preparing config push...", false);
  host_.runner().runOnWorker([this, device, label, admin, modal, push = std::move(*file)] {
    StepTexts texts(host_, modal, "Creating safety backup before config push for " + label + "...",
                    "Creating safety backup for " + label + "...",
                    "Pushing config JSON (" + push.fileName + ") to " + label + "...",
                    "Uploading config JSON to " + label + "...");
    const auto result = pushConfig(backupContext(host_), admin, device, push, texts);
    modal.close();
    if (result.outcome != Outcome::Failed) {
      host_.setStatus("Config push complete for " + label +
                      (push.reboot ? "; reboot triggered to apply IO changes." : "."));
      showInformation(host_, "Config Push Complete",
                      "Applied " + push.fileName + " to " + label + "." +
                          (push.reboot ? " Reboot sent to apply IO changes." : ""));
      return;
    }
    if (result.step == Step::Backup) {
      host_.showError(result.error);
      host_.setStatus("Backup failed, config push canceled for " + label + ".");
      return;
    }
    if (refusedByController(result)) {
      promptDeviceAdminRetry(
          host_, "config push",
          retryFrom(result,
                    [this, device, push](const std::string& code, const Resume& resume) {
                      MaintenanceObserver quiet;
                      return pushConfig(backupContext(host_), code, device, push, quiet, resume);
                    }),
          device);
      return;
    }
    host_.showError(result.error);
    host_.setStatus("Config push failed: " + result.error.text);
  });
}

void MaintenanceCommands::resetKeepNetwork(const Device& device) {
  runGuardedReset(host_, keepNetworkTexts(), device);
}

void MaintenanceCommands::neuralyze(const Device& device) {
  runGuardedReset(host_, neuralyzeTexts(), device);
}

}  // namespace halvo
