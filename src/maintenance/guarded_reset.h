#pragma once

#include <string>

#include "client/device_client.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

inline constexpr const char* kConfirmationMismatch = "confirmation mismatch";

// The two resets that wipe a controller, each guarded by a word the operator types.
enum class ResetKind { KeepNetwork, Factory };

struct ResetSpec {
  std::string word;          // as the operator is asked to type it
  std::string acceptedWord;  // the typed text, normalised, must equal this
  std::string backupAction;
  std::string path;
  json body;
};

const ResetSpec& resetSpec(ResetKind kind);

// Whether the typed confirmation, normalised, is the reset's word.
bool confirmWordAccepted(ResetKind kind, const std::string& typed);

// Sends the reset's request; a refusal in the controller's answer is the error.
Status sendGuardedReset(const DeviceClient& client, const std::string& ip, const std::string& admin,
                        ResetKind kind);

}  // namespace halvo
