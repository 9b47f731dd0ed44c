#include "firmware/update_device.h"

#include <atomic>
#include <filesystem>

#include "client/device_api.h"
#include "common/text.h"
#include "firmware/local_install.h"

namespace halvo {
namespace {

DeviceUpdateOutcome ended(UpdateResult result, const Error& error = {}, std::string channel = {}) {
  DeviceUpdateOutcome out;
  out.result = result;
  out.error = error.text;
  out.errorKind = error.kind;
  out.channel = std::move(channel);
  return out;
}

ReturnOutcome returned(ReturnResult result, const Error& error = {}) {
  return {result, error.text, error.kind};
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

std::string requestedVersion(const OtaVersionSelection& selection) {
  return selection.latest ? std::string() : trim(selection.version);
}

bool fleetAllowsSpecial(bool includeSpecial, const OtaVersionSelection& selection) {
  return includeSpecial || (!selection.latest && !isBlank(selection.version));
}

DeviceUpdateOutcome updateDevice(const UpdateContext& context, const DeviceUpdateRequest& request,
                                 const Device& device, UpdateObserver& observer) {
  const auto& selection = request.selection;
  const bool one = request.style == UpdateStyle::One;
  const std::string previous = trim(device.fw);
  const auto resolve = [&]() -> Result<std::string> {
    if (selection.latest) return std::string();
    observer.resolving();
    return resolveChannelForDeviceVersion(context.cloud(), selection, device);
  };

  std::string channel;
  if (one) {
    auto resolved = resolve();
    if (!resolved) return ended(UpdateResult::VersionUnavailable, resolved.failure());
    channel = *resolved;
    // A chosen version names its channel, so only the default channel leaves the check.
    if (channel.empty() && isSpecialBuild(device.fw) &&
        !(request.specialAllowed && request.specialAllowed()))
      return ended(UpdateResult::SkippedSpecial);
  } else if (isSpecialBuild(device.fw) && !(request.specialAllowed && request.specialAllowed())) {
    return ended(UpdateResult::SkippedSpecial);
  }

  const std::string admin = request.adminCode ? request.adminCode() : std::string();
  observer.backingUp();
  if (auto saved = backupDeviceConfig(context.backup, request.backupAction, admin, device); !saved)
    return ended(UpdateResult::BackupFailed, saved.failure(), channel);

  if (!one) {
    auto resolved = resolve();
    if (!resolved) return ended(UpdateResult::VersionUnavailable, resolved.failure());
    channel = *resolved;
  }

  observer.uploading();
  const std::string version = requestedVersion(selection);
  // Only the application upload asks for the restart that may drop its connection.
  std::atomic<bool> appUploadBegun{false};
  auto update = hostManagedCloudUpdate(
      context.cloud(), admin, channel, version,
      [&](const std::string& s) {
        if (s.starts_with(kAppUploadStage)) appUploadBegun = true;
        observer.stage(s);
      },
      device);
  DeviceUpdateOutcome out;
  out.channel = channel;
  CloudUpdateResult updated;
  if (update) {
    updated = *update;
  } else if (one && appUploadBegun && update.failure().kind == ErrorKind::ResetDuringRestart) {
    // The application upload reached the controller, which restarted before it answered.
    out.rebootReset = true;
    observer.rebootReset();
  } else {
    return ended(UpdateResult::UpdateFailed, update.failure(), channel);
  }

  const std::string expected = rebootExpectedVersion(updated, selection);
  observer.waiting();
  const auto waited = waitForRebootAndVersion(
      context.agent.client(), previous, expected,
      [&observer](const std::string& text, double f) { observer.waitReport(text, f); }, device,
      context.timing);
  out.version = trim(waited.lastSeen);
  if (!waited.ok()) {
    out.result = UpdateResult::VerifyFailed;
    out.error = waited.status.error();
    out.errorKind = waited.status.failure().kind;
    return out;
  }
  out.result = UpdateResult::Updated;
  return out;
}

FirmwareBundle firmwareFromBinaries(const std::string& appPath, std::string app,
                                    const std::string& fsPath, std::string fs) {
  FirmwareBundle out;
  out.appFileName = baseName(appPath);
  out.app = std::move(app);
  out.fsFileName = baseName(fsPath);
  out.fs = std::move(fs);
  return out;
}

PreparedInstall prepareLocalUpload(const DeviceClient& client, const std::string& admin,
                                   const Device& device, const FirmwareBundle& firmware) {
  return prepareLocalInstall(firmware, otaAuthPayloadForDevice(client, admin, device));
}

Result<std::string> installLocalFirmware(const UpdateContext& context, const std::string& admin,
                                         const Device& device, const FirmwareBundle& firmware,
                                         UpdateObserver& observer) {
  observer.backingUp();
  if (auto saved =
          backupDeviceConfig(context.backup, backup_action::kLocalFirmwareUpload, admin, device);
      !saved)
    return saved.failure();
  const auto& client = context.agent.client();
  const auto install = prepareLocalUpload(client, admin, device, firmware);
  observer.uploading();
  const Status sent = uploadPreparedInstall(client, device.ip, admin, install, [&](UploadStep s) {
    observer.stage(s == UploadStep::app ? "uploading application image"
                                        : "uploading filesystem image");
  });
  if (!sent) return sent.failure();
  // Without a declared version there is nothing to compare: any answer after the restart.
  const std::string expected = trim(firmware.version);
  const std::string previous = expected.empty() ? std::string() : trim(device.fw);
  observer.waiting();
  const auto waited = waitForRebootAndVersion(
      client, previous, expected,
      [&observer](const std::string& text, double f) { observer.waitReport(text, f); }, device,
      context.timing);
  if (!waited.ok()) return waited.status.failure();
  return trim(waited.lastSeen);
}

Status requestOtaApply(const DeviceClient& client, const std::string& ip,
                       const std::string& admin) {
  auto answer = client.proxyJSON(ip, kOtaApplyPath, admin, json::object());
  if (!answer) return answer.failure();
  if (auto refusal = apiResponseError(*answer); !refusal.empty())
    return otaApplyError(controllerRefusal(std::move(refusal)));
  return {};
}

Status hostManagedReturnToStandard(const UpdateContext& context, const std::string& admin,
                                   const Device& device, const StageFn& stage) {
  auto update = hostManagedCloudUpdate(context.cloud(), admin, "", "", stage, device);
  if (!update) return update.failure();
  return {};
}

ReturnOutcome returnToStandardFirmware(const UpdateContext& context, const std::string& admin,
                                       const Device& device, ReturnObserver& observer) {
  if (auto saved =
          backupDeviceConfig(context.backup, backup_action::kReturnToStandard, admin, device);
      !saved)
    return returned(ReturnResult::BackupFailed, saved.failure());
  observer.requesting();
  const Status applied = requestOtaApply(context.agent.client(), device.ip, admin);
  if (applied) return returned(ReturnResult::Requested);
  if (applied.failure().kind != ErrorKind::NoUpdateSystem)
    return returned(ReturnResult::ApplyFailed, applied.failure());
  observer.fallingBack();
  const Status installed = hostManagedReturnToStandard(
      context, admin, device, [&observer](const std::string& s) { observer.stage(s); });
  if (!installed) return returned(ReturnResult::HostManagedFailed, installed.failure());
  return returned(ReturnResult::HostManagedStarted);
}

}  // namespace halvo
