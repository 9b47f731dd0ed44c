#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/commands.h"
#include "common/json.h"
#include "common/result.h"
#include "discovery/agent.h"
#include "discovery/device.h"

namespace halvo {

// The action words of the callers, as the table of commands gives them: each names the backup
// folder (sanitised) and is stored unchanged in metadata.json.
namespace backup_action {
inline constexpr const char* kManual = actionWord(CommandId::Backup);
inline constexpr const char* kManualAll = actionWord(CommandId::Backup, "--all");
inline constexpr const char* kConfigPush = actionWord(CommandId::Push);
inline constexpr const char* kResetKeepNetwork = actionWord(CommandId::Reset, "--keep-network");
inline constexpr const char* kFactoryReset = actionWord(CommandId::Reset, "--factory");
inline constexpr const char* kOtaUpdate = actionWord(CommandId::Update);
inline constexpr const char* kOtaUpdateAll = actionWord(CommandId::Update, "--all");
inline constexpr const char* kLocalFirmwareUpload = actionWord(CommandId::Install);
inline constexpr const char* kReturnToStandard = actionWord(CommandId::Standard);
inline constexpr const char* kConfigRestore = actionWord(CommandId::Restore);
}  // namespace backup_action
static_assert(backup_action::kManual && backup_action::kManualAll && backup_action::kConfigPush &&
                  backup_action::kResetKeepNetwork && backup_action::kFactoryReset &&
                  backup_action::kOtaUpdate && backup_action::kOtaUpdateAll &&
                  backup_action::kLocalFirmwareUpload && backup_action::kReturnToStandard &&
                  backup_action::kConfigRestore,
              "every caller's form has its word in the table");

inline constexpr int kBackupAttempts = 3;
// After a route error: time for a controller that moved to announce its new address.
inline constexpr std::chrono::milliseconds kBackupRetryPause{600};
inline constexpr const char* kNoCandidatesError = "no candidate device IPs available";
inline constexpr const char* kPersistentLogCutDetail =
    "persistent event log cut at 2 MiB: the controller's log is longer";

using PauseFn = std::function<void(std::chrono::milliseconds)>;
// std::this_thread::sleep_for.
void realPause(std::chrono::milliseconds duration);

// What a backup needs from its caller, read before the work starts. A blank backupRoot falls
// back to the default root.
struct BackupContext {
  Agent& agent;
  std::string backupRoot;
  WallClock now = systemClock();
  PauseFn pause = &realPause;
  // A stop requested while a safety backup runs lets the backup finish and ends the command
  // after it: the change is not sent (takeSafetyBackup).
  std::stop_token stop = {};
};

// root/<name part>__<address part>, within kMaxFolderNameBytes.
std::string backupDeviceFolder(const std::string& root, const Device& device);
// <YYYYMMDD-HHMMSS local>-<action part>: the name of one backup's folder in its device folder,
// before a "-2", "-3", ... that a second backup in the same second gets.
std::string backupFolderStem(const std::string& action, int64_t nowMs);
// Local time as YYYYMMDD-HHMMSS.
std::string localFolderStamp(int64_t unixMs);
// UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string utcStamp(int64_t unixMs);

// What metadata.json records beside the device's own fields.
struct BackupCapture {
  std::string action;
  std::string sourceRoute;  // "/api/config" or "/api/config_snapshot"
  int64_t capturedAtMs = 0;
  json eventLogs = json::object();
};
// The exact bytes of metadata.json.
std::string backupMetadata(const Device& device, const BackupCapture& capture);

// Saves the controller's configuration and its three event logs in a new folder under the
// backup root; returns the path of config.json. A virtual device gives an empty path at once
// and nothing is touched. A controller that gives no answer (no route, a time-out, a refused
// connection) brings a discovery probe, a pause and another attempt (three in all), so a
// controller that moved is reached at its new address, which goes to *reachedAt; each attempt
// asks a silent address once. Another address is read only when it answers its state as this
// controller and the recorded one no longer does; all files come from the one that answered.
// Each backup gets a folder of its own; one that saves nothing leaves no folder behind. What
// the operator should know of a backup that succeeded (a log that was cut) goes to *detail.
Result<std::string> backupDeviceConfig(const BackupContext& context, const std::string& action,
                                       const std::string& admin, const Device& device,
                                       std::string* reachedAt = nullptr,
                                       std::string* detail = nullptr);

}  // namespace halvo
