#include "maintenance/operations.h"

#include <filesystem>

#include "backup/operations.h"
#include "common/files.h"
#include "maintenance/config_push.h"

namespace halvo {
namespace {

ControllerResult sendStep(ControllerResult result, const Status& sent) {
  result.step = Step::Send;
  if (sent) {
    result.outcome = Outcome::Done;
  } else {
    result.outcome = Outcome::Failed;
    result.error = sent.failure();
  }
  return result;
}

}  // namespace

Result<ConfigPush> readConfigPush(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return bytes.failure();
  const auto file = readConfigFile(*bytes);
  if (!file) return file.failure();
  return ConfigPush{std::filesystem::path(path).filename().string(), std::move(*bytes),
                    file->hasIO};
}

ControllerResult pushConfig(const BackupContext& context, const std::string& admin,
                            const Device& device, const ConfigPush& push,
                            MaintenanceObserver& observer, const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, kVirtualSkipReason);
  ControllerResult result = resultStarted(device, Step::None);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context, backup_action::kConfigPush, admin, resume, result)) return result;
  observer.sending();
  Status sent =
      pushConfigBytes(context.agent.client(), result.device.ip, admin, push.bytes, push.reboot);
  return sendStep(std::move(result), std::move(sent));
}

ControllerResult resetController(const BackupContext& context, ResetKind kind,
                                 const std::string& admin, const Device& device,
                                 MaintenanceObserver& observer, const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, kVirtualSkipReason);
  ControllerResult result = resultStarted(device, Step::None);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context, resetSpec(kind).backupAction, admin, resume, result))
    return result;
  observer.sending();
  Status sent = sendGuardedReset(context.agent.client(), result.device.ip, admin, kind);
  return sendStep(std::move(result), std::move(sent));
}

}  // namespace halvo
