#pragma once

#include <string>

#include "backup/backup.h"
#include "backup/history.h"
#include "discovery/controller_result.h"
#include "maintenance/operations.h"
#include "maintenance/push_preview.h"

namespace halvo {

// A restore of one backup onto one controller, prepared before anything is sent.
struct RestorePlan {
  BackupEntry backup;
  json config;          // what is sent: a snapshot-route backup's "config" member
  PushPreview preview;  // from the live configuration to the backup's
  // The restore restarts the controller: the io section of the backup differs from the live one.
  bool restarts = false;
  // The backup is of another controller (another chip): a restore onto a replacement.
  bool replacement = false;
  std::string source;  // the controller the backup came from, "Door (chip AA01)"
  // Set for a replacement whose source controller is still listed: kSharedIdentityWarning.
  std::string warning;
};

inline constexpr const char* kSharedIdentityWarning =
    " is still listed: two controllers would share a name and network settings";

// Reads the backup's configuration and the controller's live one and compares them. A backup of
// another chip is refused unless replacement is asked: "backup is of SOURCE, not TARGET; restore
// it onto a replacement only when TARGET replaces it" (BadInput). `listed` is the current list,
// for the warning. Errors of reading: those of backupConfiguration and fetchLiveConfig.
Result<RestorePlan> planRestore(const DeviceClient& client, const std::string& admin,
                                const Device& target, const BackupEntry& backup, bool replacement,
                                const std::vector<Device>& listed);

// The safety backup ("config-restore"), the push of plan.config (as compact JSON, with the
// push's allow flags), a restart when plan.restarts, then the configuration read back (after the
// restart, as soon as the controller answers again) and compared with what was sent as JSON
// values. Done at Step::Verify with detail "verified"; Failed at Step::Verify with
// "restore of LABEL not verified: read back differs at /path" (or "...: read back failed: cause");
// Failed at Step::Backup or Step::Send as a push fails; Skipped for a virtual controller. A plan
// whose preview changes nothing is still sent: a restore says what the controller holds after it.
ControllerResult restoreBackup(const BackupContext& context, const std::string& admin,
                               const Device& device, const RestorePlan& plan,
                               MaintenanceObserver& observer, const Resume& resume = {});

// "Restored LABEL from TIME (verified)", TIME the backup's backupTimeText.
std::string restoredText(const ControllerResult& result, const RestorePlan& plan);

}  // namespace halvo
