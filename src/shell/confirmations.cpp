/*
 * Asks the operator before commands that restart or change controllers, and builds the texts of
 * those questions. Cloud and local installs describe what is sent and share askInstall, which ends
 * in one Yes/No box. A fleet update uses its own dialog, whose facts are worked out again from the
 * device list for the current skip choice. The two typed prompts return nothing on cancel and
 * leave judging the entry to their caller. The dialogs here run modally, so call these functions
 * on the UI thread.
 */
#include "shell/confirmations.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "common/app_config.h"
#include "common/text.h"
#include "discovery/controller_result.h"
#include "firmware/reboot_wait.h"
#include "shell/command_host.h"

namespace halvo {
namespace {

// Follows a semicolon in both texts of askInstall, hence the lower-case start.
const char* kBackedUpFirst = "its settings are backed up first.";

// A firmware text that is empty or only spaces counts as unknown.
std::string runningNow(const Device& device) {
  const std::string fw = trim(device.fw);
  return fw.empty() ? displayLabel(device) + " runs an unknown firmware now."
                    : displayLabel(device) + " runs " + fw + " now.";
}

// A blank version never matches. Without that test, an unknown version and a controller with
// unknown firmware would compare equal and be shown as already installed. Otherwise the trimmed
// texts must be identical.
bool alreadyRuns(const Device& device, const std::string& version) {
  return !isBlank(version) && trim(version) == trim(device.fw);
}

// True only for a click on Yes; Escape or closing the box counts as No.
bool askRestart(CommandHost& host, const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                  host.dialogParent());
  box.setObjectName(kRestartConfirmDialogName);
  // The text contains controller names and versions, which could otherwise be taken for rich text
  // if they held markup.
  box.setTextFormat(Qt::PlainText);
  // Pressing Enter straight away must not restart a controller.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// The question of an install: what goes to the controller, and what it runs before.
bool askInstall(CommandHost& host, const Device& device, const std::string& sending,
                const std::string& version) {
  const std::string name = displayLabel(device);
  // Installing the same version again is allowed, but the question says so first. A blank version
  // takes the ordinary question below.
  if (alreadyRuns(device, version)) {
    return askRestart(host, "Confirm Firmware Install",
                      name + " already runs " + trim(version) + ". Install it again?\n\nSending " +
                          sending + ". " + name + " restarts to install it; " + kBackedUpFirst);
  }
  return askRestart(host, "Confirm Firmware Install",
                    "Install " + sending + " on " + name + "?\n\n" + runningNow(device) +
                        " It restarts to install the new firmware; " + kBackedUpFirst);
}

}  // namespace

bool confirmCloudInstall(CommandHost& host, const Device& device,
                         const OtaVersionSelection& selection, const std::string& latestVersion) {
  // True does not always mean that the operator agreed: for the latest version on a special build,
  // with special builds not included, no dialog is shown. A version chosen by hand is still asked
  // about on such a controller.
  if (selection.latest && isSpecialBuild(device.fw) && !host.includeSpecial()) return true;
  if (!selection.latest)
    return askInstall(host, device, "firmware " + trim(selection.version), selection.version);
  // With the latest version unknown, the question names the channel instead. The empty version
  // passed on keeps askInstall from saying that it is already installed.
  if (isBlank(latestVersion))
    return askInstall(host, device, "the latest firmware of the default channel", "");
  return askInstall(host, device, "the latest firmware (" + trim(latestVersion) + ")",
                    latestVersion);
}

bool confirmLocalInstall(CommandHost& host, const Device& device, const FirmwareBundle& firmware,
                         const std::vector<std::string>& chosenPaths) {
  // One chosen path is shown by its own file name, without the folder: /tmp/fw.zip gives "fw.zip".
  // Otherwise the bundle's two file names are shown.
  const std::string files = chosenPaths.size() == 1
                                ? std::filesystem::path(chosenPaths.front()).filename().string()
                                : firmware.appFileName + " and " + firmware.fsFileName;
  const std::string declared = isBlank(firmware.version)
                                   ? " (no version declared)"
                                   : " (declared version " + trim(firmware.version) + ")";
  // The declared version is passed on even when blank; askInstall then leaves out the "already
  // runs" wording.
  return askInstall(host, device, files + declared, firmware.version);
}

// Only builds the text; showing it and taking the answer is up to the caller.
std::string restartingPushQuestion(const Device& device, const std::string& fileName) {
  const std::string name = displayLabel(device);
  return "Push " + fileName + " to " + name + "?\n\nIt changes the IO settings, so " + name +
         " restarts to apply them. " + runningNow(device) + " Its settings are backed up first.";
}

// Each device lands in at most one group, and the order of the tests decides which. Take a target
// of 2.0, special builds not allowed, skipCurrent on, and four controllers: a virtual one, a
// special build, one on 2.0 and one on 1.9. The text says "Controllers: 4." and skips 1 special
// build, 1 virtual controller and 1 already on 2.0. The one on 1.9 is in no group, as it is simply
// updated.
std::string fleetUpdateFacts(const std::vector<Device>& devices,
                             const OtaVersionSelection& selection, bool allowSpecial,
                             const std::string& latestVersion, bool skipCurrent) {
  // Stays empty when the latest version is unknown; then no controller is counted as current.
  const std::string target = trim(selection.latest ? latestVersion : selection.version);
  std::size_t virtualOnes = 0, specialSkipped = 0, current = 0;
  std::string replaced;
  for (const auto& d : devices) {
    if (isVirtualDevice(d)) {
      ++virtualOnes;
    } else if (isSpecialBuild(d.fw) && !allowSpecial) {
      ++specialSkipped;
    } else if (skipCurrent && !target.empty() && sameFirmwareVersion(d.fw, target)) {
      // Tested before the replaced builds, so a special build that already matches the target is
      // skipped and not listed as replaced.
      ++current;
    } else if (isSpecialBuild(d.fw)) {
      // Only reached with allowSpecial on, so these special builds will be overwritten. They are
      // listed by name and firmware, not just counted.
      replaced += (replaced.empty() ? "" : ", ") + displayLabel(d) + " (" + trim(d.fw) + ")";
    }
  }
  // Picks the word by number: 1 gives "1 special build", 2 gives "2 special builds".
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string text = "Controllers: " + std::to_string(devices.size()) + ".";
  if (!replaced.empty())
    text += std::string("\n") + (selection.latest ? "The latest version" : "The chosen version") +
            " replaces the special builds on " + replaced + ".";
  std::vector<std::string> skipped;
  if (specialSkipped > 0)
    skipped.push_back(count(specialSkipped, "special build", "special builds") +
                      " (Include special builds is not ticked)");
  if (virtualOnes > 0)
    skipped.push_back(count(virtualOnes, "virtual controller", "virtual controllers"));
  if (current > 0) skipped.push_back(std::to_string(current) + " already on " + target);
  std::string reasons;
  for (const auto& r : skipped) reasons += (reasons.empty() ? "" : ", ") + r;
  // The skipped line is always there, with "none" when every controller takes part.
  return text + "\nSkipped: " + (reasons.empty() ? "none" : reasons) + ".";
}

// Opens the dialog with the choices saved last time and saves the new ones for the next. A
// cancelled dialog returns nothing and leaves the saved choices alone.
std::optional<FleetChoices> confirmFleetChoices(CommandHost& host, const std::string& title,
                                                const std::string& question,
                                                const std::vector<Device>& devices,
                                                const OtaVersionSelection& selection,
                                                bool allowSpecial,
                                                const std::string& latestVersion) {
  const int most = static_cast<int>(kMostAtATime);
  // The limit is passed as an int along with the settings, so the stored number is read against
  // it.
  const auto stored = fleetUpdateDefaults(loadAppConfig(), most);
  const auto choices = askFleetUpdate(
      host, title, question, FleetChoices{stored.skipCurrent, stored.atATime},
      [&](bool skipCurrent) {
        // Uses the skipCurrent handed in by the dialog, not the stored one, so the facts match
        // what is ticked. The lambda refers to this function's arguments and must not be called
        // after it returns.
        return fleetUpdateFacts(devices, selection, allowSpecial, latestVersion, skipCurrent);
      });
  // A settings file that cannot be read is left as it is; the run goes ahead all the same.
  if (choices) (void)saveFleetUpdateDefaults({choices->skipCurrent, choices->atATime});
  return choices;
}

// Marks the version that the controller runs now. With blank installed firmware no row is marked.
std::string versionRowLabel(const CloudVersionChoice& choice, const std::string& installed) {
  const bool runs = !isBlank(installed) && trim(choice.version) == trim(installed);
  return runs ? choice.label + " (installed)" : choice.label;
}

// Nothing means cancelled, while an empty string means that Retry was pressed with a blank entry.
// The caller has to tell the two apart.
std::optional<std::string> askControllerCode(QWidget* parent, const Device& device) {
  const std::string name = displayLabel(device);
  QDialog dialog(parent);
  dialog.setObjectName(kDeviceCodeDialogName);
  dialog.setWindowTitle("Device Admin Code");
  auto* box = new QVBoxLayout(&dialog);
  auto* label = new QLabel(QString::fromStdString(name + " refused the admin code. Enter " + name +
                                                  "'s own admin code to retry it."));
  label->setObjectName("deviceCodeText");
  // The controller's name is part of this text and is shown literally.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  box->addWidget(label);
  auto* entry = new QLineEdit;
  entry->setObjectName("deviceCodeEntry");
  entry->setEchoMode(QLineEdit::Password);
  box->addWidget(entry);
  auto* buttons = new QDialogButtonBox;
  auto* retry = buttons->addButton("Retry", QDialogButtonBox::AcceptRole);
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  // Enter in the entry presses Retry.
  retry->setDefault(true);
  QObject::connect(retry, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  entry->setFocus();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // The entry belongs to the dialog on the stack, so its text is copied out before the return
  // destroys both.
  return trim(entry->text().toStdString());
}

// Does not check the word: what was typed comes back untrimmed, and the caller compares it with
// ask.word by the rule the label states. Nothing is returned on cancel.
std::optional<std::string> askResetWord(CommandHost& host, const ResetWordAsk& ask) {
  QDialog dialog(host.dialogParent());
  dialog.setObjectName(kResetWordDialogName);
  dialog.setWindowTitle("Final Confirmation");
  auto* box = new QVBoxLayout(&dialog);
  auto* label = new QLabel(QString::fromStdString(
      "Type " + ask.word + " (case, spaces, - and _ do not matter) to " + ask.action + "."));
  label->setObjectName("confirmWordText");
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  box->addWidget(label);
  auto* entry = new QLineEdit;
  entry->setObjectName("confirmWordEntry");
  entry->setPlaceholderText(QString::fromStdString("Type " + ask.word));
  box->addWidget(entry);
  // Takes up the spare height of the size set below, which keeps the buttons at the bottom edge.
  box->addStretch(1);
  auto* buttons = new QDialogButtonBox;
  auto* run = buttons->addButton(QString::fromStdString(ask.button), QDialogButtonBox::AcceptRole);
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  QObject::connect(run, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  box->addWidget(buttons);
  dialog.resize(ask.width, ask.height);
  entry->setFocus();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return entry->text().toStdString();
}

}  // namespace halvo
