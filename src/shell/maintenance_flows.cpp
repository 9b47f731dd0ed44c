// The backup, configuration push and reset commands.
#include "client/error_classes.h"
#include "maintenance/backup.h"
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
    if (isAuthError(saved.error())) {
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
  setStatus(counts("Backup-all complete. Success: ", ", auth failed: ", ", failed: ", "."));
  showInformation(*this, "Backup All Complete",
                  counts("Success: ", "\nAuth failed: ", "\nFailed: ", ""));
}

void UI::pushConfigToOne(const Device&) {
  notBuiltYet("Push Config JSON");
}

void UI::resetKeepNetwork(const Device&) {
  notBuiltYet("Reset (Keep Network)");
}

void UI::neuralyze(const Device&) {
  notBuiltYet("Neuralyze (Full Reset)");
}

}  // namespace halvo
