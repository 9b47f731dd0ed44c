#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/device.h"
#include "firmware/manifest.h"
#include "shell/flow_dialogs.h"

namespace halvo {

class CommandHost;

inline constexpr const char* kVersionDialogName = "cloudVersionDialog";

// Update (one, all and selected), Install Local Firmware and Return to Standard Firmware. UI
// thread.
class FirmwareCommands {
 public:
  explicit FirmwareCommands(CommandHost& host) : host_(host) {}

  void updateOne(const Device& device);
  void updateAll();
  // Update All's rules and texts on these devices, "Update-selected" for "Update-all".
  void updateSelected(std::vector<Device> devices);
  void installLocalFirmware(const Device& device);
  void returnToStandard(const Device& device);

  // Asks which version to install (fetching the first non-virtual device's manifest inside
  // the handler); onChosen runs at most once, on the UI thread.
  void promptCloudVersionSelection(const std::vector<Device>& devices, const std::string& label,
                                   const std::function<void(OtaVersionSelection)>& onChosen);
  // Starts the update task of one controller and returns.
  void updateOneWithSelection(const OtaVersionSelection& selection, const Device& device);
  // Asks for confirmation, then starts the update-all task.
  void updateAllWithSelection(const OtaVersionSelection& selection);
  // Starts the update-all task with these choices, without asking.
  void startUpdateAll(const OtaVersionSelection& selection, const FleetChoices& choices);

 private:
  CommandHost& host_;
  std::string offeredLatest_;  // the latest version of the last version list shown
};

}  // namespace halvo
