#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/device.h"
#include "firmware/manifest.h"

namespace halvo {

class CommandHost;

inline constexpr const char* kVersionDialogName = "cloudVersionDialog";

// Update (one and all), Install Local Firmware and Return to Standard Firmware. UI thread.
class FirmwareCommands {
 public:
  explicit FirmwareCommands(CommandHost& host) : host_(host) {}

  void updateOne(const Device& device);
  void updateAll();
  void pushFileToOne(const Device& device);
  void returnToStandard(const Device& device);

  // Asks which version to install (fetching the first non-virtual device's manifest inside
  // the handler); onChosen runs at most once, on the UI thread.
  void promptCloudVersionSelection(const std::vector<Device>& devices, const std::string& label,
                                   const std::function<void(OtaVersionSelection)>& onChosen);
  // Starts the update task of one controller and returns.
  void updateOneWithSelection(const OtaVersionSelection& selection, const Device& device);
  // Asks for confirmation, then starts the update-all task.
  void updateAllWithSelection(const OtaVersionSelection& selection);

 private:
  CommandHost& host_;
};

}  // namespace halvo
