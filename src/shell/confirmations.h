#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/device.h"
#include "firmware/bundle.h"
#include "firmware/manifest.h"
#include "shell/flow_dialogs.h"

class QWidget;

namespace halvo {

class CommandHost;

// The question before a change that restarts a controller (Yes and No, No the default).
inline constexpr const char* kRestartConfirmDialogName = "restartConfirmDialog";

// Asks before a cloud update of one controller sends anything. latestVersion is what the
// default channel offers it, when known. A latest update of a special build that the task
// will skip asks nothing. UI thread only.
bool confirmCloudInstall(CommandHost& host, const Device& device,
                         const OtaVersionSelection& selection, const std::string& latestVersion);

// Asks before a local install: the files, the version the bundle declares. UI thread only.
bool confirmLocalInstall(CommandHost& host, const Device& device, const FirmwareBundle& firmware,
                         const std::vector<std::string>& chosenPaths);

// The question that ends the preview of a config push whose IO changes restart the controller.
std::string restartingPushQuestion(const Device& device, const std::string& fileName);

// What a fleet update over these devices will do, for its confirmation: how many controllers,
// the special builds the version replaces, and how many are skipped and why. latestVersion is
// what the default channel offers, when known.
std::string fleetUpdateFacts(const std::vector<Device>& devices,
                             const OtaVersionSelection& selection, bool allowSpecial,
                             const std::string& latestVersion, bool skipCurrent);

// The fleet update's confirmation with those facts and the choices of the last fleet update
// (from the settings); the choices are saved again on Yes. UI thread only.
std::optional<FleetChoices> confirmFleetChoices(CommandHost& host, const std::string& title,
                                                const std::string& question,
                                                const std::vector<Device>& devices,
                                                const OtaVersionSelection& selection,
                                                bool allowSpecial,
                                                const std::string& latestVersion);

// Asks for one controller's own admin code after it refused the job's code, before a retry
// (object name kDeviceCodeDialogName): the code, or nothing after Cancel. UI thread only.
inline constexpr const char* kDeviceCodeDialogName = "deviceCodeDialog";
std::optional<std::string> askControllerCode(QWidget* parent, const Device& device);

// A row of the version list, marked when the controller runs that version.
std::string versionRowLabel(const CloudVersionChoice& choice, const std::string& installed);

// The word a guarded reset wants, in its own dialog that names the controller and says what
// the check ignores.
struct ResetWordAsk {
  std::string word;    // as the operator is asked to type it
  std::string action;  // "reset Vault Door while keeping its network settings"
  std::string button;
  int width = 0;
  int height = 0;
};
inline constexpr const char* kResetWordDialogName = "finalConfirmDialog";
// The typed text, or nothing after Cancel. UI thread only.
std::optional<std::string> askResetWord(CommandHost& host, const ResetWordAsk& ask);

}  // namespace halvo
