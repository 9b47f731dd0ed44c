#pragma once

#include <string>

#include "backup/backup.h"
#include "discovery/controller_result.h"
#include "maintenance/guarded_reset.h"

namespace halvo {

// A configuration file chosen by the operator, read and checked before anything is sent.
struct ConfigPush {
  std::string fileName;  // the file's base name
  std::string bytes;     // sent unchanged
  bool reboot = false;   // the file touches the IO section, which needs a restart
};

// Reads the file and checks it: a regular file that a backup can read back whole
// (kDeviceFetchLimit), then readConfigFile's checks; or the read error.
Result<ConfigPush> readConfigPush(const std::string& path);

// The steps of a maintenance command as they begin, for the caller's texts.
class MaintenanceObserver {
 public:
  virtual ~MaintenanceObserver() = default;
  virtual void backingUp() {}
  virtual void sending() {}
};

// The safety backup ("config-push"), then the push, and a restart when the file touches the
// IO section: Done at Step::Send, Failed at Step::Backup or Step::Send, Skipped for a virtual
// controller.
ControllerResult pushConfig(const BackupContext& context, const std::string& admin,
                            const Device& device, const ConfigPush& push,
                            MaintenanceObserver& observer, const Resume& resume = {});

// The safety backup, then the reset's request: Done at Step::Send (the controller took it),
// Failed at Step::Backup or Step::Send, Skipped for a virtual controller. The confirmation
// word is the caller's to check first.
ControllerResult resetController(const BackupContext& context, ResetKind kind,
                                 const std::string& admin, const Device& device,
                                 MaintenanceObserver& observer, const Resume& resume = {});

}  // namespace halvo
