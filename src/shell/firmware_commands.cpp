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
#include <mutex>
#include <optional>
#include <stop_token>

#include "backup/job_report.h"
#include "common/files.h"
#include "common/text.h"
#include "firmware/operations.h"
#include "shell/admin_retry.h"
#include "shell/command_host.h"
#include "shell/command_runner.h"
#include "shell/confirmations.h"
#include "shell/flow_dialogs.h"
#include "shell/job_window.h"
#include "shell/result_presenter.h"

namespace halvo {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The fallback text comes from the caller, since the status line says "(unknown)" where a phrase
// already in brackets says "unknown".
std::string orUnknown(const std::string& version, const char* unknown) {
  return isBlank(version) ? std::string(unknown) : version;
}

// Prints the numbers as given, so the caller passes a position that already counts from 1:
// fraction(2, 5) gives "2/5".
std::string fraction(std::size_t i, std::size_t n) {
  return std::to_string(i) + "/" + std::to_string(n);
}

// The version dialog's answer: the chosen row (0 is the latest default channel), or nothing
// after Cancel.
std::optional<int> askVersion(CommandHost& host, const std::string& label,
                              const std::vector<CloudVersionChoice>& choices,
                              const std::string& installed) {
  QDialog dialog(host.dialogParent());
  dialog.setObjectName(kVersionDialogName);
  dialog.setWindowTitle("Select Cloud Version");
  auto* box = new QVBoxLayout(&dialog);
  auto* intro = new QLabel(qs("Choose firmware version/channel for " + label + "."));
  auto* combo = new QComboBox;
  combo->setObjectName("cloudVersionSelect");
  combo->setPlaceholderText("(Select one)");
  combo->addItem(kLatestChoiceLabel);
  for (const auto& c : choices) combo->addItem(qs(versionRowLabel(c, installed)));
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

// A firmware command's inputs, read when it starts. UI thread.
UpdateContext firmwareContext(CommandHost& host) {
  return UpdateContext{host.agent(), host.manifestURL(), backupContextOf(host),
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
  void stage(const StageEvent& e) override { stageReport(host_, name_, e); }
  void rebootReset() override {
    host_.setStatus("Update likely started for " + name_ +
                    " (device connection reset during reboot).");
  }
  void waiting() override {
    host_.setOperationProgress("Waiting for " + name_ + " to come back online...", 0.985);
  }
  void waitReport(const WaitEvent& e) override {
    host_.setOperationProgress(waitText(e), waitProgress(e));
  }

  static void stageReport(CommandHost& host, const std::string& name, const StageEvent& e) {
    const std::string text = "Update for " + name + ": " + stageText(e);
    host.setOperationProgress(text, hostStageProgress(e));
    host.setStatus(text);
  }

 private:
  CommandHost& host_;
  std::string name_;
};

// What tells Update All from Update Selected: the report's job name and the texts.
struct FleetUpdateWords {
  const char* job;
  const char* prefix;  // of the progress and status texts: "Update-all 1/3: ..."
  const char* confirmTitle;
  const char* scope;  // whom the confirmation names
  const char* promptLabel;
  const char* none;
};

constexpr FleetUpdateWords kUpdateAllWords{
    kJobUpdateAll,        "Update-all",
    "Confirm Update All", "all discovered devices",
    "update all",         "No discovered devices to update."};
constexpr FleetUpdateWords kUpdateSelectedWords{
    kJobUpdateSelected, "Update-selected", "Confirm Update Selected",
    "selected devices", "update selected", "No selected devices to update."};

// One run of a fleet update as the operator chose it, with its inputs as they were when it
// started; a retry runs it again unchanged.
struct FleetUpdateJob {
  const FleetUpdateWords* words = &kUpdateAllWords;
  OtaVersionSelection selection;
  bool allowSpecial = false;
  FleetChoices choices;
  std::string admin;
  UpdateContext context;
  std::string retryOf;  // set on a retry: the job it retries
  DeviceCodes codes;    // a retry's own codes of controllers that refused the job's
};

class FleetTexts;

// The texts of one controller inside a fleet update.
class FleetUpdateTexts : public UpdateObserver {
 public:
  FleetUpdateTexts(FleetTexts& fleet, std::size_t index, std::string prefix)
      : fleet_(fleet), index_(index), prefix_(std::move(prefix)) {}

  void resolving() override;
  void backingUp() override;
  void uploading() override;
  void stage(const StageEvent& e) override;
  void waiting() override;
  void waitReport(const WaitEvent& e) override;

  const std::string& prefix() const { return prefix_; }

 private:
  FleetTexts& fleet_;
  std::size_t index_;
  std::string prefix_;
};

// A fleet update's texts: each controller's prefix, steps and outcome, and its row. With
// several controllers at once each has texts of its own, and the bar shows the sum of their
// parts.
class FleetTexts : public FleetUpdateObserver {
 public:
  FleetTexts(CommandHost& host, std::string prefix, const JobRows& rows, std::size_t total)
      : host_(host), prefix_(std::move(prefix)), rows_(rows), texts_(total), parts_(total, 0.0) {}

  void starting(std::size_t index, std::size_t total, const Device& device) override {
    texts_[index] = std::make_unique<FleetUpdateTexts>(
        *this, index, prefix_ + " " + fraction(index + 1, total) + ": " + displayLabel(device));
    const std::string& prefix = texts_[index]->prefix();
    host_.setOperationProgress(prefix, part(index, 0));
    if (isVirtualDevice(device)) return;
    host_.setStatus(prefix + " (backup)...");
    rows_.set(index, "starting");
  }
  UpdateObserver& steps(std::size_t index, std::size_t, const Device&) override {
    return *texts_[index];
  }
  void finished(std::size_t index, std::size_t, const ControllerResult& r) override {
    part(index, 1);
    rows_.finish(index, r);
    if (skippedByStop(r)) return;
    const std::string& prefix = texts_[index]->prefix();
    if (r.outcome == Outcome::Done) {
      host_.setStatus(prefix + " verified (" + orUnknown(r.versionAfter, "unknown") + ")" +
                      detailSuffix(r));
    } else if (r.outcome == Outcome::Failed && r.step == Step::Resolve) {
      host_.setStatus(prefix + " (version unavailable: " + r.error.text + ")");
    } else if (r.outcome == Outcome::Failed && r.step == Step::Send) {
      host_.setStatus(prefix + " (failed: " + r.error.text + ")");
    } else if (r.outcome == Outcome::Failed && r.step == Step::Verify) {
      host_.setStatus(prefix + " (verify failed: " + r.error.text + ")");
    }
  }

  // Sets how far one controller is (0 to 1) and gives the fleet's fraction: one after another
  // that is (i - 1 + f) / n.
  double part(std::size_t index, double f) {
    const std::lock_guard lock(mu_);
    parts_[index] = f;
    double sum = 0;
    for (const double p : parts_) sum += p;
    return sum / (parts_.empty() ? 1.0 : static_cast<double>(parts_.size()));
  }

  CommandHost& host() { return host_; }
  const JobRows& rows() const { return rows_; }

 private:
  CommandHost& host_;
  std::string prefix_;
  const JobRows& rows_;
  // One slot per controller, written when it starts, before anything else reads it.
  std::vector<std::unique_ptr<FleetUpdateTexts>> texts_;
  std::mutex mu_;
  std::vector<double> parts_;
};

void FleetUpdateTexts::resolving() {
  fleet_.rows().set(index_, "checking version");
}
void FleetUpdateTexts::backingUp() {
  fleet_.rows().set(index_, "backing up");
}
void FleetUpdateTexts::uploading() {
  fleet_.host().setStatus(prefix_ + " (host upload)...");
  fleet_.rows().set(index_, "host upload");
}
void FleetUpdateTexts::stage(const StageEvent& e) {
  const std::string step = stageText(e);
  const std::string text = prefix_ + " (" + step + ")";
  fleet_.host().setOperationProgress(text, fleet_.part(index_, hostStageProgress(e)));
  fleet_.host().setStatus(text);
  fleet_.rows().set(index_, step);
}
void FleetUpdateTexts::waiting() {
  fleet_.rows().set(index_, "waiting for restart");
}
void FleetUpdateTexts::waitReport(const WaitEvent& e) {
  const std::string text = waitText(e);
  fleet_.host().setOperationProgress(prefix_ + " (" + text + ")",
                                     fleet_.part(index_, waitProgress(e)));
  fleet_.rows().set(index_, text);
}

// The six counters of a fleet update, then the controllers a stop left out and those already
// on the version, when there are any.
std::string fleetSummary(const std::string& prefix, const std::vector<ControllerResult>& results) {
  std::size_t skippedSpecial = 0, backupFailed = 0, versionUnavailable = 0, verifyFailed = 0,
              failed = 0, stopped = 0, current = 0;
  for (const auto& r : results) {
    if (r.outcome == Outcome::Skipped) {
      stopped += r.skip == SkipReason::Stopped;
      current += r.skip == SkipReason::AlreadyCurrent;
      skippedSpecial += r.skip == SkipReason::SpecialBuild;
    }
    if (r.outcome != Outcome::Failed) continue;
    ++failed;
    backupFailed += r.step == Step::Backup;
    versionUnavailable += r.step == Step::Resolve;
    verifyFailed += r.step == Step::Verify;
  }
  const auto n = [](std::size_t v) { return std::to_string(v); };
  return prefix + (stopped > 0 ? " stopped." : " complete.") + " Targets: " + n(results.size()) +
         ", skipped special: " + n(skippedSpecial) + ", backup failed: " + n(backupFailed) +
         ", version unavailable: " + n(versionUnavailable) + ", verify failed: " + n(verifyFailed) +
         ", failed: " + n(failed) +
         (stopped > 0 ? ", skipped (stopped): " + n(stopped) : std::string()) +
         (current > 0 ? ", already current: " + n(current) : std::string()) + ".";
}

// Update All and Update Selected run their updates, and their Retry Failed, on a worker.
void runFleetWork(CommandHost& host, std::function<void()> work) {
  host.runner().runOnWorkerFor<WindowCommand::UpdateAll, WindowCommand::UpdateSelected>(
      std::move(work));
}

// One run of a fleet update over these devices, from the progress window to the summary. On the
// update's worker.
void runFleetUpdate(CommandHost& host, const FleetUpdateJob& job,
                    const std::vector<Device>& devices) {
  const std::string prefix = job.words->prefix;
  // Stop ends the run after the controllers under way, never inside an upload.
  std::stop_source stop;
  const JobRows rows(host, devices);
  host.startOperationProgress(
      prefix + " in progress...", [stop]() mutable { stop.request_stop(); }, rows.widget());
  DeviceUpdateRequest request;
  request.selection = job.selection;
  request.order = UpdateOrder::BackupThenResolve;
  request.backupAction = backup_action::kOtaUpdateAll;
  request.specialAllowed = job.allowSpecial;
  request.adminCode = job.admin;
  request.deviceCodes = job.codes;
  request.skipCurrent = job.choices.skipCurrent;
  FleetTexts texts(host, prefix, rows, devices.size());
  const auto results = updateControllers(job.context, request, devices, texts, stop.get_token(),
                                         static_cast<std::size_t>(job.choices.atATime));
  const auto n = countResults(results);
  const std::string final =
      n.stopped > 0 ? prefix + " stopped. Skipped (stopped): " + std::to_string(n.stopped) + "."
                    : prefix + " complete.";
  const bool success = n.failed == 0 && n.stopped == 0;
  host.setOperationProgress(final, 1.0);
  const std::string summary = fleetSummary(prefix, results);
  host.setStatus(summary);
  host.finishOperationProgress(final, success, false);
  const std::string report =
      saveJobReport(host, job.context.backup.backupRoot, job.words->job, results);
  showJobSummary(host,
                 JobSummary{success ? "Operation Complete" : "Operation Ended", summary, report,
                            [&host, job, report](std::vector<Device> again, DeviceCodes codes) {
                              auto retry = job;
                              retry.retryOf = retryOfText(job.words->prefix, report);
                              retry.codes = std::move(codes);
                              runFleetWork(host, [&host, retry, again = std::move(again)] {
                                runFleetUpdate(host, retry, again);
                              });
                            },
                            job.retryOf},
                 results);
}

// Starts a fleet update's task: on the devices given, or on the list as it is now. UI thread.
void startFleetUpdate(CommandHost& host, const FleetUpdateWords& words,
                      const OtaVersionSelection& selection, bool allowSpecial,
                      const FleetChoices& choices, std::optional<std::vector<Device>> chosen) {
  auto devices = chosen ? std::move(*chosen) : host.agent().listDevices();
  if (devices.empty()) {
    host.setStatus(words.none);
    return;
  }
  FleetUpdateJob job{
      &words, selection, allowSpecial, choices, host.adminCode(), firmwareContext(host), {}, {}};
  runFleetWork(host, [&host, job = std::move(job), devices = std::move(devices)] {
    runFleetUpdate(host, job, devices);
  });
}

// The confirmation of a fleet update; on Yes its task starts.
void confirmFleetUpdate(CommandHost& host, const FleetUpdateWords& words,
                        const OtaVersionSelection& selection,
                        std::optional<std::vector<Device>> chosen,
                        const std::string& latestVersion) {
  const bool allowSpecial = fleetAllowsSpecial(host.includeSpecial(), selection);
  const std::string description =
      selection.latest ? std::string("latest default channel")
                       : "version " + selection.version + (selection.special ? " [special]" : "");
  const auto choices = confirmFleetChoices(
      host, words.confirmTitle,
      "Start OTA update on " + std::string(words.scope) + " using " + description + "?",
      chosen ? *chosen : host.agent().listDevices(), selection, allowSpecial, latestVersion);
  if (!choices) {
    host.setStatus(canceledText(words.promptLabel));
    return;
  }
  startFleetUpdate(host, words, selection, allowSpecial, *choices, std::move(chosen));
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
  void stage(const StageEvent& e) override { stageReport(host_, name_, e); }

  static void stageReport(CommandHost& host, const std::string& name, const StageEvent& e) {
    host.setStatus("Host-managed return to standard for " + name + ": " + stageText(e));
  }

 private:
  CommandHost& host_;
  std::string name_;
};

// The texts of the window's local install: the modal's steps and the status line.
class InstallTexts : public UpdateObserver {
 public:
  InstallTexts(CommandHost& host, std::string name, ModalProgress modal)
      : host_(host), name_(std::move(name)), modal_(std::move(modal)) {}
  void uploading() override {
    host_.setStatus("Uploading filesystem + firmware to " + name_ + "...");
  }
  void stage(const StageEvent& e) override {
    modal_.update(
        e.image == Image::App ? "Uploading application image..." : "Uploading filesystem image...",
        0);
  }
  void waiting() override {
    modal_.update("Waiting for " + name_ + " to come back online...", 0);
    host_.setStatus("Installed on " + name_ + "; waiting for it to restart...");
  }
  void waitReport(const WaitEvent& e) override { modal_.update(waitText(e), 0); }

 private:
  CommandHost& host_;
  std::string name_;
  ModalProgress modal_;
};

// What a finished local install says: the version read back after the restart, verified when
// the files declared the one they carry.
std::string localInstallOutcome(const std::string& name, const FirmwareBundle& firmware,
                                const ControllerResult& result) {
  const std::string running = orUnknown(trim(result.versionAfter), "an unknown version");
  if (isBlank(firmware.version))
    return "Installed on " + name + "; it now runs " + running +
           " (the files declare no version to check).";
  return "Installed " + running + " on " + name + " (verified)";
}

// Update of one controller: its steps on the operation progress, its ending there and on the
// status line.
ControllerCommand updateCommand(CommandHost& host, const UpdateContext& context,
                                const DeviceUpdateRequest& request, const Device& device) {
  const std::string name = displayLabel(device);
  ControllerCommand command;
  command.operation = true;
  command.work = "the firmware update";
  command.unchanged = "Nothing was installed.";
  command.run = [&host, context, request, device, name](const std::string& admin,
                                                        const Resume& resume) {
    host.startOperationProgress("Update in progress for " + name + "...");
    auto withCode = request;
    withCode.adminCode = admin;
    OneUpdateTexts texts(host, name);
    return updateController(context, withCode, device, texts, resume);
  };
  command.texts = [name](Ending ending, const ControllerResult& r) -> EndingTexts {
    const std::string& err = r.error.text;
    switch (ending) {
      case Ending::Succeeded:
        return {.status = "Update complete for " + name + ". Running firmware: " +
                          orUnknown(r.versionAfter, "(unknown)") + detailSuffix(r),
                .finish = "Update complete for " + name + " (" +
                          orUnknown(r.versionAfter, "unknown") + ")"};
      case Ending::Skipped:
        return {.status = "Skipped special build for " + name +
                          ". Enable include-special or choose a specific channel to allow OTA "
                          "updates.",
                .finish = "Update skipped for " + name + "."};
      case Ending::VersionUnavailable:
        return {.status = "Update canceled: " + err, .finish = "Update canceled for " + name + "."};
      case Ending::BackupFailed:
        return {.status = "Backup failed, update canceled for " + name + ".",
                .finish = "Backup failed for " + name + "."};
      case Ending::VerifyFailed:
        return {.status = "Update verification failed for " + name + ": " + err,
                .finish = "Update failed verification for " + name + "."};
      case Ending::Refused:
        return {.finish = "Awaiting device-specific admin code for " + name + ".",
                .retryLabel = "host-managed OTA update"};
      case Ending::Failed:
        break;
    }
    return {.status = "Update failed: " + err, .finish = "Update failed for " + name + "."};
  };
  return command;
}

// The window's local install: the modal's steps, the status line and its information dialog.
ControllerCommand installCommand(CommandHost& host, const UpdateContext& context,
                                 const Device& device,
                                 std::shared_ptr<const FirmwareBundle> firmware) {
  const std::string name = displayLabel(device);
  ControllerCommand command;
  command.work = "the firmware upload";
  command.unchanged = "Nothing was installed.";
  command.run = [&host, context, device, firmware, name](const std::string& admin,
                                                         const Resume& resume) {
    const auto modal = host.showModalProgressFor(host.dialogParent(), "Local Firmware Install",
                                                 "Preparing local firmware install...", false);
    InstallTexts texts(host, name, modal);
    // As halvoctl install does: the restart is waited for and the running version read back.
    auto result = installFirmware(context, admin, device, *firmware, true, texts, resume);
    modal.close();
    return result;
  };
  command.texts = [name, firmware](Ending ending, const ControllerResult& r) -> EndingTexts {
    switch (ending) {
      case Ending::Succeeded: {
        const std::string text = localInstallOutcome(name, *firmware, r);
        return {.status = text, .infoTitle = "Local Firmware Installed", .infoText = text};
      }
      case Ending::BackupFailed:
        return {.status = "Backup failed, local firmware install canceled for " + name + "."};
      case Ending::VerifyFailed:
        return {.status =
                    "Local firmware install verification failed for " + name + ": " + r.error.text};
      case Ending::Refused:
        return {.retryLabel = "local firmware install"};
      default:
        return {.status = "Upload failed: " + r.error.text};
    }
  };
  return command;
}

// Return to Standard Firmware: the controller's own update, or the host-managed one.
ControllerCommand returnCommand(CommandHost& host, const UpdateContext& context,
                                const Device& device) {
  const std::string name = displayLabel(device);
  ControllerCommand command;
  command.work = "the return to standard firmware";
  command.unchanged = "Nothing was installed.";
  command.run = [&host, context, device, name](const std::string& admin, const Resume& resume) {
    ReturnTexts texts(host, name);
    return halvo::returnToStandard(context, admin, device, texts, resume);
  };
  command.texts = [name](Ending ending, const ControllerResult& r) -> EndingTexts {
    const bool hostManaged = r.step == Step::HostManaged;
    switch (ending) {
      case Ending::Succeeded:
        return {.status = (hostManaged ? "Host-managed return to standard started for " + name + "."
                                       : "Return to standard requested for " + name + ".") +
                          detailSuffix(r)};
      case Ending::BackupFailed:
        return {.status = "Backup failed, return-to-standard canceled for " + name + "."};
      case Ending::Refused:
        return {.retryLabel =
                    hostManaged ? "host-managed return to standard" : "return to standard"};
      default:
        return {.status = (hostManaged ? "Host-managed return to standard failed: "
                                       : "Return to standard failed: ") +
                          r.error.text};
    }
  };
  return command;
}

}  // namespace

void FirmwareCommands::promptCloudVersionSelection(
    const std::vector<Device>& devices, const std::string& label,
    const std::function<void(OtaVersionSelection)>& onChosen) {
  if (!onChosen) return;
  offeredLatest_.clear();
  bool anyReal = false;
  for (const auto& d : devices) anyReal = anyReal || !isVirtualDevice(d);
  if (!anyReal) {
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  host_.setStatus("Fetching available cloud versions for " + label + "...");
  const auto context = firmwareContext(host_);
  using enum WindowCommand;
  const auto offer = host_.runner().runInHandlerFor<Update, UpdateAll, UpdateSelected>(
      [&] { return versionsFor(context, devices); });
  if (!offer) return;
  if (!*offer) {
    const std::string cause = causeText(offer->failure());
    host_.showFailure("The list of firmware versions could not be fetched" +
                          (cause.empty() ? std::string() : " (" + cause + ")") +
                          ". Nothing was sent.",
                      offer->failure());
    host_.setStatus("Cloud version list fetch failed: " + offer->error());
    return;
  }
  const auto& choices = (*offer)->choices;
  for (const auto& c : choices)
    if (c.latest) offeredLatest_ = c.version;
  // Whatever ends the prompt without a choice ends the command: the status says so.
  const std::string canceled = canceledText(label);
  if (choices.empty()) {
    if (!askYesNo(host_, "Cloud Version",
                  "No version list returned from cloud manifest. Use latest default channel?")) {
      host_.setStatus(canceled);
      return;
    }
    host_.setVersionOverride("");
    onChosen(OtaVersionSelection::latestDefault());
    return;
  }
  const auto picked =
      askVersion(host_, label, choices, devices.size() == 1 ? devices.front().fw : std::string());
  if (!picked) {
    host_.setStatus(canceled);
    return;
  }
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
  promptCloudVersionSelection({device}, "update " + displayLabel(device),
                              [this, device](OtaVersionSelection selection) {
                                if (confirmCloudInstall(host_, device, selection, offeredLatest_))
                                  updateOneWithSelection(selection, device);
                                else
                                  host_.setStatus(canceledText("Update " + displayLabel(device)));
                              });
}

void FirmwareCommands::updateOneWithSelection(const OtaVersionSelection& selection,
                                              const Device& device) {
  DeviceUpdateRequest request;
  request.selection = selection;
  request.order = UpdateOrder::ResolveThenBackup;
  request.backupAction = backup_action::kOtaUpdate;
  request.specialAllowed = host_.includeSpecial();
  const auto command = updateCommand(host_, firmwareContext(host_), request, device);
  host_.runner().runOnWorkerFor<WindowCommand::Update>(
      [this, command, admin = host_.adminCode()] { runAndPresent(host_, command, admin); });
}

void FirmwareCommands::updateAll() {
  const auto devices = host_.agent().listDevices();
  if (devices.empty()) {
    host_.setStatus(kUpdateAllWords.none);
    return;
  }
  promptCloudVersionSelection(
      devices, kUpdateAllWords.promptLabel,
      [this](OtaVersionSelection selection) { updateAllWithSelection(selection); });
}

void FirmwareCommands::updateAllWithSelection(const OtaVersionSelection& selection) {
  confirmFleetUpdate(host_, kUpdateAllWords, selection, std::nullopt, offeredLatest_);
}

void FirmwareCommands::startUpdateAll(const OtaVersionSelection& selection,
                                      const FleetChoices& choices) {
  startFleetUpdate(host_, kUpdateAllWords, selection,
                   fleetAllowsSpecial(host_.includeSpecial(), selection), choices, std::nullopt);
}

void FirmwareCommands::updateSelected(std::vector<Device> devices) {
  if (devices.empty()) {
    host_.setStatus(kUpdateSelectedWords.none);
    return;
  }
  promptCloudVersionSelection(
      devices, kUpdateSelectedWords.promptLabel, [this, devices](OtaVersionSelection selection) {
        confirmFleetUpdate(host_, kUpdateSelectedWords, selection, devices, offeredLatest_);
      });
}

void FirmwareCommands::installLocalFirmware(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock local firmware install success for virtual device " + name + ".");
    return;
  }
  const std::string what = "Local firmware install for " + name;
  // Nothing is sent when the files are not chosen or not usable.
  const auto giveUp = [&](const Error& why) {
    const bool cancelled = why.kind == ErrorKind::Cancelled;
    if (!cancelled) host_.showFailure(name + ": " + kFileRefused + ". Nothing was sent.", why);
    host_.setStatus(canceledText(what, cancelled ? std::string() : kFileRefused));
  };
  const auto chosen = host_.options().chooseFile(host_.dialogParent(), "",
                                                 "Firmware Bundle or Binary", {"zip", "bin"});
  if (!chosen) return giveUp(chosen.failure());
  std::vector<std::string> files{*chosen};
  if (!toLower(trim(*chosen)).ends_with(".zip")) {
    const auto second =
        host_.options().chooseFile(host_.dialogParent(), "", "Filesystem Binary", {"bin"});
    if (!second) return giveUp(second.failure());
    files.push_back(*second);
  }
  auto read = readFirmwareFiles(files);
  if (!read) return giveUp(read.failure());
  if (!confirmLocalInstall(host_, device, *read, files)) {
    host_.setStatus(canceledText(what));
    return;
  }
  // Shared with the retry, which sends the same images.
  const auto firmware = std::make_shared<const FirmwareBundle>(std::move(read).value());
  const auto command = installCommand(host_, firmwareContext(host_), device, firmware);
  const std::string admin = host_.adminCode();
  host_.runner().runInHandlerFor<WindowCommand::InstallLocalFirmware>(
      [&] { runAndPresent(host_, command, admin); });
}

void FirmwareCommands::returnToStandard(const Device& device) {
  const std::string name = displayLabel(device);
  if (isVirtualDevice(device)) {
    host_.setStatus("Mock return-to-standard success for virtual device " + name + ".");
    return;
  }
  const std::string admin = host_.adminCode();
  if (!askYesNo(host_, "Return to Standard Firmware",
                "This will install standard firmware from the default channel for " + name +
                    ". Continue?")) {
    host_.setStatus(canceledText("Return to standard for " + name));
    return;
  }
  const auto command = returnCommand(host_, firmwareContext(host_), device);
  host_.runner().runInHandlerFor<WindowCommand::ReturnToStandard>(
      [&] { runAndPresent(host_, command, admin); });
}

}  // namespace halvo
