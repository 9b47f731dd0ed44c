#include "backup/operations.h"

namespace halvo {

ControllerResult backupController(const BackupContext& context, const std::string& action,
                                  const std::string& admin, const Device& device) {
  if (isVirtualDevice(device)) return resultSkipped(device, kVirtualSkipReason);
  auto saved = backupDeviceConfig(context, action, admin, device);
  if (!saved) return resultFailed(device, Step::Backup, saved.failure());
  auto out = resultDone(device, Step::Backup);
  out.backupPath = std::move(saved).value();
  return out;
}

std::vector<ControllerResult> backupControllers(const BackupContext& context,
                                                const std::string& action, const std::string& admin,
                                                const std::vector<Device>& devices,
                                                FleetObserver& observer, std::stop_token stop) {
  return forEachController(devices, observer, stop, [&](std::size_t, const Device& device) {
    return backupController(context, action, admin, device);
  });
}

bool takeSafetyBackup(const BackupContext& context, const std::string& action,
                      const std::string& admin, const Resume& resume, ControllerResult& result) {
  if (resume.backupTaken()) {
    result.backupPath = resume.backupPath;
    return true;
  }
  auto saved = backupDeviceConfig(context, action, admin, result.device);
  if (!saved) {
    result.outcome = Outcome::Failed;
    result.step = Step::Backup;
    result.error = saved.failure();
    return false;
  }
  result.backupPath = std::move(saved).value();
  return true;
}

}  // namespace halvo
