#pragma once

#include <string>

#include "client/device_client.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

inline constexpr const char* kConfirmationMismatch = "confirmation mismatch";

// The values that tell the two guarded resets apart. Texts holding "%s" take the display label.
struct GuardedReset {
  std::string virtualStatus;
  bool adminAtStart = false;  // else read when the typed word is accepted
  std::string confirmTitle;
  std::string confirmText;
  std::string wordLabel;
  std::string wordPlaceholder;
  std::string confirmButton;
  int dialogWidth = 0;
  int dialogHeight = 180;
  std::string acceptedWord;  // normalised
  std::string progressTitle;
  std::string backupAction;
  std::string backupFailedStatus;
  std::string sendingStatus;
  std::string sendingProgress;
  std::string path;
  json body;
  std::string retryLabel;
  std::string failurePrefix;
  std::string successStatus;
  std::string infoTitle;
  std::string infoText;
};

const GuardedReset& keepNetworkReset();
const GuardedReset& fullReset();

// The pattern with its "%s" replaced by the label (once, so a label holding "%s" stays as is).
std::string withLabel(const std::string& pattern, const std::string& label);

// Whether the typed confirmation, normalised, is the reset's word.
bool confirmWordAccepted(const GuardedReset& reset, const std::string& typed);

// Sends the reset's request; a refusal in the controller's answer is the error.
Status sendGuardedReset(const DeviceClient& client, const std::string& ip, const std::string& admin,
                        const GuardedReset& reset);

}  // namespace halvo
