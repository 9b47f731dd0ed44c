#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "common/result.h"
#include "discovery/agent.h"
#include "discovery/controller_result.h"
#include "discovery/device.h"
#include "firmware/bundle.h"
#include "firmware/host_update.h"
#include "firmware/manifest.h"
#include "firmware/reboot_wait.h"

namespace halvo {

// What the firmware commands need from their caller: the network, where the manifest lives,
// where backups go, and the reboot wait's clock.
struct UpdateContext {
  Agent& agent;
  // The manifest address, resolved once when the command starts (resolveManifestURL).
  std::string manifestURL;
  BackupContext backup;
  WaitTiming timing = WaitTiming::real();
  // The downloaded images of one fleet job; updateControllers sets it for its own job.
  ImageCache* images = nullptr;

  CloudContext cloud() const { return CloudContext{agent.client(), manifestURL, images}; }
};

// The two orders of a cloud update's steps; each also decides whether a reset during the
// restart counts as started.
enum class UpdateOrder {
  // Resolve the channel, check for a special build, read the admin code, back up, install (a
  // connection reset during the restart counts as started), wait. Update of one controller.
  ResolveThenBackup,
  // Check for a special build, back up, resolve the channel, install (every error is a
  // failure), wait. Each controller of Update All.
  BackupThenResolve,
};

struct DeviceUpdateRequest {
  OtaVersionSelection selection;
  UpdateOrder order = UpdateOrder::ResolveThenBackup;
  std::string backupAction;
  // Whether a special build may take an update of the default channel.
  bool specialAllowed = false;
  // The admin code, as the caller read it when the command started.
  std::string adminCode;
  // Codes of single controllers that refused the job's code, sent in its place.
  DeviceCodes deviceCodes;
  // Leave alone a controller already on the version the update would bring (the chosen one,
  // else the one the cloud declares for it), judged by sameFirmwareVersion as the restart check
  // judges: Skipped as SkipReason::AlreadyCurrent, before its backup.
  bool skipCurrent = false;
};

// The steps of one firmware command as they begin, for the caller's texts. Stage events may
// come from the HTTP client's own thread.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void resolving() {}
  virtual void backingUp() {}
  virtual void uploading() {}
  virtual void stage(const StageEvent& event) { (void)event; }
  virtual void rebootReset() {}
  virtual void waiting() {}
  virtual void waitReport(const WaitEvent& event) { (void)event; }
};

// The version to request for a selection: empty for the latest, else the trimmed version.
std::string requestedVersion(const OtaVersionSelection& selection);
// Update All's rule: a special build takes the update when the operator includes special
// builds or chose a version.
bool fleetAllowsSpecial(bool includeSpecial, const OtaVersionSelection& selection);

// --- Versions ---

// What the version prompt offers: the choices the manifest lists for the first controller
// that is not virtual. Without such a controller, asked is false and only the latest is there.
struct VersionOffer {
  bool asked = false;
  Device device;
  std::vector<CloudVersionChoice> choices;
};
Result<VersionOffer> versionsFor(const UpdateContext& context, const std::vector<Device>& devices);

// --- Cloud update ---

// A cloud update of one controller, from the channel to the verified version:
//   Done at Step::Verify (versionAfter: the running version), Skipped for a special build or
//   a virtual controller, Failed at Step::Resolve (version unavailable), Step::Backup,
//   Step::Send (the install) or Step::Verify (the restart did not bring the version).
// A retry resumes with the backup already taken and keeps the restart check and the reset
// tolerance of the first try.
ControllerResult updateController(const UpdateContext& context, const DeviceUpdateRequest& request,
                                  const Device& device, UpdateObserver& observer,
                                  const Resume& resume = {});

// Update All's observer: the fleet's progress and each controller's steps.
class FleetUpdateObserver : public FleetObserver {
 public:
  // The step observer of the controller that is starting; lives until the next call.
  virtual UpdateObserver& steps(std::size_t index, std::size_t total, const Device& device) = 0;
};

// Every device, with Update All's order of steps, up to atATime at once (see
// forEachController; steps is then called from several threads and must give each index an
// observer of its own). Each distinct image is downloaded once for the whole job and kept in
// memory until it returns; a retry is a new job.
std::vector<ControllerResult> updateControllers(const UpdateContext& context,
                                                const DeviceUpdateRequest& request,
                                                const std::vector<Device>& devices,
                                                FleetUpdateObserver& observer,
                                                std::stop_token stop = {}, std::size_t atATime = 1);

// --- Local install ---

// The firmware in the operator's files: one bundle (.zip), or the application image and the
// filesystem image one after the other, each a regular file of at most kBundleEntryLimit
// bytes. Nothing is sent when this fails.
Result<FirmwareBundle> readFirmwareFiles(const std::vector<std::string>& paths);

// Two binaries chosen one by one, as a bundle without a declared version; an empty image
// fails.
Result<FirmwareBundle> firmwareFromBinaries(const std::string& appPath, std::string app,
                                            const std::string& fsPath, std::string fs);

// The uploads of a local install with the authorization block built for this controller.
PreparedInstall prepareLocalUpload(const DeviceClient& client, const std::string& admin,
                                   const Device& device, const FirmwareBundle& firmware);

// A local install: backup ("local-firmware-upload") and both uploads, each announced as
// Stage::LocalUpload; Failed at Step::Backup
// or Step::Send. With waitForRestart, then the reboot wait, which expects the declared version
// when there is one and otherwise takes any answer after the restart: Done at Step::Verify or
// Failed there. Without it: Started at Step::Send once the uploads were taken.
ControllerResult installFirmware(const UpdateContext& context, const std::string& admin,
                                 const Device& device, const FirmwareBundle& firmware,
                                 bool waitForRestart, UpdateObserver& observer,
                                 const Resume& resume = {});

// --- Return to standard firmware ---

// POST /api/ota/apply with "{}": the controller updates itself from its default channel. Any
// answer below HTTP 400 is an acceptance.
Status requestOtaApply(const DeviceClient& client, const std::string& ip, const std::string& admin);

class ReturnObserver {
 public:
  virtual ~ReturnObserver() = default;
  virtual void requesting() {}
  virtual void fallingBack() {}
  virtual void stage(const StageEvent& event) { (void)event; }
};

// Backup ("return-to-standard-firmware"), the request to the controller, and the host-managed
// update of the default channel when the controller has no update system. No reboot wait:
//   Started at Step::Send (the controller took the request) or Step::HostManaged (installed
//   by the host-managed update instead); Failed at Step::Backup, Step::Send or
//   Step::HostManaged.
// A retry after Step::HostManaged goes straight to the host-managed update.
ControllerResult returnToStandard(const UpdateContext& context, const std::string& admin,
                                  const Device& device, ReturnObserver& observer,
                                  const Resume& resume = {});

}  // namespace halvo
