#include "maintenance/operations.h"

#include <filesystem>

#include "backup/config_source.h"
#include "backup/operations.h"
#include "client/device_api.h"
#include "common/files.h"
#include "common/sizes.h"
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

bool unchangedBy(const ConfigPush& push, const std::string& backupPath) {
  if (backupPath.empty()) return false;
  const auto live = readConfigDocument(backupPath);
  const auto file = parseOneValue(push.bytes);
  return live && file && live->config == *file;
}

}  // namespace

Result<ConfigPush> readConfigPush(const std::string& path) {
  // A configuration that a backup cannot read back whole would make every later safety backup
  // of the controller fail, and with it every push that could undo this one.
  auto read = readFileWithin(path, kDeviceFetchLimit);
  if (!read) return read.failure();
  if (read->refusal == BoundedFile::Refusal::NotRegular)
    return Error{"configuration file " + path + " is not a regular file", ErrorKind::BadInput};
  if (read->refusal == BoundedFile::Refusal::TooLarge)
    return Error{"configuration file is " + fileSizeText(read->size) +
                     "; a controller's configuration can be at most " +
                     limitText(kDeviceFetchLimit),
                 ErrorKind::BadInput};
  const auto file = readConfigFile(read->bytes);
  if (!file) return file.failure();
  return ConfigPush{std::filesystem::path(path).filename().string(), std::move(read->bytes),
                    file->hasIO};
}

ControllerResult pushConfig(const BackupContext& context, const std::string& admin,
                            const Device& device, const ConfigPush& push,
                            MaintenanceObserver& observer, const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  ControllerResult result = resultStarted(device, Step::None);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context, backup_action::kConfigPush, admin, resume, result)) return result;
  // The safety backup holds the live configuration: a file equal to it changes nothing.
  if (unchangedBy(push, result.backupPath)) {
    markSkipped(result, SkipReason::NoChange);
    return result;
  }
  observer.sending();
  Status sent =
      pushConfigBytes(context.agent.client(), result.device.ip, admin, push.bytes, push.reboot);
  return sendStep(std::move(result), std::move(sent));
}

ControllerResult resetController(const BackupContext& context, ResetKind kind,
                                 const std::string& admin, const Device& device,
                                 MaintenanceObserver& observer, const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  ControllerResult result = resultStarted(device, Step::None);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context, resetSpec(kind).backupAction, admin, resume, result))
    return result;
  observer.sending();
  Status sent = sendGuardedReset(context.agent.client(), result.device.ip, admin, kind);
  return sendStep(std::move(result), std::move(sent));
}

}  // namespace halvo
