// The backup, configuration push and reset commands.
#include <filesystem>

#include "client/error_classes.h"
#include "common/files.h"
#include "common/text.h"
#include "maintenance/backup.h"
#include "maintenance/config_push.h"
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

void UI::pushConfigToOne(const Device& device) {
  const std::string label = displayLabel(device);
  if (isVirtualDevice(device)) {
    setStatus("Mock config push success for virtual device " + label + ".");
    return;
  }
  const auto chosen = options.chooseFile(win, "", "Config JSON", {"json"});
  if (!chosen) {
    if (!contains(toLower(chosen.error()), "cancel")) showError(Error{chosen.error()});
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
      if (isAuthError(pushed.error())) {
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

void UI::resetKeepNetwork(const Device&) {
  notBuiltYet("Reset (Keep Network)");
}

void UI::neuralyze(const Device&) {
  notBuiltYet("Neuralyze (Full Reset)");
}

}  // namespace halvo
