/*
 * Restores a backup onto a controller in two phases. planRestore only reads: it checks whose
 * backup it is, loads its configuration, fetches the live one and records the differences and
 * whether a restart is needed. restoreBackup then takes a safety backup, sends the plan's
 * configuration and reads the controller back, reporting Done only when both are equal. The
 * restart decision is made against the live configuration at planning time and is not recomputed
 * when sending.
 */
#include "maintenance/restore.h"

#include <algorithm>
#include <filesystem>

#include "backup/config_source.h"
#include "backup/operations.h"
#include "common/text.h"
#include "maintenance/config_push.h"

namespace halvo {
namespace {

// A restarting controller is read again once a second until it answers: as long as a firmware
// restart may take.
inline constexpr int kReadBackAttempts = 120;
// For 120 failed reads the pauses add up to 120 seconds, or 121 with the one before the first read
// after a restart; the reads' own time comes on top.
inline constexpr std::chrono::milliseconds kReadBackPause{1'000};

std::string identified(const std::string& label, const std::string& chip) {
  return chip.empty() ? label : label + " (chip " + chip + ")";
}

// A backup without a chip belongs to the controller whose folder it lies in.
bool sameController(const BackupEntry& backup, const Device& target) {
  // A target without a chip also falls through to the folder test. For a backup in R/D/T the owner
  // is R/D, which must equal the folder that backupDeviceFolder gives the target under R.
  const std::string chip = trim(target.chip);
  if (!backup.chip.empty() && !chip.empty()) return backup.chip == chip;
  const std::filesystem::path owner = std::filesystem::path(backup.folder).parent_path();
  return owner == std::filesystem::path(backupDeviceFolder(owner.parent_path().string(), target));
}

Result<json> readBack(const BackupContext& context, const std::string& admin, const Device& device,
                      bool restarted) {
  const PauseFn pause = context.pause ? context.pause : realPause;
  // Wait first, so that a controller which has not yet gone down is less likely to answer before
  // its restart.
  if (restarted) pause(kReadBackPause);
  Result<json> got = Error{"", ErrorKind::Other};
  for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
    got = fetchLiveConfig(context.agent.client(), admin, device);
    const ErrorKind kind = got.failure().kind;
    // Only Unreachable and ResetDuringRestart are retried; success or another failure ends the
    // loop at once. When the attempts run out, the last error is returned.
    if (got || (kind != ErrorKind::Unreachable && kind != ErrorKind::ResetDuringRestart)) break;
    pause(kReadBackPause);
  }
  return got;
}

ControllerResult failedAt(ControllerResult result, Step step, Error error) {
  result.outcome = Outcome::Failed;
  result.step = step;
  result.error = std::move(error);
  return result;
}

}  // namespace

Result<RestorePlan> planRestore(const DeviceClient& client, const std::string& admin,
                                const Device& target, const BackupEntry& backup, bool replacement,
                                const std::vector<Device>& listed) {
  RestorePlan plan;
  plan.backup = backup;
  plan.source = identified(backup.label(), backup.chip);
  plan.replacement = !sameController(backup, target);
  if (plan.replacement && !replacement)
    return Error{"the backup is of " + plan.source + ", not " +
                     identified(displayLabel(target), trim(target.chip)) +
                     "; a backup of another controller is restored only onto its replacement",
                 ErrorKind::BadInput};
  // Without a chip there is nothing to match in the list, so no warning is given.
  if (plan.replacement && !backup.chip.empty()) {
    const bool stillListed = std::any_of(
        listed.begin(), listed.end(), [&](const Device& d) { return trim(d.chip) == backup.chip; });
    if (stillListed) plan.warning = plan.source + kSharedIdentityWarning;
  }
  auto config = backupConfiguration(backup);
  if (!config) return config.failure();
  if (!config->is_object())
    return Error{backup.configPath + " does not hold a JSON object", ErrorKind::NotAnObject};
  plan.config = std::move(*config);
  auto live = fetchLiveConfig(client, admin, target);
  if (!live) return live.failure();
  plan.preview = previewPush(*live, plan.config);
  // Unlike preview.restarts, this compares the io sections: a backup whose io equals the live one
  // is sent without a restart.
  plan.restarts = member(*live, "io") != member(plan.config, "io");
  return plan;
}

ControllerResult restoreBackup(const BackupContext& context, const std::string& admin,
                               const Device& device, const RestorePlan& plan,
                               MaintenanceObserver& observer, const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  ControllerResult result = resultStarted(device, Step::None);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context, backup_action::kConfigRestore, admin, resume, result))
    return result;
  observer.sending();
  const std::string body = dumpCompact(plan.config);
  if (Status sent =
          pushConfigBytes(context.agent.client(), result.device.ip, admin, body, plan.restarts);
      !sent)
    return failedAt(std::move(result), Step::Send, sent.failure());

  // Copied out first, because the calls below move result in the same argument list that builds
  // the error text.
  const std::string label = result.label();
  auto back = readBack(context, admin, result.device, plan.restarts);
  if (!back)
    return failedAt(
        std::move(result), Step::Verify,
        wrapError("restore of " + label + " not verified: read back failed", back.failure()));
  if (*back != plan.config)
    return failedAt(std::move(result), Step::Verify,
                    Error{"restore of " + label + " not verified: read back differs at " +
                              firstDifference(plan.config, *back),
                          ErrorKind::BadAnswer});
  result.outcome = Outcome::Done;
  result.step = Step::Verify;
  return result;
}

std::string restoredText(const ControllerResult& result, const RestorePlan& plan) {
  return "Restored " + result.label() + " from " + backupTimeText(plan.backup) + " (verified)";
}

}  // namespace halvo
