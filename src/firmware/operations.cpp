#include "firmware/operations.h"

#include <atomic>
#include <filesystem>

#include "backup/operations.h"
#include "client/device_api.h"
#include "common/files.h"
#include "common/sizes.h"
#include "common/text.h"
#include "common/values.h"
#include "firmware/image_cache.h"
#include "firmware/local_install.h"
#include "firmware/update_check.h"

namespace halvo {
namespace {

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

bool specialLeftAlone(const DeviceUpdateRequest& request, const Device& device) {
  return isSpecialBuild(device.fw) && !request.specialAllowed;
}

// The version an update would bring: the chosen one, else the one the cloud declares for this
// controller now (empty when it declares none).
Result<std::string> incomingVersion(const UpdateContext& context,
                                    const OtaVersionSelection& selection, const Device& device) {
  if (!selection.latest) return trim(selection.version);
  return declaredFirmwareFor(context.cloud(), device);
}

// A chosen binary with the bundle's per-image limit, so that both images are known good before
// the safety backup: a refusal of the second upload would leave a new filesystem beside the
// old application.
Result<std::string> readImageFile(const std::string& path, const char* role) {
  auto file = readFileWithin(path, kBundleEntryLimit);
  if (!file) return file.failure();
  const std::string subject = std::string("firmware ") + role + " image ";
  switch (file->refusal) {
    case BoundedFile::Refusal::NotRegular:
      return Error{subject + path + " is not a regular file", ErrorKind::BadInput};
    case BoundedFile::Refusal::TooLarge:
      return Error{subject + baseName(path) + " is " + fileSizeText(file->size) +
                       "; a firmware image can be at most " + limitText(kBundleEntryLimit),
                   ErrorKind::BadInput};
    case BoundedFile::Refusal::None:
      break;
  }
  return std::move(file->bytes);
}

// Works on the result handed in, so what earlier steps recorded, such as versionAfter, stays in
// the failed one.
ControllerResult failedAt(ControllerResult result, Step step, Error error) {
  result.outcome = Outcome::Failed;
  result.step = step;
  result.error = std::move(error);
  return result;
}

// The restart after an install, expecting a version: Done at Step::Verify or Failed there.
ControllerResult verifyRestart(const UpdateContext& context, ControllerResult result,
                               const std::string& previous, const std::string& expected,
                               UpdateObserver& observer) {
  observer.waiting();
  const auto waited = waitForRebootAndVersion(
      context.agent.client(), previous, expected,
      [&observer](const WaitEvent& e) { observer.waitReport(e); }, result.device, context.timing);
  result.versionAfter = trim(waited.lastSeen);
  if (!waited.ok()) return failedAt(std::move(result), Step::Verify, waited.status.failure());
  result.outcome = Outcome::Done;
  result.step = Step::Verify;
  return result;
}

}  // namespace

// Empty stands for the latest version; buildManifestURLForDevice then sets no version parameter.
std::string requestedVersion(const OtaVersionSelection& selection) {
  return selection.latest ? std::string() : trim(selection.version);
}

// Naming a version counts as consent to replace special builds: "2.0.0" allows it without the
// flag, while a latest selection or a blank version does not.
bool fleetAllowsSpecial(bool includeSpecial, const OtaVersionSelection& selection) {
  return includeSpecial || (!selection.latest && !isBlank(selection.version));
}

// The first device that is not virtual speaks for the whole group, so its manifest alone decides
// the choices. When there is none, asked stays false and no request is made, which callers can
// tell apart from a manifest without choices.
Result<VersionOffer> versionsFor(const UpdateContext& context, const std::vector<Device>& devices) {
  VersionOffer offer;
  for (const auto& d : devices) {
    if (isVirtualDevice(d)) continue;
    offer.asked = true;
    offer.device = d;
    break;
  }
  if (!offer.asked) return offer;
  auto manifest = fetchCloudManifestForDevice(context.cloud(), "", offer.device);
  if (!manifest) return manifest.failure();
  offer.choices = parseAvailableVersionChoices(*manifest);
  return offer;
}

ControllerResult updateController(const UpdateContext& context, const DeviceUpdateRequest& request,
                                  const Device& device, UpdateObserver& observer,
                                  const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  const auto& selection = request.selection;
  const bool resolveFirst = request.order == UpdateOrder::ResolveThenBackup;
  ControllerResult result = resultStarted(device, Step::None);
  const auto resolve = [&]() -> Result<std::string> {
    if (selection.latest) return std::string();
    observer.resolving();
    return resolveChannelForDeviceVersion(context.cloud(), selection, device);
  };

  std::string channel;
  if (resolveFirst) {
    auto resolved = resolve();
    if (!resolved) return failedAt(std::move(result), Step::Resolve, resolved.failure());
    channel = *resolved;
    // A chosen version names its channel, so only the default channel leaves the check.
    if (channel.empty() && specialLeftAlone(request, device))
      return resultSkipped(device, SkipReason::SpecialBuild, device.fw);
  } else if (specialLeftAlone(request, device)) {
    return resultSkipped(device, SkipReason::SpecialBuild, device.fw);
  }

  if (request.skipCurrent && !resume.backupTaken()) {
    observer.resolving();
    auto incoming = incomingVersion(context, selection, device);
    if (!incoming) return failedAt(std::move(result), Step::Resolve, incoming.failure());
    if (sameFirmwareVersion(device.fw, *incoming))
      return resultSkipped(device, SkipReason::AlreadyCurrent, *incoming);
  }

  const std::string admin = codeToSend(request.deviceCodes, device, request.adminCode);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context.backup, request.backupAction, admin, resume, result)) return result;

  if (!resolveFirst) {
    auto resolved = resolve();
    if (!resolved) return failedAt(std::move(result), Step::Resolve, resolved.failure());
    channel = *resolved;
  }

  observer.uploading();
  // Only the application upload asks for the restart that may drop its connection.
  std::atomic<bool> appUploadBegun{false};
  auto update = hostManagedCloudUpdate(
      context.cloud(), admin, channel, requestedVersion(selection),
      [&](const StageEvent& e) {
        if (e.stage == Stage::Uploading && e.image == Image::App) appUploadBegun = true;
        observer.stage(e);
      },
      result.device);
  CloudUpdateResult updated;
  if (update) {
    updated = *update;
    if (updated.unverified) addDetail(result, kNoChecksumNote);
  } else if (resolveFirst && appUploadBegun &&
             update.failure().kind == ErrorKind::ResetDuringRestart) {
    // The application upload reached the controller, which restarted before it answered.
    observer.rebootReset();
  } else {
    return failedAt(std::move(result), Step::Send, update.failure());
  }
  return verifyRestart(context, std::move(result), trim(device.fw),
                       rebootExpectedVersion(updated, selection), observer);
}

std::vector<ControllerResult> updateControllers(const UpdateContext& context,
                                                const DeviceUpdateRequest& request,
                                                const std::vector<Device>& devices,
                                                FleetUpdateObserver& observer, std::stop_token stop,
                                                std::size_t atATime) {
  ImageCache images;
  UpdateContext job = context;
  job.images = &images;
  return forEachController(
      devices, observer, stop,
      [&](std::size_t i, const Device& device) {
        return updateController(job, request, device, observer.steps(i, devices.size(), device));
      },
      atATime);
}

Result<FirmwareBundle> readFirmwareFiles(const std::vector<std::string>& paths) {
  if (paths.size() == 1) return loadFirmwareBundleZip(paths[0]);
  if (paths.size() != 2) return Error{"firmware needs a bundle or two images", ErrorKind::BadInput};
  auto app = readImageFile(paths[0], "app");
  if (!app) return app.failure();
  auto fs = readImageFile(paths[1], "filesystem");
  if (!fs) return fs.failure();
  return firmwareFromBinaries(paths[0], std::move(*app), paths[1], std::move(*fs));
}

Result<FirmwareBundle> firmwareFromBinaries(const std::string& appPath, std::string app,
                                            const std::string& fsPath, std::string fs) {
  // As for a bundle, and before anything is sent: a controller left with a new filesystem and
  // its old application, or an empty image, does not start again.
  if (app.empty())
    return Error{"firmware app image " + baseName(appPath) + " is empty", ErrorKind::BadInput};
  if (fs.empty())
    return Error{"firmware filesystem image " + baseName(fsPath) + " is empty",
                 ErrorKind::BadInput};
  // No version is set, since bare images declare none. The upload manifests therefore carry
  // kLocalUploadVersion, and installFirmware waits without expecting a particular version.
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

ControllerResult installFirmware(const UpdateContext& context, const std::string& admin,
                                 const Device& device, const FirmwareBundle& firmware,
                                 bool waitForRestart, UpdateObserver& observer,
                                 const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  ControllerResult result = resultStarted(device, Step::None);
  if (!resume.backupTaken()) observer.backingUp();
  if (!takeSafetyBackup(context.backup, backup_action::kLocalFirmwareUpload, admin, resume, result))
    return result;
  const auto& client = context.agent.client();
  const auto install = prepareLocalUpload(client, admin, result.device, firmware);
  observer.uploading();
  const Status sent =
      uploadPreparedInstall(client, result.device.ip, admin, install, [&](Image image) {
        observer.stage({Stage::LocalUpload, image});
      });
  if (!sent) return failedAt(std::move(result), Step::Send, sent.failure());
  if (!waitForRestart) {
    result.step = Step::Send;
    return result;
  }
  // Without a declared version there is nothing to compare: any answer after the restart.
  const std::string expected = trim(firmware.version);
  const std::string previous = expected.empty() ? std::string() : trim(device.fw);
  return verifyRestart(context, std::move(result), previous, expected, observer);
}

Status requestOtaApply(const DeviceClient& client, const std::string& ip,
                       const std::string& admin) {
  return client.commandJSON(ip, kOtaApplyPath, admin, json::object());
}

ControllerResult returnToStandard(const UpdateContext& context, const std::string& admin,
                                  const Device& device, ReturnObserver& observer,
                                  const Resume& resume) {
  if (isVirtualDevice(device)) return resultSkipped(device, SkipReason::MockController);
  ControllerResult result = resultStarted(device, Step::None);
  if (!takeSafetyBackup(context.backup, backup_action::kReturnToStandard, admin, resume, result))
    return result;
  if (resume.from != Step::HostManaged) {
    observer.requesting();
    const Status applied = requestOtaApply(context.agent.client(), result.device.ip, admin);
    if (applied) {
      result.step = Step::Send;
      return result;
    }
    if (applied.failure().kind != ErrorKind::NoUpdateSystem)
      return failedAt(std::move(result), Step::Send, applied.failure());
    observer.fallingBack();
  }
  auto update = hostManagedCloudUpdate(
      context.cloud(), admin, "", "", [&observer](const StageEvent& e) { observer.stage(e); },
      result.device);
  if (!update) return failedAt(std::move(result), Step::HostManaged, update.failure());
  if (update->unverified) addDetail(result, kNoChecksumNote);
  result.step = Step::HostManaged;
  return result;
}

}  // namespace halvo
