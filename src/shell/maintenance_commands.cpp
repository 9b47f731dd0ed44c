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

#include "client/error_classes.h"
#include "common/files.h"
#include "common/text.h"
#include "maintenance/backup.h"
#include "maintenance/config_push.h"
#include "maintenance/guarded_reset.h"
#include "shell/admin_retry.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"

namespace halvo {
namespace {

// Backups adopt the default root in the window when its own is blank.
BackupContext backupContext(CommandHost& host) {
  return BackupContext{host.agent(), [&host] { return host.backupRoot(); }, host.options().wallNow};
}

std::string savedText(const std::string& label, const std::string& path) {
  return "Backup saved for " + label + ": " + path;
}

// The typed confirmation: the entry's text, or nothing when the operator cancelled.
std::optional<std::string> askConfirmWord(CommandHost& host, const GuardedReset& reset) {
  QDialog dialog(host.dialogParent());
  dialog.setObjectName(kFinalConfirmDialogName);
  dialog.setWindowTitle("Final Confirmation");
  auto* box = new QVBoxLayout(&dialog);
  auto* label = new QLabel(QString::fromStdString(reset.wordLabel));
  label->setTextFormat(Qt::PlainText);
  box->addWidget(label);
  auto* entry = new QLineEdit;
  entry->setObjectName("confirmWordEntry");
  entry->setPlaceholderText(QString::fromStdString(reset.wordPlaceholder));
  box->addWidget(entry);
  box->addStretch(1);
  auto* buttons = new QDialogButtonBox;
  auto* run =
      buttons->addButton(QString::fromStdString(reset.confirmButton), QDialogButtonBox::AcceptRole);
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  QObject::connect(run, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog.resize(reset.dialogWidth, reset.dialogHeight);
  entry->setFocus();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return entry->text().toStdString();
}

// The procedure both guarded resets share, driven by their table of values.
void runGuardedReset(CommandHost& host, const GuardedReset& reset, const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host.setStatus(withLabel(reset.virtualStatus, label));
    return;
  }
  std::string admin;
  if (reset.adminAtStart) admin = host.adminCodeFor(device);
  if (!askYesNo(host, reset.confirmTitle, withLabel(reset.confirmText, label))) return;
  const auto typed = askConfirmWord(host, reset);
  if (!typed) return;
  if (!confirmWordAccepted(reset, *typed)) {
    host.showError(Error{kConfirmationMismatch});
    return;
  }
  if (!reset.adminAtStart) admin = host.adminCodeFor(device);
  const auto modal = host.showModalProgressFor(host.dialogParent(), reset.progressTitle,
                                               "Creating safety backup...", false);
  host.runner().runOnWorker([&host, &reset, device, label, admin, modal] {
    const auto saved = backupDeviceConfig(backupContext(host), reset.backupAction, admin, device);
    if (!saved) {
      modal.close();
      host.showError(Error{saved.error()});
      host.setStatus(withLabel(reset.backupFailedStatus, label));
      return;
    }
    host.setStatus(withLabel(reset.sendingStatus, label));
    modal.update(reset.sendingProgress, 0);
    const Status sent = sendGuardedReset(host.agent().client(), device.ip, admin, reset);
    modal.close();
    if (!sent) {
      if (isAuthError(sent.error())) {
        promptDeviceAdminRetry(
            host, reset.retryLabel,
            [&host, &reset, device](const std::string& code) {
              return sendGuardedReset(host.agent().client(), device.ip, code, reset);
            },
            device);
        return;
      }
      host.showError(sent);
      host.setStatus(reset.failurePrefix + sent.error());
      return;
    }
    host.setStatus(withLabel(reset.successStatus, label));
    showInformation(host, reset.infoTitle, withLabel(reset.infoText, label));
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
    const auto saved =
        backupDeviceConfig(backupContext(host_), backup_action::kManual, admin, device);
    if (saved) {
      host_.setStatus(savedText(label, *saved));
      modal.close();
      showInformation(host_, "Backup Complete", "Backup saved for " + label + ".");
      return;
    }
    modal.close();
    if (isAuthError(saved.error())) {
      promptDeviceAdminRetry(
          host_, "manual backup",
          [this, device, label](const std::string& code) -> Status {
            const auto again =
                backupDeviceConfig(backupContext(host_), backup_action::kManual, code, device);
            if (!again) return Error{again.error()};
            host_.setStatus(savedText(label, *again));
            return {};
          },
          device);
      return;
    }
    host_.showError(Error{saved.error()});
    host_.setStatus("Manual backup failed: " + saved.error());
  });
}

void MaintenanceCommands::backupAll() {
  const std::string admin = host_.adminCodeFor(Device{});
  if (!askYesNo(host_, "Confirm Backup All", "Create config backups for all discovered devices?"))
    return;
  const auto devices = host_.agent().listDevices();
  if (devices.empty()) {
    host_.setStatus("No discovered devices to back up.");
    return;
  }
  const auto modal = host_.showModalProgressFor(host_.dialogParent(), "Backup All In Progress",
                                                "Creating backups...", true);
  int success = 0, failed = 0, authFailed = 0;
  const bool ran = host_.runner().runInHandler([&] {
    const auto total = devices.size();
    std::size_t handled = 0;
    for (const auto& device : devices) {
      if (isVirtualDevice(device)) continue;
      modal.update("Backing up " + displayLabel(device) + " (" + std::to_string(handled + 1) + "/" +
                       std::to_string(total) + ")...",
                   static_cast<double>(handled) / static_cast<double>(total));
      const auto saved =
          backupDeviceConfig(backupContext(host_), backup_action::kManualAll, admin, device);
      ++handled;
      if (saved) {
        ++success;
        continue;
      }
      ++failed;
      if (isAuthError(saved.error())) ++authFailed;
    }
  });
  if (!ran) {
    modal.close();
    return;
  }
  modal.update("Backup-all complete.", 1);
  modal.close();
  const auto counts = [&](const char* a, const char* b, const char* c, const char* end) {
    return a + std::to_string(success) + b + std::to_string(authFailed) + c +
           std::to_string(failed) + end;
  };
  host_.setStatus(counts("Backup-all complete. Success: ", ", auth failed: ", ", failed: ", "."));
  showInformation(host_, "Backup All Complete",
                  counts("Success: ", "\nAuth failed: ", "\nFailed: ", ""));
}

void MaintenanceCommands::pushConfigToOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock config push success for virtual device " + label + ".");
    return;
  }
  const auto chosen = host_.options().chooseFile(host_.dialogParent(), "", "Config JSON", {"json"});
  if (!chosen) {
    if (!contains(toLower(chosen.error()), "cancel")) host_.showError(Error{chosen.error()});
    return;
  }
  auto bytes = readFile(*chosen);
  if (!bytes) {
    host_.showError(Error{bytes.error()});
    return;
  }
  const auto file = readConfigFile(*bytes);
  if (!file) {
    host_.showError(Error{file.error()});
    if (file.error() == kConfigNotObjectError)
      host_.setStatus("Config push canceled: JSON root must be an object.");
    return;
  }
  const bool reboot = file->hasIO;
  const std::string admin = host_.adminCodeFor(device);
  const std::string base = std::filesystem::path(*chosen).filename().string();
  const auto modal = host_.showModalProgressFor(host_.dialogParent(), "Push Config In Progress",
                                                "Preparing config push...", false);
  host_.runner().runOnWorker([this, device, label, admin, base, reboot, modal,
                              body = std::move(*bytes)] {
    host_.setStatus("Creating safety backup before config push for " + label + "...");
    modal.update("Creating safety backup for " + label + "...", 0);
    const auto saved =
        backupDeviceConfig(backupContext(host_), backup_action::kConfigPush, admin, device);
    if (!saved) {
      modal.close();
      host_.showError(Error{saved.error()});
      host_.setStatus("Backup failed, config push canceled for " + label + ".");
      return;
    }
    host_.setStatus("Pushing config JSON (" + base + ") to " + label + "...");
    modal.update("Uploading config JSON to " + label + "...", 0);
    const Status pushed = pushConfigBytes(host_.agent().client(), device.ip, admin, body, reboot);
    modal.close();
    if (!pushed) {
      if (isAuthError(pushed.error())) {
        promptDeviceAdminRetry(
            host_, "config push",
            [this, device, body, reboot](const std::string& code) {
              return pushConfigBytes(host_.agent().client(), device.ip, code, body, reboot);
            },
            device);
        return;
      }
      host_.showError(pushed);
      host_.setStatus("Config push failed: " + pushed.error());
      return;
    }
    host_.setStatus("Config push complete for " + label +
                    (reboot ? "; reboot triggered to apply IO changes." : "."));
    showInformation(host_, "Config Push Complete",
                    "Applied " + base + " to " + label + "." +
                        (reboot ? " Reboot sent to apply IO changes." : ""));
  });
}

void MaintenanceCommands::resetKeepNetwork(const Device& device) {
  runGuardedReset(host_, keepNetworkReset(), device);
}

void MaintenanceCommands::neuralyze(const Device& device) {
  runGuardedReset(host_, fullReset(), device);
}

}  // namespace halvo
