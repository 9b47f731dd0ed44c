// The firmware commands of the device cards and the control card.
#include "shell/firmware_commands.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <optional>

#include "client/error_classes.h"
#include "common/files.h"
#include "common/text.h"
#include "firmware/update_device.h"
#include "shell/admin_retry.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

std::string orUnknown(const std::string& version, const char* unknown) {
  return isBlank(version) ? std::string(unknown) : version;
}

std::string fraction(std::size_t i, std::size_t n) {
  return std::to_string(i) + "/" + std::to_string(n);
}

// The version dialog's answer: the chosen row (0 is the latest default channel), or nothing
// after Cancel.
std::optional<int> askVersion(CommandHost& host, const std::string& label,
                              const std::vector<CloudVersionChoice>& choices) {
  QDialog dialog(host.dialogParent());
  dialog.setObjectName(kVersionDialogName);
  dialog.setWindowTitle("Select Cloud Version");
  auto* box = new QVBoxLayout(&dialog);
  auto* intro = new QLabel(qs("Choose firmware version/channel for " + label + "."));
  auto* combo = new QComboBox;
  combo->setObjectName("cloudVersionSelect");
  combo->setPlaceholderText("(Select one)");
  combo->addItem(kLatestChoiceLabel);
  for (const auto& c : choices) combo->addItem(qs(c.label));
  combo->setCurrentIndex(0);
  auto* note = new QLabel("WiFi/ETH variant is auto-selected per board.");
  for (auto* l : {intro, note}) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
  }
  box->addWidget(intro);
  box->addWidget(combo);
  box->addWidget(note);
  box->addStretch(1);
  auto* buttons = new QDialogButtonBox;
  auto* use = buttons->addButton("Use Selection", QDialogButtonBox::AcceptRole);
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  use->setDefault(true);
  QObject::connect(use, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog.resize(560, 220);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return combo->currentIndex();
}

UpdateContext firmwareContext(CommandHost& host) {
  return UpdateContext{
      host.agent(), [&host] { return host.manifestURL(); },
      BackupContext{host.agent(), [&host] { return host.backupRoot(); }, host.options().wallNow},
      host.options().rebootTiming};
}

// The texts of Update on one card.
class OneUpdateTexts : public UpdateObserver {
 public:
  OneUpdateTexts(CommandHost& host, std::string name) : host_(host), name_(std::move(name)) {}

  void resolving() override {
    host_.setOperationProgress("Resolving selected version for " + name_ + "...", 0.1);
  }
  void backingUp() override {
    host_.setOperationProgress("Backing up " + name_ + "...", 0.2);
    host_.setStatus("Preparing update for " + name_ + " (backup)...");
  }
  void uploading() override {
    host_.setOperationProgress("Starting host-managed cloud update for " + name_ + "...", 0.35);
    host_.setStatus("Updating " + name_ + " via host-managed cloud upload...");
  }
  void stage(const std::string& s) override { stageReport(host_, name_, s); }
  void rebootReset() override {
    host_.setStatus("Update likely started for " + name_ +
                    " (device connection reset during reboot).");
  }
  void waiting() override {
    host_.setOperationProgress("Waiting for " + name_ + " to come back online...", 0.985);
  }
  void waitReport(const std::string& text, double f) override {
    host_.setOperationProgress(text, f);
  }

  static void stageReport(CommandHost& host, const std::string& name, const std::string& s) {
    const std::string text = "Update for " + name + ": " + s;
    host.setOperationProgress(text, hostStageProgress(s));
    host.setStatus(text);
  }

 private:
  CommandHost& host_;
  std::string name_;
};

// The texts of one controller inside Update All.
class FleetUpdateTexts : public UpdateObserver {
 public:
  FleetUpdateTexts(CommandHost& host, std::size_t i, std::size_t n, std::string name)
      : host_(host),
        i_(i),
        n_(n),
        prefix_("Update-all " + fraction(i, n) + ": " + std::move(name)) {}

  void uploading() override { host_.setStatus(prefix_ + " (host upload)..."); }
  void stage(const std::string& s) override {
    const std::string text = prefix_ + " (" + s + ")";
    host_.setOperationProgress(text, part(hostStageProgress(s)));
    host_.setStatus(text);
  }
  void waitReport(const std::string& text, double f) override {
    host_.setOperationProgress(prefix_ + " (" + text + ")", part(f));
  }

  const std::string& prefix() const { return prefix_; }
  double part(double f) const {
    const double divisor = n_ > 0 ? static_cast<double>(n_) : 1.0;
    return (static_cast<double>(i_) - 1 + f) / divisor;
  }

 private:
  CommandHost& host_;
  std::size_t i_, n_;
  std::string prefix_;
};

// The six counters of Update All.
struct FleetCounts {
  std::size_t targets = 0, skippedSpecial = 0, backupFailed = 0, versionUnavailable = 0,
              verifyFailed = 0, failed = 0;

  std::string summary() const {
    const auto n = [](std::size_t v) { return std::to_string(v); };
    return "Update-all complete. Targets: " + n(targets) +
           ", skipped special: " + n(skippedSpecial) + ", backup failed: " + n(backupFailed) +
           ", version unavailable: " + n(versionUnavailable) +
           ", verify failed: " + n(verifyFailed) + ", failed: " + n(failed) + ".";
  }
};

void runFleetUpdate(CommandHost& host, const OtaVersionSelection& selection, bool allowSpecial) {
  const auto devices = host.agent().listDevices();
  if (devices.empty()) {
    host.setStatus("No discovered devices to update.");
    return;
  }
  const std::string admin = host.adminCodeFor(Device{});
  host.startOperationProgress("Update-all in progress...");
  const auto context = firmwareContext(host);
  DeviceUpdateRequest request;
  request.selection = selection;
  request.style = UpdateStyle::Fleet;
  request.backupAction = backup_action::kOtaUpdateAll;
  request.specialAllowed = [allowSpecial] { return allowSpecial; };
  request.adminCode = [admin] { return admin; };

  FleetCounts counts;
  counts.targets = devices.size();
  const std::size_t n = devices.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const Device& device = devices[i - 1];
    FleetUpdateTexts texts(host, i, n, displayLabel(device));
    host.setOperationProgress(texts.prefix(), texts.part(0));
    if (isVirtualDevice(device)) continue;
    host.setStatus(texts.prefix() + " (backup)...");
    const auto outcome = updateDevice(context, request, device, texts);
    switch (outcome.result) {
      case UpdateResult::Updated:
        host.setStatus(texts.prefix() + " verified (" + orUnknown(outcome.version, "unknown") +
                       ")");
        break;
      case UpdateResult::SkippedSpecial:
        ++counts.skippedSpecial;
        break;
      case UpdateResult::BackupFailed:
        ++counts.backupFailed;
        ++counts.failed;
        break;
      case UpdateResult::VersionUnavailable:
        host.setStatus(texts.prefix() + " (version unavailable: " + outcome.error + ")");
        ++counts.versionUnavailable;
        ++counts.failed;
        break;
      case UpdateResult::UpdateFailed:
        host.setStatus(texts.prefix() + " (failed: " + outcome.error + ")");
        ++counts.failed;
        break;
      case UpdateResult::VerifyFailed:
        host.setStatus(texts.prefix() + " (verify failed: " + outcome.error + ")");
        ++counts.verifyFailed;
        ++counts.failed;
        break;
    }
  }
  host.setOperationProgress("Update-all complete.", 1.0);
  host.setStatus(counts.summary());
  host.finishOperationProgress("Update-all complete.", counts.failed == 0);
}

// The status texts of Return to Standard Firmware.
class ReturnTexts : public ReturnObserver {
 public:
  ReturnTexts(CommandHost& host, std::string name) : host_(host), name_(std::move(name)) {}

  void requesting() override { host_.setStatus("Returning " + name_ + " to standard firmware..."); }
  void fallingBack() override {
    host_.setStatus("Return to standard via device OTA unavailable on " + name_ +
                    ". Using host-managed cloud update...");
  }
  void stage(const std::string& s) override { stageReport(host_, name_, s); }

  static void stageReport(CommandHost& host, const std::string& name, const std::string& s) {
    host.setStatus("Host-managed return to standard for " + name + ": " + s);
  }

 private:
  CommandHost& host_;
  std::string name_;
};

}  // namespace

void FirmwareCommands::promptCloudVersionSelection(
    const std::vector<Device>& devices, const std::string& label,
    const std::function<void(OtaVersionSelection)>& onChosen) {
  if (!onChosen) return;
  const Device* asked = nullptr;
  for (const auto& d : devices) {
    if (!isVirtualDevice(d)) {
      asked = &d;
      break;
    }
  }
  if (asked == nullptr) {
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  host_.setStatus("Fetching available cloud versions for " + label + "...");
  const auto context = firmwareContext(host_);
  const Device device = *asked;
  const auto manifest = host_.runner().runInHandler(
      [&] { return fetchCloudManifestForDevice(context.cloud(), "", device); });
  if (!manifest) return;
  if (!*manifest) {
    host_.showError(Error{manifest->error()});
    host_.setStatus("Cloud version list fetch failed: " + manifest->error());
    return;
  }
  const auto choices = parseAvailableVersionChoices(**manifest);
  if (choices.empty()) {
    if (!askYesNo(host_, "Cloud Version",
                  "No version list returned from cloud manifest. Use latest default channel?"))
      return;
    host_.setVersionOverride("");
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto picked = askVersion(host_, label, choices);
  if (!picked) return;
  // The row, not its text, names the choice: a manifest can hold two versions whose labels
  // read alike ("1.0 [special]" spelled out, or "Latest (default channel)").
  const int row = *picked - 1;
  if (row < 0 || row >= static_cast<int>(choices.size()) ||
      trim(choices[static_cast<size_t>(row)].label).empty()) {
    host_.setVersionOverride("");
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto selection = selectionForChoice(choices[static_cast<size_t>(row)]);
  host_.setVersionOverride(selection.version);
  onChosen(selection);
}

void FirmwareCommands::updateOne(const Device& device) {
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock update success for virtual device " + displayLabel(device) + ".");
    return;
  }
  promptCloudVersionSelection(
      {device}, "update " + displayLabel(device),
      [this, device](OtaVersionSelection selection) { updateOneWithSelection(selection, device); });
}

void FirmwareCommands::updateOneWithSelection(const OtaVersionSelection& selection,
                                              const Device& device) {
  host_.runner().runOnWorker([this, selection, device] {
    const std::string name = displayLabel(device);
    host_.startOperationProgress("Update in progress for " + name + "...");
    const auto context = firmwareContext(host_);
    DeviceUpdateRequest request;
    request.selection = selection;
    request.style = UpdateStyle::One;
    request.backupAction = backup_action::kOtaUpdate;
    request.specialAllowed = [this] { return host_.includeSpecial(); };
    request.adminCode = [this, device] { return host_.adminCodeFor(device); };
    OneUpdateTexts texts(host_, name);
    const auto outcome = updateDevice(context, request, device, texts);
    const std::string& err = outcome.error;
    switch (outcome.result) {
      case UpdateResult::Updated:
        host_.setStatus("Update complete for " + name +
                        ". Running firmware: " + orUnknown(outcome.version, "(unknown)"));
        host_.finishOperationProgress(
            "Update complete for " + name + " (" + orUnknown(outcome.version, "unknown") + ")",
            true);
        return;
      case UpdateResult::VersionUnavailable:
        host_.showError(Error{err});
        host_.setStatus("Update canceled: " + err);
        host_.finishOperationProgress("Update canceled for " + name + ".", false);
        return;
      case UpdateResult::SkippedSpecial:
        host_.setStatus(
            "Skipped special build for " + name +
            ". Enable include-special or choose a specific channel to allow OTA updates.");
        host_.finishOperationProgress("Update skipped for " + name + ".", false);
        return;
      case UpdateResult::BackupFailed:
        host_.showError(Error{err});
        host_.setStatus("Backup failed, update canceled for " + name + ".");
        host_.finishOperationProgress("Backup failed for " + name + ".", false);
        return;
      case UpdateResult::UpdateFailed:
        if (isAuthError(err)) {
          const std::string channel = outcome.channel;
          const std::string version = requestedVersion(selection);
          promptDeviceAdminRetry(
              host_, "host-managed OTA update",
              [this, context, channel, version, device, name](const std::string& code) -> Status {
                const auto again = hostManagedCloudUpdate(
                    context.cloud(), code, channel, version,
                    [this, name](const std::string& s) {
                      OneUpdateTexts::stageReport(host_, name, s);
                    },
                    device);
                if (!again) return Error{again.error()};
                return {};
              },
              device);
          host_.finishOperationProgress("Awaiting device-specific admin code for " + name + ".",
                                        false);
          return;
        }
        host_.showError(Error{err});
        host_.setStatus("Update failed: " + err);
        host_.finishOperationProgress("Update failed for " + name + ".", false);
        return;
      case UpdateResult::VerifyFailed:
        host_.showError(Error{err});
        host_.setStatus("Update verification failed for " + name + ": " + err);
        host_.finishOperationProgress("Update failed verification for " + name + ".", false);
        return;
    }
  });
}

void FirmwareCommands::updateAll() {
  const auto devices = host_.agent().listDevices();
  if (devices.empty()) {
    host_.setStatus("No discovered devices to update.");
    return;
  }
  promptCloudVersionSelection(devices, "update all", [this](OtaVersionSelection selection) {
    updateAllWithSelection(selection);
  });
}

void FirmwareCommands::updateAllWithSelection(const OtaVersionSelection& selection) {
  const bool allowSpecial = fleetAllowsSpecial(host_.includeSpecial(), selection);
  const std::string description =
      selection.latest ? std::string("latest default channel")
                       : "version " + selection.version + (selection.special ? " [special]" : "");
  if (!askYesNo(host_, "Confirm Update All",
                "Start OTA update on all discovered devices using " + description + "?"))
    return;
  host_.runner().runOnWorker(
      [this, selection, allowSpecial] { runFleetUpdate(host_, selection, allowSpecial); });
}

void FirmwareCommands::pushFileToOne(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock local firmware install success for virtual device " + name + ".");
    return;
  }
  const auto chosen = host_.options().chooseFile(host_.dialogParent(), "",
                                                 "Firmware Bundle or Binary", {"zip", "bin"});
  if (!chosen) {
    if (!contains(toLower(chosen.error()), "cancel")) host_.showError(Error{chosen.error()});
    return;
  }
  FirmwareBundle firmware;
  if (toLower(trim(*chosen)).ends_with(".zip")) {
    auto bundle = loadFirmwareBundleZip(*chosen);
    if (!bundle) {
      host_.showError(Error{bundle.error()});
      return;
    }
    firmware = std::move(*bundle);
  } else {
    auto app = readFile(*chosen);
    if (!app) {
      host_.showError(Error{app.error()});
      return;
    }
    const auto second =
        host_.options().chooseFile(host_.dialogParent(), "", "Filesystem Binary", {"bin"});
    if (!second) {
      if (!contains(toLower(second.error()), "cancel")) host_.showError(Error{second.error()});
      return;
    }
    auto fs = readFile(*second);
    if (!fs) {
      host_.showError(Error{fs.error()});
      return;
    }
    firmware = firmwareFromBinaries(*chosen, std::move(*app), *second, std::move(*fs));
  }
  const auto modal = host_.showModalProgressFor(host_.dialogParent(), "Local Firmware Install",
                                                "Preparing local firmware install...", false);
  const std::string admin = host_.adminCodeFor(device);
  const bool ran = host_.runner().runInHandler([&] {
    const auto context = firmwareContext(host_);
    const auto saved =
        backupDeviceConfig(context.backup, backup_action::kLocalFirmwareUpload, admin, device);
    if (!saved) {
      modal.close();
      host_.showError(Error{saved.error()});
      host_.setStatus("Backup failed, local firmware install canceled for " + name + ".");
      return;
    }
    // Shared with the retry action, which sends the same bytes and manifests.
    const auto upload = std::make_shared<const PreparedInstall>(
        prepareLocalUpload(host_.agent().client(), admin, device, firmware));
    host_.setStatus("Uploading filesystem + firmware to " + name + "...");
    const Status sent = uploadPreparedInstall(
        host_.agent().client(), device.ip, admin, *upload, [&modal](UploadStep s) {
          modal.update(s == UploadStep::app ? "Uploading application image..."
                                            : "Uploading filesystem image...",
                       0);
        });
    modal.close();
    if (!sent) {
      if (isAuthError(sent.error())) {
        promptDeviceAdminRetry(
            host_, "local firmware install",
            [this, upload, ip = device.ip](const std::string& code) {
              return uploadPreparedInstall(host_.agent().client(), ip, code, *upload);
            },
            device);
        return;
      }
      host_.showError(sent);
      host_.setStatus("Upload failed: " + sent.error());
      return;
    }
    host_.setStatus("Local firmware install started for " + name + ".");
    showInformation(host_, "Local Firmware Install Started",
                    "Upload completed and install started for " + name + ".");
  });
  if (!ran) modal.close();
}

void FirmwareCommands::returnToStandard(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock return-to-standard success for virtual device " + name + ".");
    return;
  }
  const std::string admin = host_.adminCodeFor(device);
  if (!askYesNo(host_, "Return to Standard Firmware",
                "This will install standard firmware from the default channel for " + name +
                    ". Continue?"))
    return;
  host_.runner().runInHandler([&] {
    const auto context = firmwareContext(host_);
    ReturnTexts texts(host_, name);
    const auto outcome = returnToStandardFirmware(context, admin, device, texts);
    const std::string& err = outcome.error;
    switch (outcome.result) {
      case ReturnResult::BackupFailed:
        host_.showError(Error{err});
        host_.setStatus("Backup failed, return-to-standard canceled for " + name + ".");
        return;
      case ReturnResult::Requested:
        host_.setStatus("Return to standard requested for " + name + ".");
        return;
      case ReturnResult::HostManagedStarted:
        host_.setStatus("Host-managed return to standard started for " + name + ".");
        return;
      case ReturnResult::HostManagedFailed:
        if (isAuthError(err)) {
          promptDeviceAdminRetry(
              host_, "host-managed return to standard",
              [this, context, device, name](const std::string& code) {
                return hostManagedReturnToStandard(context, code, device,
                                                   [this, name](const std::string& s) {
                                                     ReturnTexts::stageReport(host_, name, s);
                                                   });
              },
              device);
          return;
        }
        host_.showError(Error{err});
        host_.setStatus("Host-managed return to standard failed: " + err);
        return;
      case ReturnResult::ApplyFailed:
        if (isAuthError(err)) {
          promptDeviceAdminRetry(
              host_, "return to standard",
              [this, ip = device.ip](const std::string& code) {
                return requestOtaApply(host_.agent().client(), ip, code);
              },
              device);
          return;
        }
        host_.showError(Error{err});
        host_.setStatus("Return to standard failed: " + err);
        return;
    }
  });
}

}  // namespace halvo
