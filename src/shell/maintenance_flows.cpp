// The backup, configuration push and reset commands.
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <optional>

#include "common/files.h"
#include "common/text.h"
#include "maintenance/backup.h"
#include "maintenance/config_push.h"
#include "maintenance/guarded_reset.h"
#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"
#include "shell/ui.h"

namespace halvo {
namespace {

// Backups adopt the default root in the window when its own is blank.
BackupContext backupContext(UI& ui) {
  return BackupContext{ui.agent, [&ui] { return ui.ensureBackupRoot(); }, ui.options.wallNow};
}

std::string savedText(const std::string& label, const std::string& path) {
  return "Backup saved for " + label + ": " + path;
}

// The typed confirmation: the entry's text, or nothing when the operator cancelled.
std::optional<std::string> askConfirmWord(UI& ui, const GuardedReset& reset) {
  QDialog dialog(ui.win);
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
void runGuardedReset(UI& ui, const GuardedReset& reset, const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    ui.setStatus(withLabel(reset.virtualStatus, label));
    return;
  }
  std::string admin;
  if (reset.adminAtStart) admin = ui.currentAdminForDevice(device);
  if (!askYesNo(ui, reset.confirmTitle, withLabel(reset.confirmText, label))) return;
  const auto typed = askConfirmWord(ui, reset);
  if (!typed) return;
  if (!confirmWordAccepted(reset, *typed)) {
    ui.showError(Error{kConfirmationMismatch});
    return;
  }
  if (!reset.adminAtStart) admin = ui.currentAdminForDevice(device);
  const auto modal =
      ui.showModalProgressFor(ui.win, reset.progressTitle, "Creating safety backup...", false);
  ui.runner->runOnWorker([&ui, &reset, device, label, admin, modal] {
    const auto saved = backupDeviceConfig(backupContext(ui), reset.backupAction, admin, device);
    if (!saved) {
      modal.close();
      ui.showError(Error{saved.error()});
      ui.setStatus(withLabel(reset.backupFailedStatus, label));
      return;
    }
    ui.setStatus(withLabel(reset.sendingStatus, label));
    modal.update(reset.sendingProgress, 0);
    const Status sent = sendGuardedReset(ui.agent.client(), device.ip, admin, reset);
    modal.close();
    if (!sent) {
      if (sent.failure().kind == ErrorKind::ControllerRefused) {
        promptDeviceAdminRetry(
            ui, reset.retryLabel,
            [&ui, &reset, device](const std::string& code) {
              return sendGuardedReset(ui.agent.client(), device.ip, code, reset);
            },
            device);
        return;
      }
      ui.showError(sent);
      ui.setStatus(reset.failurePrefix + sent.error());
      return;
    }
    ui.setStatus(withLabel(reset.successStatus, label));
    showInformation(ui, reset.infoTitle, withLabel(reset.infoText, label));
  });
}

}  // namespace

void UI::backupOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    setStatus("Mock backup complete for virtual device " + label + ".");
    return;
  }
  const std::string admin = currentAdminForDevice(device);
  const auto modal = showModalProgressFor(win, "Backup In Progress",
                                          "Creating backup for " + label + "...", false);
  runner->runOnWorker([this, device, label, admin, modal] {
    modal.update("Collecting config and logs from " + label + "...", 0);
    const auto saved =
        backupDeviceConfig(backupContext(*this), backup_action::kManual, admin, device);
    if (saved) {
      setStatus(savedText(label, *saved));
      modal.close();
      showInformation(*this, "Backup Complete", "Backup saved for " + label + ".");
      return;
    }
    modal.close();
    if (saved.failure().kind == ErrorKind::ControllerRefused) {
      promptDeviceAdminRetry(
          *this, "manual backup",
          [this, device, label](const std::string& code) -> Status {
            const auto again =
                backupDeviceConfig(backupContext(*this), backup_action::kManual, code, device);
            if (!again) return Error{again.error()};
            setStatus(savedText(label, *again));
            return {};
          },
          device);
      return;
    }
    showError(Error{saved.error()});
    setStatus("Manual backup failed: " + saved.error());
  });
}

void UI::backupAll() {
  const std::string admin = currentAdminForDevice(Device{});
  if (!askYesNo(*this, "Confirm Backup All", "Create config backups for all discovered devices?"))
    return;
  const auto devices = agent.listDevices();
  if (devices.empty()) {
    setStatus("No discovered devices to back up.");
    return;
  }
  const auto modal =
      showModalProgressFor(win, "Backup All In Progress", "Creating backups...", true);
  int success = 0, failed = 0, authFailed = 0;
  const bool ran = runner->runInHandler([&] {
    const auto total = devices.size();
    std::size_t handled = 0;
    for (const auto& device : devices) {
      if (isVirtualDevice(device)) continue;
      modal.update("Backing up " + displayLabel(device) + " (" + std::to_string(handled + 1) + "/" +
                       std::to_string(total) + ")...",
                   static_cast<double>(handled) / static_cast<double>(total));
      const auto saved =
          backupDeviceConfig(backupContext(*this), backup_action::kManualAll, admin, device);
      ++handled;
      if (saved) {
        ++success;
        continue;
      }
      ++failed;
      if (saved.failure().kind == ErrorKind::ControllerRefused) ++authFailed;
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
  setStatus(counts("Backup-all complete. Success: ", ", auth failed: ", ", failed: ", "."));
  showInformation(*this, "Backup All Complete",
                  counts("Success: ", "\nAuth failed: ", "\nFailed: ", ""));
}

void UI::pushConfigToOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    setStatus("Mock config push success for virtual device " + label + ".");
    return;
  }
  const auto chosen = options.chooseFile(win, "", "Config JSON", {"json"});
  if (!chosen) {
    if (chosen.failure().kind != ErrorKind::Cancelled) showError(chosen.failure());
    return;
  }
  auto bytes = readFile(*chosen);
  if (!bytes) {
    showError(Error{bytes.error()});
    return;
  }
  const auto file = readConfigFile(*bytes);
  if (!file) {
    showError(Error{file.error()});
    if (file.error() == kConfigNotObjectError)
      setStatus("Config push canceled: JSON root must be an object.");
    return;
  }
  const bool reboot = file->hasIO;
  const std::string admin = currentAdminForDevice(device);
  const std::string base = std::filesystem::path(*chosen).filename().string();
  const auto modal =
      showModalProgressFor(win, "Push Config In Progress", "Preparing config push...", false);
  runner->runOnWorker([this, device, label, admin, base, reboot, modal, body = std::move(*bytes)] {
    setStatus("Creating safety backup before config push for " + label + "...");
    modal.update("Creating safety backup for " + label + "...", 0);
    const auto saved =
        backupDeviceConfig(backupContext(*this), backup_action::kConfigPush, admin, device);
    if (!saved) {
      modal.close();
      showError(Error{saved.error()});
      setStatus("Backup failed, config push canceled for " + label + ".");
      return;
    }
    setStatus("Pushing config JSON (" + base + ") to " + label + "...");
    modal.update("Uploading config JSON to " + label + "...", 0);
    const Status pushed = pushConfigBytes(agent.client(), device.ip, admin, body, reboot);
    modal.close();
    if (!pushed) {
      if (pushed.failure().kind == ErrorKind::ControllerRefused) {
        promptDeviceAdminRetry(
            *this, "config push",
            [this, device, body, reboot](const std::string& code) {
              return pushConfigBytes(agent.client(), device.ip, code, body, reboot);
            },
            device);
        return;
      }
      showError(pushed);
      setStatus("Config push failed: " + pushed.error());
      return;
    }
    setStatus("Config push complete for " + label +
              (reboot ? "; reboot triggered to apply IO changes." : "."));
    showInformation(*this, "Config Push Complete",
                    "Applied " + base + " to " + label + "." +
                        (reboot ? " Reboot sent to apply IO changes." : ""));
  });
}

void UI::resetKeepNetwork(const Device& device) {
  runGuardedReset(*this, keepNetworkReset(), device);
}

void UI::neuralyze(const Device& device) {
  runGuardedReset(*this, fullReset(), device);
}

}  // namespace halvo
