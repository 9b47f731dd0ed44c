// The firmware commands of the device cards and the control card.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <optional>

#include "common/files.h"
#include "common/text.h"
#include "firmware/update_device.h"
#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"
#include "shell/ui.h"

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
std::optional<int> askVersion(UI& ui, const std::string& label,
                              const std::vector<CloudVersionChoice>& choices) {
  QDialog dialog(ui.win);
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

UpdateContext firmwareContext(UI& ui) {
  return UpdateContext{
      ui.agent, [&ui] { return ui.cloudManifestURL(); },
      BackupContext{ui.agent, [&ui] { return ui.ensureBackupRoot(); }, ui.options.wallNow},
      ui.options.rebootTiming};
}

// The texts of Update on one card.
class OneUpdateTexts : public UpdateObserver {
 public:
  OneUpdateTexts(UI& ui, std::string name) : ui_(ui), name_(std::move(name)) {}

  void resolving() override {
    ui_.setOperationProgress("Resolving selected version for " + name_ + "...", 0.1);
  }
  void backingUp() override {
    ui_.setOperationProgress("Backing up " + name_ + "...", 0.2);
    ui_.setStatus("Preparing update for " + name_ + " (backup)...");
  }
  void uploading() override {
    ui_.setOperationProgress("Starting host-managed cloud update for " + name_ + "...", 0.35);
    ui_.setStatus("Updating " + name_ + " via host-managed cloud upload...");
  }
  void stage(const std::string& s) override { stageReport(ui_, name_, s); }
  void rebootReset() override {
    ui_.setStatus("Update likely started for " + name_ +
                  " (device connection reset during reboot).");
  }
  void waiting() override {
    ui_.setOperationProgress("Waiting for " + name_ + " to come back online...", 0.985);
  }
  void waitReport(const std::string& text, double f) override { ui_.setOperationProgress(text, f); }

  static void stageReport(UI& ui, const std::string& name, const std::string& s) {
    const std::string text = "Update for " + name + ": " + s;
    ui.setOperationProgress(text, hostStageProgress(s));
    ui.setStatus(text);
  }

 private:
  UI& ui_;
  std::string name_;
};

// The texts of one controller inside Update All.
class FleetUpdateTexts : public UpdateObserver {
 public:
  FleetUpdateTexts(UI& ui, std::size_t i, std::size_t n, std::string name)
      : ui_(ui), i_(i), n_(n), prefix_("Update-all " + fraction(i, n) + ": " + std::move(name)) {}

  void uploading() override { ui_.setStatus(prefix_ + " (host upload)..."); }
  void stage(const std::string& s) override {
    const std::string text = prefix_ + " (" + s + ")";
    ui_.setOperationProgress(text, part(hostStageProgress(s)));
    ui_.setStatus(text);
  }
  void waitReport(const std::string& text, double f) override {
    ui_.setOperationProgress(prefix_ + " (" + text + ")", part(f));
  }

  const std::string& prefix() const { return prefix_; }
  double part(double f) const {
    const double divisor = n_ > 0 ? static_cast<double>(n_) : 1.0;
    return (static_cast<double>(i_) - 1 + f) / divisor;
  }

 private:
  UI& ui_;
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

void runFleetUpdate(UI& ui, const OtaVersionSelection& selection, bool allowSpecial) {
  const auto devices = ui.agent.listDevices();
  if (devices.empty()) {
    ui.setStatus("No discovered devices to update.");
    return;
  }
  const std::string admin = ui.currentAdminForDevice(Device{});
  ui.startOperationProgress("Update-all in progress...");
  const auto context = firmwareContext(ui);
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
    FleetUpdateTexts texts(ui, i, n, displayLabel(device));
    ui.setOperationProgress(texts.prefix(), texts.part(0));
    if (isVirtualDevice(device)) continue;
    ui.setStatus(texts.prefix() + " (backup)...");
    const auto outcome = updateDevice(context, request, device, texts);
    switch (outcome.result) {
      case UpdateResult::Updated:
        ui.setStatus(texts.prefix() + " verified (" + orUnknown(outcome.version, "unknown") + ")");
        break;
      case UpdateResult::SkippedSpecial:
        ++counts.skippedSpecial;
        break;
      case UpdateResult::BackupFailed:
        ++counts.backupFailed;
        ++counts.failed;
        break;
      case UpdateResult::VersionUnavailable:
        ui.setStatus(texts.prefix() + " (version unavailable: " + outcome.error + ")");
        ++counts.versionUnavailable;
        ++counts.failed;
        break;
      case UpdateResult::UpdateFailed:
        ui.setStatus(texts.prefix() + " (failed: " + outcome.error + ")");
        ++counts.failed;
        break;
      case UpdateResult::VerifyFailed:
        ui.setStatus(texts.prefix() + " (verify failed: " + outcome.error + ")");
        ++counts.verifyFailed;
        ++counts.failed;
        break;
    }
  }
  ui.setOperationProgress("Update-all complete.", 1.0);
  ui.setStatus(counts.summary());
  ui.finishOperationProgress("Update-all complete.", counts.failed == 0);
}

// The status texts of Return to Standard Firmware.
class ReturnTexts : public ReturnObserver {
 public:
  ReturnTexts(UI& ui, std::string name) : ui_(ui), name_(std::move(name)) {}

  void requesting() override { ui_.setStatus("Returning " + name_ + " to standard firmware..."); }
  void fallingBack() override {
    ui_.setStatus("Return to standard via device OTA unavailable on " + name_ +
                  ". Using host-managed cloud update...");
  }
  void stage(const std::string& s) override { stageReport(ui_, name_, s); }

  static void stageReport(UI& ui, const std::string& name, const std::string& s) {
    ui.setStatus("Host-managed return to standard for " + name + ": " + s);
  }

 private:
  UI& ui_;
  std::string name_;
};

}  // namespace

void UI::promptCloudVersionSelection(const std::vector<Device>& devices, const std::string& label,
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
  setStatus("Fetching available cloud versions for " + label + "...");
  const auto context = firmwareContext(*this);
  const Device device = *asked;
  const auto manifest = runner->runInHandler(
      [&] { return fetchCloudManifestForDevice(context.cloud(), "", device); });
  if (!manifest) return;
  if (!*manifest) {
    showError(Error{manifest->error()});
    setStatus("Cloud version list fetch failed: " + manifest->error());
    return;
  }
  const auto choices = parseAvailableVersionChoices(**manifest);
  if (choices.empty()) {
    if (!askYesNo(*this, "Cloud Version",
                  "No version list returned from cloud manifest. Use latest default channel?"))
      return;
    override->clear();
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto picked = askVersion(*this, label, choices);
  if (!picked) return;
  // The row, not its text, names the choice: a manifest can hold two versions whose labels
  // read alike ("1.0 [special]" spelled out, or "Latest (default channel)").
  const int row = *picked - 1;
  if (row < 0 || row >= static_cast<int>(choices.size()) ||
      trim(choices[static_cast<size_t>(row)].label).empty()) {
    override->clear();
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto selection = selectionForChoice(choices[static_cast<size_t>(row)]);
  override->setText(qs(selection.version));
  onChosen(selection);
}

void UI::updateOne(const Device& device) {
  if (isVirtualDevice(device)) {
    setStatus("Mock update success for virtual device " + displayLabel(device) + ".");
    return;
  }
  promptCloudVersionSelection(
      {device}, "update " + displayLabel(device),
      [this, device](OtaVersionSelection selection) { updateOneWithSelection(selection, device); });
}

void UI::updateOneWithSelection(const OtaVersionSelection& selection, const Device& device) {
  runner->runOnWorker([this, selection, device] {
    const std::string name = displayLabel(device);
    startOperationProgress("Update in progress for " + name + "...");
    const auto context = firmwareContext(*this);
    DeviceUpdateRequest request;
    request.selection = selection;
    request.style = UpdateStyle::One;
    request.backupAction = backup_action::kOtaUpdate;
    request.specialAllowed = [this] {
      bool ticked = false;
      runOnUi([&] { ticked = includeSpecial != nullptr && includeSpecial->isChecked(); });
      return ticked;
    };
    request.adminCode = [this, device] { return currentAdminForDevice(device); };
    OneUpdateTexts texts(*this, name);
    const auto outcome = updateDevice(context, request, device, texts);
    const std::string& err = outcome.error;
    switch (outcome.result) {
      case UpdateResult::Updated:
        setStatus("Update complete for " + name +
                  ". Running firmware: " + orUnknown(outcome.version, "(unknown)"));
        finishOperationProgress(
            "Update complete for " + name + " (" + orUnknown(outcome.version, "unknown") + ")",
            true);
        return;
      case UpdateResult::VersionUnavailable:
        showError(Error{err});
        setStatus("Update canceled: " + err);
        finishOperationProgress("Update canceled for " + name + ".", false);
        return;
      case UpdateResult::SkippedSpecial:
        setStatus("Skipped special build for " + name +
                  ". Enable include-special or choose a specific channel to allow OTA updates.");
        finishOperationProgress("Update skipped for " + name + ".", false);
        return;
      case UpdateResult::BackupFailed:
        showError(Error{err});
        setStatus("Backup failed, update canceled for " + name + ".");
        finishOperationProgress("Backup failed for " + name + ".", false);
        return;
      case UpdateResult::UpdateFailed:
        if (outcome.errorKind == ErrorKind::ControllerRefused) {
          const std::string channel = outcome.channel;
          const std::string version = requestedVersion(selection);
          promptDeviceAdminRetry(
              *this, "host-managed OTA update",
              [this, context, channel, version, device, name](const std::string& code) -> Status {
                const auto again = hostManagedCloudUpdate(
                    context.cloud(), code, channel, version,
                    [this, name](const std::string& s) {
                      OneUpdateTexts::stageReport(*this, name, s);
                    },
                    device);
                if (!again) return Error{again.error()};
                return {};
              },
              device);
          finishOperationProgress("Awaiting device-specific admin code for " + name + ".", false);
          return;
        }
        showError(Error{err});
        setStatus("Update failed: " + err);
        finishOperationProgress("Update failed for " + name + ".", false);
        return;
      case UpdateResult::VerifyFailed:
        showError(Error{err});
        setStatus("Update verification failed for " + name + ": " + err);
        finishOperationProgress("Update failed verification for " + name + ".", false);
        return;
    }
  });
}

void UI::updateAll() {
  const auto devices = agent.listDevices();
  if (devices.empty()) {
    setStatus("No discovered devices to update.");
    return;
  }
  promptCloudVersionSelection(devices, "update all", [this](OtaVersionSelection selection) {
    updateAllWithSelection(selection);
  });
}

void UI::updateAllWithSelection(const OtaVersionSelection& selection) {
  const bool allowSpecial =
      fleetAllowsSpecial(includeSpecial != nullptr && includeSpecial->isChecked(), selection);
  const std::string description =
      selection.latest ? std::string("latest default channel")
                       : "version " + selection.version + (selection.special ? " [special]" : "");
  if (!askYesNo(*this, "Confirm Update All",
                "Start OTA update on all discovered devices using " + description + "?"))
    return;
  runner->runOnWorker(
      [this, selection, allowSpecial] { runFleetUpdate(*this, selection, allowSpecial); });
}

void UI::pushFileToOne(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    setStatus("Mock local firmware install success for virtual device " + name + ".");
    return;
  }
  const auto chosen = options.chooseFile(win, "", "Firmware Bundle or Binary", {"zip", "bin"});
  if (!chosen) {
    if (chosen.failure().kind != ErrorKind::Cancelled) showError(chosen.failure());
    return;
  }
  FirmwareBundle firmware;
  if (toLower(trim(*chosen)).ends_with(".zip")) {
    auto bundle = loadFirmwareBundleZip(*chosen);
    if (!bundle) {
      showError(Error{bundle.error()});
      return;
    }
    firmware = std::move(*bundle);
  } else {
    auto app = readFile(*chosen);
    if (!app) {
      showError(Error{app.error()});
      return;
    }
    const auto second = options.chooseFile(win, "", "Filesystem Binary", {"bin"});
    if (!second) {
      if (second.failure().kind != ErrorKind::Cancelled) showError(second.failure());
      return;
    }
    auto fs = readFile(*second);
    if (!fs) {
      showError(Error{fs.error()});
      return;
    }
    firmware = firmwareFromBinaries(*chosen, std::move(*app), *second, std::move(*fs));
  }
  const auto modal = showModalProgressFor(win, "Local Firmware Install",
                                          "Preparing local firmware install...", false);
  const std::string admin = currentAdminForDevice(device);
  const bool ran = runner->runInHandler([&] {
    const auto context = firmwareContext(*this);
    const auto saved =
        backupDeviceConfig(context.backup, backup_action::kLocalFirmwareUpload, admin, device);
    if (!saved) {
      modal.close();
      showError(Error{saved.error()});
      setStatus("Backup failed, local firmware install canceled for " + name + ".");
      return;
    }
    // Shared with the retry action, which sends the same bytes and manifests.
    const auto upload = std::make_shared<const PreparedInstall>(
        prepareLocalUpload(agent.client(), admin, device, firmware));
    setStatus("Uploading filesystem + firmware to " + name + "...");
    const Status sent =
        uploadPreparedInstall(agent.client(), device.ip, admin, *upload, [&modal](UploadStep s) {
          modal.update(s == UploadStep::app ? "Uploading application image..."
                                            : "Uploading filesystem image...",
                       0);
        });
    modal.close();
    if (!sent) {
      if (sent.failure().kind == ErrorKind::ControllerRefused) {
        promptDeviceAdminRetry(
            *this, "local firmware install",
            [this, upload, ip = device.ip](const std::string& code) {
              return uploadPreparedInstall(agent.client(), ip, code, *upload);
            },
            device);
        return;
      }
      showError(sent);
      setStatus("Upload failed: " + sent.error());
      return;
    }
    setStatus("Local firmware install started for " + name + ".");
    showInformation(*this, "Local Firmware Install Started",
                    "Upload completed and install started for " + name + ".");
  });
  if (!ran) modal.close();
}

void UI::returnToStandard(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    setStatus("Mock return-to-standard success for virtual device " + name + ".");
    return;
  }
  const std::string admin = currentAdminForDevice(device);
  if (!askYesNo(*this, "Return to Standard Firmware",
                "This will install standard firmware from the default channel for " + name +
                    ". Continue?"))
    return;
  runner->runInHandler([&] {
    const auto context = firmwareContext(*this);
    ReturnTexts texts(*this, name);
    const auto outcome = returnToStandardFirmware(context, admin, device, texts);
    const std::string& err = outcome.error;
    switch (outcome.result) {
      case ReturnResult::BackupFailed:
        showError(Error{err});
        setStatus("Backup failed, return-to-standard canceled for " + name + ".");
        return;
      case ReturnResult::Requested:
        setStatus("Return to standard requested for " + name + ".");
        return;
      case ReturnResult::HostManagedStarted:
        setStatus("Host-managed return to standard started for " + name + ".");
        return;
      case ReturnResult::HostManagedFailed:
        if (outcome.errorKind == ErrorKind::ControllerRefused) {
          promptDeviceAdminRetry(
              *this, "host-managed return to standard",
              [this, context, device, name](const std::string& code) {
                return hostManagedReturnToStandard(context, code, device,
                                                   [this, name](const std::string& s) {
                                                     ReturnTexts::stageReport(*this, name, s);
                                                   });
              },
              device);
          return;
        }
        showError(Error{err});
        setStatus("Host-managed return to standard failed: " + err);
        return;
      case ReturnResult::ApplyFailed:
        if (outcome.errorKind == ErrorKind::ControllerRefused) {
          promptDeviceAdminRetry(
              *this, "return to standard",
              [this, ip = device.ip](const std::string& code) {
                return requestOtaApply(agent.client(), ip, code);
              },
              device);
          return;
        }
        showError(Error{err});
        setStatus("Return to standard failed: " + err);
        return;
    }
  });
}

}  // namespace halvo
