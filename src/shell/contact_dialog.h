#pragma once

#include <map>
#include <string>
#include <vector>

#include "discovery/device.h"

namespace halvo {

class CommandHost;

inline constexpr const char* kContactWindowName = "contactWindow";
inline constexpr const char* kContactSentDialogName = "contactSentDialog";
inline constexpr const char* kContactBusyDialogName = "contactBusyDialog";

// The device options of a contact window: one label per device in the given order, and the
// device each label stands for. A label that an earlier device already produced is told apart
// by the chip (or the ID); the map keeps the last device for a label that still repeats.
struct ContactOptions {
  std::vector<std::string> labels;
  std::map<std::string, Device> byLabel;
};

ContactOptions contactOptions(const std::vector<Device>& devices);

// Opens a contact window over the host's main window and returns.
void openContactWindow(CommandHost& host);

// Sends the messages waiting in the local support queue on a worker, as at start-up, and shows
// how many still wait on the host's control card.
void sendQueuedSupportMessages(CommandHost& host);

// "Not delivered yet. Saved in PATH; it will be sent when the support inbox can be reached."
std::string notDeliveredText(const std::string& queuePath);

}  // namespace halvo
