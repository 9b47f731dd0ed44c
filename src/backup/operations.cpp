/*
 * Takes backups of controllers and reports each outcome as a ControllerResult. backupController
 * and takeSafetyBackup both hand the reading and saving to backupDeviceConfig and turn its path or
 * failure into the result, while backupControllers runs the first of them over a list through
 * forEachController. The safety variant works on a result that the calling command goes on
 * filling: true lets the change proceed, false means that outcome and reason are already set. It
 * also updates the device address in that result, so the change must be sent with the result's
 * device and not with an earlier copy.
 */
#include "backup/operations.h"

#include "backup/candidates.h"
#include "backup/fetch.h"
#include "common/text.h"

namespace halvo {

ControllerResult backupController(const BackupContext& context, const std::string& action,
                                  const std::string& admin, const Device& device) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  std::string detail;
  // The null argument declines the address where the controller was reached, as no request follows
  // this backup.
  auto saved = backupDeviceConfig(context, action, admin, device, nullptr, &detail);
  if (!saved) return resultFailed(device, Step::Backup, saved.failure());
  auto out = resultDone(device, Step::Backup);
  out.backupPath = std::move(saved).value();
  out.detail = std::move(detail);
  return out;
}

std::vector<ControllerResult> backupControllers(const BackupContext& context,
                                                const std::string& action, const std::string& admin,
                                                const std::vector<Device>& devices,
                                                FleetObserver& observer, std::stop_token stop,
                                                const DeviceCodes& codes) {
  return forEachController(devices, observer, stop, [&](std::size_t, const Device& device) {
    return backupController(context, action, codeToSend(codes, device, admin), device);
  });
}

namespace {

// "Door (chip AA01)": names alone may be shared by two props.
std::string identified(const Device& d) {
  const std::string label = displayLabel(d);
  return isBlank(d.chip) ? label : label + " (chip " + trim(d.chip) + ")";
}

// The controller that answers at the target's address now, when that is another one: a card
// outlives the lease of its address by up to 45 s.
std::optional<Device> otherControllerAt(const DeviceClient& client, const Device& target) {
  // Without a chip or hostname on the target there is nothing to compare, so the check is left out
  // and the backup goes ahead.
  if (isBlank(target.chip) && isBlank(target.hostname)) return std::nullopt;
  auto there = controllerAnsweringAt(client, trim(target.ip));
  // Silence, or an answer without any identity, does not prove that another controller is there;
  // the backup itself then succeeds or reports its own failure.
  if (!there || (isBlank(there->chip) && isBlank(there->hostname))) return std::nullopt;
  if (isSameController(target, *there)) return std::nullopt;
  return there;
}

}  // namespace

bool takeSafetyBackup(const BackupContext& context, const std::string& action,
                      const std::string& admin, const Resume& resume, ControllerResult& result) {
  if (resume.backupTaken()) {
    result.backupPath = resume.backupPath;
    if (!isBlank(resume.address)) result.device.ip = resume.address;
    return true;
  }
  // Sets outcome, step and error together and returns false, so each failing branch can return it
  // directly.
  const auto fail = [&result](Error error) {
    result.outcome = Outcome::Failed;
    result.step = Step::Backup;
    result.error = std::move(error);
    return false;
  };
  if (auto other = otherControllerAt(context.agent.client(), result.device)) {
    return fail(Error{trim(result.device.ip) + " now answers as " + identified(*other) + ", not " +
                          identified(result.device) + "; refresh the list and try again",
                      ErrorKind::NotFound});
  }
  std::string reachedAt;
  std::string detail;
  auto saved = backupDeviceConfig(context, action, admin, result.device, &reachedAt, &detail);
  if (!saved) return fail(saved.failure());
  result.backupPath = std::move(saved).value();
  if (!detail.empty()) addDetail(result, "safety backup: " + detail);
  // The request that follows goes where the backup found this same controller.
  if (!isBlank(reachedAt)) result.device.ip = reachedAt;
  // Asked only after the path and address are stored, so a stop during the backup still leaves a
  // result that names the finished backup.
  if (context.stop.stop_requested()) {
    markSkipped(result, SkipReason::Stopped);
    return false;
  }
  return true;
}

}  // namespace halvo
