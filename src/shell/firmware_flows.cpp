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
#include "firmware/operations.h"
#include "shell/admin_retry.h"
#include "shell/command_runner.h"
#include "shell/flow_dialogs.h"
#include "shell/ui.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The caller picks the wording for a blank version, so one result can read "(unknown)" on the
// status line and "unknown" on the progress line.
std::string orUnknown(const std::string& version, const char* unknown) {
  return isBlank(version) ? std::string(unknown) : version;
}

// Callers pass a position counted from 1, so the first of three controllers reads "1/3".
std::string fraction(std::size_t i, std::size_t n) {
  return std::to_string(i) + "/" + std::to_string(n);
}

// The version dialog's answer: the chosen row (0 is the latest default channel), or nothing
// after Cancel.
std::optional<int> askVersion(UI& ui, const std::string& label,
                              const std::vector<CloudVersionChoice>& choices) {
  // The dialog lives on the stack and owns the widgets laid out in it, so the combo can still be
  // read after exec() returns, but not after this function does.
  QDialog dialog(ui.win);
  dialog.setObjectName(kVersionDialogName);
  dialog.setWindowTitle("Select Cloud Version");
  auto* box = new QVBoxLayout(&dialog);
  auto* intro = new QLabel(qs("Choose firmware version/channel for " + label + "."));
  auto* combo = new QComboBox;
  combo->setObjectName("cloudVersionSelect");
  combo->setPlaceholderText("(Select one)");
  // This fixed row goes in first, so choices[k] sits at row k + 1. The caller takes the 1 off
  // again; another fixed row here would shift that mapping.
  combo->addItem(kLatestChoiceLabel);
  for (const auto& c : choices) combo->addItem(qs(c.label));
  // With row 0 preselected, pressing Use Selection straight away answers with the latest default
  // channel, even though the combo has a placeholder.
  combo->setCurrentIndex(0);
  auto* note = new QLabel("WiFi/ETH variant is auto-selected per board.");
  // The intro holds a device label, so plain text makes Qt show markup characters in it literally.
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
  // Escape and closing the window reject the dialog too, so they count as Cancel.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return combo->currentIndex();
}

// Bundles what the firmware operations need from the window. The manifest URL and the backup root
// are lambdas, asked for when an operation calls them and not when the context is built. Both hold
// the UI by reference, so each copy of the context, including those kept by a retry, needs the
// window to be alive.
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

  // The steps before the upload use the fixed fractions 0.1, 0.2 and 0.35. After that
  // hostStageProgress places each stage, and 0.985 keeps the bar just short of full while the
  // device reboots.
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
  // Only the status line changes here; the bar keeps the fraction of the last stage.
  void rebootReset() override {
    ui_.setStatus("Update likely started for " + name_ +
                  " (device connection reset during reboot).");
  }
  void waiting() override {
    ui_.setOperationProgress("Waiting for " + name_ + " to come back online...", 0.985);
  }
  // Wait reports move only the bar, so the status line keeps its last text during the wait.
  void waitReport(const std::string& text, double f) override { ui_.setOperationProgress(text, f); }

  // The bar and the status line get the same sentence, but the fraction comes from the bare stage
  // text. Passing the prefixed text to hostStageProgress would give it a different string to
  // judge.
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
  // The position i counts from 1. The second of five controllers gets the prefix "Update-all 2/5:
  // " and its name, built once and reused for each of its texts.
  FleetUpdateTexts(UI& ui, std::size_t i, std::size_t n, std::string name)
      : ui_(ui), i_(i), n_(n), prefix_("Update-all " + fraction(i, n) + ": " + std::move(name)) {}

  void uploading() override { ui_.setStatus(prefix_ + " (host upload)..."); }
  void stage(const std::string& s) override {
    const std::string text = prefix_ + " (" + s + ")";
    ui_.setOperationProgress(text, part(hostStageProgress(s)));
    ui_.setStatus(text);
  }
  // The wait's own fraction covers one controller only, so part() scales it into that controller's
  // share of the whole bar.
  void waitReport(const std::string& text, double f) override {
    ui_.setOperationProgress(prefix_ + " (" + text + ")", part(f));
  }

  const std::string& prefix() const { return prefix_; }
  // Maps a controller's progress f, from 0 to 1, onto the whole run. Controller 2 of 4 at f = 0.5
  // gives (2 - 1 + 0.5) / 4 = 0.375. A total of zero divides by 1 instead, and the position
  // becomes a double before 1 is taken off, so the unsigned value cannot wrap.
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
std::string fleetSummary(const std::vector<ControllerResult>& results) {
  std::size_t skippedSpecial = 0, backupFailed = 0, versionUnavailable = 0, verifyFailed = 0,
              failed = 0;
  for (const auto& r : results) {
    // Virtual devices are skipped for their own reason, so they count among the targets but not as
    // special builds.
    if (r.outcome == Outcome::Skipped && r.reason != kVirtualSkipReason) ++skippedSpecial;
    if (r.outcome != Outcome::Failed) continue;
    ++failed;
    // Each comparison adds 0 or 1, so a failure raises at most one of these three.
    backupFailed += r.step == Step::Backup;
    versionUnavailable += r.step == Step::Resolve;
    verifyFailed += r.step == Step::Verify;
  }
  const auto n = [](std::size_t v) { return std::to_string(v); };
  return "Update-all complete. Targets: " + n(results.size()) +
         ", skipped special: " + n(skippedSpecial) + ", backup failed: " + n(backupFailed) +
         ", version unavailable: " + n(versionUnavailable) + ", verify failed: " + n(verifyFailed) +
         ", failed: " + n(failed) + ".";
}

// Update All's texts: each controller's prefix and steps, and its outcome.
class FleetTexts : public FleetUpdateObserver {
 public:
  explicit FleetTexts(UI& ui) : ui_(ui) {}

  // Must run before steps() and finished() for the same controller, since both dereference texts_.
  // It replaces the previous controller's object, so a reference handed out by steps() is valid
  // only until the next start. The index counts from 0 and the texts count from 1, hence the + 1.
  void starting(std::size_t index, std::size_t total, const Device& device) override {
    texts_ = std::make_unique<FleetUpdateTexts>(ui_, index + 1, total, displayLabel(device));
    ui_.setOperationProgress(texts_->prefix(), texts_->part(0));
    // A virtual device moves the bar but gets no backup status.
    if (!isVirtualDevice(device)) ui_.setStatus(texts_->prefix() + " (backup)...");
  }
  UpdateObserver& steps(std::size_t, std::size_t, const Device&) override { return *texts_; }
  // Sets a closing status for a verified update and for failures at Resolve, Send or Verify. Other
  // results, such as a skip or a failed backup, leave the status line alone and show up only in
  // the final summary.
  void finished(std::size_t, std::size_t, const ControllerResult& r) override {
    const std::string& prefix = texts_->prefix();
    if (r.outcome == Outcome::Done) {
      ui_.setStatus(prefix + " verified (" + orUnknown(r.versionAfter, "unknown") + ")");
    } else if (r.outcome == Outcome::Failed && r.step == Step::Resolve) {
      ui_.setStatus(prefix + " (version unavailable: " + r.error.text + ")");
    } else if (r.outcome == Outcome::Failed && r.step == Step::Send) {
      ui_.setStatus(prefix + " (failed: " + r.error.text + ")");
    } else if (r.outcome == Outcome::Failed && r.step == Step::Verify) {
      ui_.setStatus(prefix + " (verify failed: " + r.error.text + ")");
    }
  }

 private:
  UI& ui_;
  std::unique_ptr<FleetUpdateTexts> texts_;
};

// Runs the whole fleet update on the worker thread and reports one summary. The devices are listed
// again here, so the run covers those known now, which may differ from the list the version dialog
// was opened for.
void runFleetUpdate(UI& ui, const OtaVersionSelection& selection, bool allowSpecial) {
  const auto devices = ui.agent.listDevices();
  if (devices.empty()) {
    ui.setStatus("No discovered devices to update.");
    return;
  }
  // The code is looked up once, with an empty Device, and the same value serves each controller.
  // This run offers no prompt for a device-specific code; a refusal ends up in the results.
  const std::string admin = ui.currentAdminForDevice(Device{});
  ui.startOperationProgress("Update-all in progress...");
  DeviceUpdateRequest request;
  request.selection = selection;
  request.style = UpdateStyle::Fleet;
  request.backupAction = backup_action::kOtaUpdateAll;
  // The answer was fixed before the worker started, so ticking the checkbox during the run changes
  // nothing.
  request.specialAllowed = [allowSpecial] { return allowSpecial; };
  request.adminCode = [admin] { return admin; };
  FleetTexts texts(ui);
  const auto results = updateControllers(firmwareContext(ui), request, devices, texts);
  bool anyFailed = false;
  // Skipped controllers do not spoil the run; one failed controller makes it finish as
  // unsuccessful.
  for (const auto& r : results) anyFailed = anyFailed || r.outcome == Outcome::Failed;
  ui.setOperationProgress("Update-all complete.", 1.0);
  ui.setStatus(fleetSummary(results));
  ui.finishOperationProgress("Update-all complete.", !anyFailed);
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

  // Return to Standard opens no progress bar, so its stages go to the status line only.
  static void stageReport(UI& ui, const std::string& name, const std::string& s) {
    ui.setStatus("Host-managed return to standard for " + name + ": " + s);
  }

 private:
  UI& ui_;
  std::string name_;
};

// The texts of the window's local install: the modal's steps and the status line.
class InstallTexts : public UpdateObserver {
 public:
  InstallTexts(UI& ui, std::string name, ModalProgress modal)
      : ui_(ui), name_(std::move(name)), modal_(std::move(modal)) {}
  void uploading() override {
    ui_.setStatus("Uploading filesystem + firmware to " + name_ + "...");
  }
  // Stages other than kUploadingAppImage show the filesystem text, so a new kind of stage would
  // need its own case here. The fraction stays 0 because the stage text carries no amount.
  void stage(const std::string& s) override {
    modal_.update(s == kUploadingAppImage ? "Uploading application image..."
                                          : "Uploading filesystem image...",
                  0);
  }

 private:
  UI& ui_;
  std::string name_;
  ModalProgress modal_;
};

}  // namespace

// Settles which version to install and then calls onChosen at most once. Cancel, a failed fetch
// and a No to the fallback question return without calling it, so callers must put whatever
// follows a choice into the callback.
void UI::promptCloudVersionSelection(const std::vector<Device>& devices, const std::string& label,
                                     const std::function<void(OtaVersionSelection)>& onChosen) {
  if (!onChosen) return;
  // When no device is real there is nothing to look up, so the default is chosen without a fetch
  // or a dialog. An empty list takes this path too.
  bool anyReal = false;
  for (const auto& d : devices) anyReal = anyReal || !isVirtualDevice(d);
  if (!anyReal) {
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  setStatus("Fetching available cloud versions for " + label + "...");
  const auto context = firmwareContext(*this);
  const auto offer = runner->runInHandler([&] { return versionsFor(context, devices); });
  // There are two layers to check, in this order: the outer one is empty when the runner delivered
  // no result, and the inner one holds either the choices or the text of the fetch error.
  if (!offer) return;
  if (!*offer) {
    showError(Error{offer->error()});
    setStatus("Cloud version list fetch failed: " + offer->error());
    return;
  }
  // This refers into offer, which therefore has to stay in scope until the selection is made.
  const auto& choices = (*offer)->choices;
  if (choices.empty()) {
    if (!askYesNo(*this, "Cloud Version",
                  "No version list returned from cloud manifest. Use latest default channel?"))
      return;
    // The override field is cleared whenever the default is taken here, so it does not go on
    // showing a version picked earlier.
    override->clear();
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto picked = askVersion(*this, label, choices);
  if (!picked) return;
  // The row, not its text, names the choice: a manifest can hold two versions whose labels
  // read alike ("1.0 [special]" spelled out, or "Latest (default channel)").
  const int row = *picked - 1;
  // A combo without a current row answers -1 and ends up here as -2. A choice with a blank label
  // also falls back to the default. The range test comes first because the label lookup needs a
  // valid index.
  if (row < 0 || row >= static_cast<int>(choices.size()) ||
      trim(choices[static_cast<size_t>(row)].label).empty()) {
    override->clear();
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto selection = selectionForChoice(choices[static_cast<size_t>(row)]);
  // The field shows the version before the callback runs, so it already agrees with the selection
  // when the update starts.
  override->setText(qs(selection.version));
  onChosen(selection);
}

// Virtual devices end here with a mock message and never reach the version prompt or the worker.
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
  // The worker gets its own copies of the selection and the device, so it does not depend on the
  // caller's references staying valid.
  runner->runOnWorker([this, selection, device] {
    const std::string name = displayLabel(device);
    startOperationProgress("Update in progress for " + name + "...");
    const auto context = firmwareContext(*this);
    DeviceUpdateRequest request;
    request.selection = selection;
    request.style = UpdateStyle::One;
    request.backupAction = backup_action::kOtaUpdate;
    // Called from the worker, so the checkbox is read through runOnUi, because Qt widgets may only
    // be touched on the UI thread. The result comes back through a reference to a local, which
    // relies on runOnUi having finished when it returns.
    request.specialAllowed = [this] {
      bool ticked = false;
      runOnUi([&] { ticked = includeSpecial != nullptr && includeSpecial->isChecked(); });
      return ticked;
    };
    // The code is looked up when the update asks for it, not when the button was pressed.
    request.adminCode = [this, device] { return currentAdminForDevice(device); };
    OneUpdateTexts texts(*this, name);
    const auto result = updateController(context, request, device, texts);
    const std::string& err = result.error.text;
    switch (result.outcome) {
      // An update that only started shares the success texts; if it has no version to report, they
      // say "(unknown)" and "unknown".
      case Outcome::Done:
      case Outcome::Started:
        setStatus("Update complete for " + name +
                  ". Running firmware: " + orUnknown(result.versionAfter, "(unknown)"));
        finishOperationProgress(
            "Update complete for " + name + " (" + orUnknown(result.versionAfter, "unknown") + ")",
            true);
        return;
      // A skip is no error, so no dialog opens, but the progress still finishes as unsuccessful.
      case Outcome::Skipped:
        setStatus("Skipped special build for " + name +
                  ". Enable include-special or choose a specific channel to allow OTA updates.");
        finishOperationProgress("Update skipped for " + name + ".", false);
        return;
      case Outcome::Failed:
        break;
    }
    // Resolve, Backup and Verify failures return from this switch. Only failures at other steps
    // get as far as the refusal check, so a code refused during the backup is reported as a failed
    // backup and brings up no retry prompt.
    switch (result.step) {
      case Step::Resolve:
        showError(result.error);
        setStatus("Update canceled: " + err);
        finishOperationProgress("Update canceled for " + name + ".", false);
        return;
      case Step::Backup:
        showError(result.error);
        setStatus("Backup failed, update canceled for " + name + ".");
        finishOperationProgress("Backup failed for " + name + ".", false);
        return;
      case Step::Verify:
        showError(result.error);
        setStatus("Update verification failed for " + name + ": " + err);
        finishOperationProgress("Update failed verification for " + name + ".", false);
        return;
      default:
        break;
    }
    if (refusedByController(result)) {
      // The retry callback captures the context, request, device and name by value because it can
      // run after this worker function has returned. The typed code reaches it together with the
      // Resume that goes on to updateController.
      promptDeviceAdminRetry(*this, "host-managed OTA update",
                             retryFrom(result,
                                       [this, context, request, device, name](
                                           const std::string& code, const Resume& resume) {
                                         // The captured request is const inside the lambda, so
                                         // each retry edits a copy. Only the admin code changes;
                                         // the selection, the style and the special-build question
                                         // stay as they were.
                                         auto again = request;
                                         again.adminCode = [code] { return code; };
                                         OneUpdateTexts retryTexts(*this, name);
                                         return updateController(context, again, device, retryTexts,
                                                                 resume);
                                       }),
                             device);
      // This attempt's progress ends here as unsuccessful. A retry reports through its own
      // OneUpdateTexts.
      finishOperationProgress("Awaiting device-specific admin code for " + name + ".", false);
      return;
    }
    showError(result.error);
    setStatus("Update failed: " + err);
    finishOperationProgress("Update failed for " + name + ".", false);
  });
}

void UI::updateAll() {
  const auto devices = agent.listDevices();
  // Checked before the prompt, because the prompt would take an empty list for an all-virtual one
  // and choose the default.
  if (devices.empty()) {
    setStatus("No discovered devices to update.");
    return;
  }
  promptCloudVersionSelection(devices, "update all", [this](OtaVersionSelection selection) {
    updateAllWithSelection(selection);
  });
}

void UI::updateAllWithSelection(const OtaVersionSelection& selection) {
  // The checkbox is read here, before the worker starts, and combined with the selection into one
  // answer for the whole fleet.
  const bool allowSpecial =
      fleetAllowsSpecial(includeSpecial != nullptr && includeSpecial->isChecked(), selection);
  // A special version 1.2 reads "version 1.2 [special]"; for the latest channel the version string
  // is not used.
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
  // Cancelling the file dialog arrives as a failure as well, so it is filtered out to end quietly.
  if (!chosen) {
    if (chosen.failure().kind != ErrorKind::Cancelled) showError(chosen.failure());
    return;
  }
  std::vector<std::string> files{*chosen};
  // A zip is taken as the whole bundle. With another file the operator must also choose the
  // filesystem image, which becomes the second entry. Case and outer spaces do not matter:
  // "Build.ZIP" counts as a zip.
  if (!toLower(trim(*chosen)).ends_with(".zip")) {
    const auto second = options.chooseFile(win, "", "Filesystem Binary", {"bin"});
    if (!second) {
      if (second.failure().kind != ErrorKind::Cancelled) showError(second.failure());
      return;
    }
    files.push_back(*second);
  }
  // The files are read before the modal opens, so a bad file needs only an error dialog and no
  // contact with the device.
  auto read = readFirmwareFiles(files);
  if (!read) {
    showError(read.failure());
    return;
  }
  // Shared with the retry, which sends the same images.
  const auto firmware = std::make_shared<const FirmwareBundle>(std::move(read).value());
  const auto modal = showModalProgressFor(win, "Local Firmware Install",
                                          "Preparing local firmware install...", false);
  const std::string admin = currentAdminForDevice(device);
  // The lambda captures locals by reference, which relies on runInHandler being done with it on
  // return. Its result tells whether the body ran.
  const bool ran = runner->runInHandler([&] {
    const auto context = firmwareContext(*this);
    InstallTexts texts(*this, name, modal);
    const auto result = installFirmware(context, admin, device, *firmware, false, texts);
    // Closed before the result is examined, so the dialogs below do not open over a progress
    // window.
    modal.close();
    if (result.outcome != Outcome::Failed) {
      setStatus("Local firmware install started for " + name + ".");
      showInformation(*this, "Local Firmware Install Started",
                      "Upload completed and install started for " + name + ".");
      return;
    }
    if (result.step == Step::Backup) {
      showError(result.error);
      setStatus("Backup failed, local firmware install canceled for " + name + ".");
      return;
    }
    if (refusedByController(result)) {
      promptDeviceAdminRetry(
          *this, "local firmware install",
          retryFrom(result,
                    [context, device, firmware](const std::string& code, const Resume& resume) {
                      // The modal is gone by the time of a retry, so the steps go to a plain
                      // observer. The captured shared pointer keeps the images alive after this
                      // function has returned.
                      UpdateObserver quiet;
                      return installFirmware(context, code, device, *firmware, false, quiet,
                                             resume);
                    }),
          device);
      return;
    }
    showError(result.error);
    setStatus("Upload failed: " + result.error.text);
  });
  // The body closes the modal itself; if it did not run, the modal would stay open without this.
  if (!ran) modal.close();
}

void UI::returnToStandard(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    setStatus("Mock return-to-standard success for virtual device " + name + ".");
    return;
  }
  // Read before the question, so the first attempt uses the code that was current when the command
  // began.
  const std::string admin = currentAdminForDevice(device);
  if (!askYesNo(*this, "Return to Standard Firmware",
                "This will install standard firmware from the default channel for " + name +
                    ". Continue?"))
    return;
  runner->runInHandler([&] {
    const auto context = firmwareContext(*this);
    ReturnTexts texts(*this, name);
    // The qualification is needed: inside this method the plain name finds UI::returnToStandard
    // and hides the free function.
    const auto result = halvo::returnToStandard(context, admin, device, texts);
    const std::string& err = result.error.text;
    // The step shows which route the result came from, the device's own OTA or the host-managed
    // upload. It selects the wording for success, retry and failure alike.
    const bool hostManaged = result.step == Step::HostManaged;
    if (result.outcome != Outcome::Failed) {
      setStatus(hostManaged ? "Host-managed return to standard started for " + name + "."
                            : "Return to standard requested for " + name + ".");
      return;
    }
    // Checked ahead of the refusal, so a code refused during the backup cancels the command
    // without a retry prompt.
    if (result.step == Step::Backup) {
      showError(result.error);
      setStatus("Backup failed, return-to-standard canceled for " + name + ".");
      return;
    }
    if (refusedByController(result)) {
      promptDeviceAdminRetry(
          *this, hostManaged ? "host-managed return to standard" : "return to standard",
          retryFrom(result,
                    [this, context, device, name](const std::string& code, const Resume& resume) {
                      // The first observer is a local of the handler, so the retry builds its own
                      // and keeps reporting on the status line.
                      ReturnTexts retryTexts(*this, name);
                      return halvo::returnToStandard(context, code, device, retryTexts, resume);
                    }),
          device);
      return;
    }
    showError(result.error);
    setStatus(
        (hostManaged ? "Host-managed return to standard failed: " : "Return to standard failed: ") +
        err);
  });
}

}  // namespace halvo
