#include "maintenance/guarded_reset.h"

#include "backup/backup.h"
#include "maintenance/config_push.h"
#include "backup/path_parts.h"

namespace halvo {

const GuardedReset& keepNetworkReset() {
  static const GuardedReset r{
      .virtualStatus = "Mock keep-network reset success for virtual device %s.",
      .adminAtStart = true,
      .confirmTitle = "Confirm Keep-Network Reset",
      .confirmText = "Reset %s while preserving network settings?",
      .wordLabel = "Type KEEP_NET to confirm.",
      .wordPlaceholder = "Type KEEP_NET",
      .confirmButton = "Run Keep-Network Reset",
      .dialogWidth = 420,
      .acceptedWord = "KEEPNET",
      .progressTitle = "Keep-Network Reset",
      .backupAction = backup_action::kResetKeepNetwork,
      .backupFailedStatus = "Backup failed, keep-network reset canceled for %s.",
      .sendingStatus = "Resetting %s (keep network)...",
      .sendingProgress = "Sending keep-network reset command...",
      .path = "/api/factory_reset_keep_network",
      .body = {{"confirm", "KEEP_NET"}},
      .retryLabel = "keep-network reset",
      .failurePrefix = "Keep-network reset failed: ",
      .successStatus = "Keep-network reset sent for %s.",
      .infoTitle = "Keep-Network Reset Sent",
      .infoText = "Reset command sent for %s.",
  };
  return r;
}

const GuardedReset& fullReset() {
  static const GuardedReset r{
      .virtualStatus = "Mock neuralyze success for virtual device %s.",
      .adminAtStart = false,
      .confirmTitle = "Confirm Neuralyze",
      .confirmText = "Full factory reset %s? A config backup is required first.",
      .wordLabel = "Type NEURALYZE to confirm.",
      .wordPlaceholder = "Type NEURALYZE",
      .confirmButton = "Run Neuralyze",
      .dialogWidth = 360,
      .acceptedWord = "NEURALYZE",
      .progressTitle = "Neuralyze In Progress",
      .backupAction = backup_action::kNeuralyze,
      .backupFailedStatus = "Backup failed, neuralyze canceled for %s.",
      .sendingStatus = "Neuralyzing %s...",
      .sendingProgress = "Sending neuralyze command...",
      .path = "/api/device/neuralyze",
      .body = {{"confirm", "NEURALYZE"}, {"reset", "RESET"}},
      .retryLabel = "neuralyze",
      .failurePrefix = "Neuralyze failed: ",
      .successStatus = "Neuralyze sent for %s.",
      .infoTitle = "Neuralyze Sent",
      .infoText = "Neuralyze command sent for %s.",
  };
  return r;
}

std::string withLabel(const std::string& pattern, const std::string& label) {
  const auto at = pattern.find("%s");
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + label + pattern.substr(at + 2);
}

bool confirmWordAccepted(const GuardedReset& reset, const std::string& typed) {
  return normalizeConfirmText(typed) == reset.acceptedWord;
}

Status sendGuardedReset(const DeviceClient& client, const std::string& ip, const std::string& admin,
                        const GuardedReset& reset) {
  return acceptedOrRefusal(client.proxyJSON(ip, reset.path, admin, reset.body));
}

}  // namespace halvo
