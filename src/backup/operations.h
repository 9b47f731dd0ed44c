#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "discovery/controller_result.h"

namespace halvo {

// The manual backup of one controller: Done with backupPath, Failed at Step::Backup, or
// Skipped for a virtual controller (never contacted).
ControllerResult backupController(const BackupContext& context, const std::string& action,
                                  const std::string& admin, const Device& device);

// Backup All: every device in turn with the same admin code, or its own one in codes.
std::vector<ControllerResult> backupControllers(const BackupContext& context,
                                                const std::string& action, const std::string& admin,
                                                const std::vector<Device>& devices,
                                                FleetObserver& observer, std::stop_token stop = {},
                                                const DeviceCodes& codes = {});

// The safety backup a command takes before it changes a controller, unless a retry already
// has one. Fills result.backupPath and puts the address where the backup reached the controller
// in result.device.ip, where the change must go; or returns the failure. A controller other than
// the target answering at the target's address fails it before anything is read. A stop
// requested by the end of the backup leaves the result Skipped (SkipReason::Stopped), with its
// backup, and returns false.
bool takeSafetyBackup(const BackupContext& context, const std::string& action,
                      const std::string& admin, const Resume& resume, ControllerResult& result);

}  // namespace halvo
