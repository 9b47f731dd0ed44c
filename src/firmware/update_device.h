#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "discovery/agent.h"
#include "discovery/device.h"
#include "firmware/bundle.h"
#include "firmware/host_update.h"
#include "firmware/manifest.h"
#include "firmware/reboot_wait.h"
#include "maintenance/backup.h"

namespace halvo {

// What the firmware commands need from their caller: the network, where the manifest lives,
// where backups go, and the reboot wait's clock.
struct UpdateContext {
  Agent& agent;
  // The manifest address setting, read anew for every request.
  std::function<std::string()> manifestURL;
  BackupContext backup;
  WaitTiming timing = WaitTiming::real();

  CloudContext cloud() const { return CloudContext{agent.client(), manifestURL()}; }
};

// The two cloud update commands differ in the order of their steps and in their tolerance.
enum class UpdateStyle {
  // Update of one controller: resolve the channel, check for a special build, read the admin
  // code, back up, install (a connection reset during the restart counts as started), wait.
  One,
  // One controller of Update All: check for a special build, back up, resolve the channel,
  // install (every error is a failure), wait.
  Fleet,
};

enum class UpdateResult {
  Updated,
  SkippedSpecial,
  VersionUnavailable,
  BackupFailed,
  UpdateFailed,
  VerifyFailed,
};

struct DeviceUpdateRequest {
  OtaVersionSelection selection;
  UpdateStyle style = UpdateStyle::One;
  std::string backupAction;
  // Whether a special build may take an update of the default channel; asked when the check
  // runs.
  std::function<bool()> specialAllowed;
  // The admin code; asked once, after the special-build check.
  std::function<std::string()> adminCode;
};

struct DeviceUpdateOutcome {
  UpdateResult result = UpdateResult::UpdateFailed;
  std::string error;  // for the failures
  ErrorKind errorKind = ErrorKind::Other;
  std::string version;       // after the wait: the running version, trimmed
  std::string channel;       // the resolved channel; empty for the default one
  bool rebootReset = false;  // the upload's connection dropped as the controller restarted
};

// The steps of one update as they begin, for the caller's texts. Stage texts may come from the
// HTTP client's own thread.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void resolving() {}
  virtual void backingUp() {}
  virtual void uploading() {}
  virtual void stage(const std::string& text) { (void)text; }
  virtual void rebootReset() {}
  virtual void waiting() {}
  virtual void waitReport(const std::string& text, double fraction) { (void)text, (void)fraction; }
};

// The version to request for a selection: empty for the latest, else the trimmed version.
std::string requestedVersion(const OtaVersionSelection& selection);
// Update All's rule: a special build takes the update when the operator includes special
// builds or chose a version.
bool fleetAllowsSpecial(bool includeSpecial, const OtaVersionSelection& selection);

// A cloud update of one controller, from the channel to the verified version.
DeviceUpdateOutcome updateDevice(const UpdateContext& context, const DeviceUpdateRequest& request,
                                 const Device& device, UpdateObserver& observer);

// --- Local install ---

// Two binaries chosen one by one, as a bundle without a declared version.
FirmwareBundle firmwareFromBinaries(const std::string& appPath, std::string app,
                                    const std::string& fsPath, std::string fs);

// The uploads of a local install with the authorization block built for this controller.
PreparedInstall prepareLocalUpload(const DeviceClient& client, const std::string& admin,
                                   const Device& device, const FirmwareBundle& firmware);

// A local install run to its end: backup ("local-firmware-upload"), both uploads, then the
// reboot wait, which expects the declared version when there is one and otherwise takes any
// answer after the restart. Gives the running version.
Result<std::string> installLocalFirmware(const UpdateContext& context, const std::string& admin,
                                         const Device& device, const FirmwareBundle& firmware,
                                         UpdateObserver& observer);

// --- Return to standard firmware ---

// POST /api/ota/apply with "{}": the controller updates itself from its default channel. Any
// answer below HTTP 400 is an acceptance.
Status requestOtaApply(const DeviceClient& client, const std::string& ip, const std::string& admin);

// The host-managed update of the default channel's firmware, for controllers without an
// update system of their own.
Status hostManagedReturnToStandard(const UpdateContext& context, const std::string& admin,
                                   const Device& device, const StageFn& stage);

enum class ReturnResult {
  BackupFailed,
  Requested,           // the controller accepted the request to update itself
  ApplyFailed,         // the request failed for another reason than a missing update system
  HostManagedStarted,  // installed by the host-managed update instead
  HostManagedFailed,
};

struct ReturnOutcome {
  ReturnResult result = ReturnResult::ApplyFailed;
  std::string error;
  ErrorKind errorKind = ErrorKind::Other;
};

class ReturnObserver {
 public:
  virtual ~ReturnObserver() = default;
  virtual void requesting() {}
  virtual void fallingBack() {}
  virtual void stage(const std::string& text) { (void)text; }
};

// Backup ("return-to-standard-firmware"), the request to the controller, and the host-managed
// update when the controller has no update system. No reboot wait.
ReturnOutcome returnToStandardFirmware(const UpdateContext& context, const std::string& admin,
                                       const Device& device, ReturnObserver& observer);

}  // namespace halvo
