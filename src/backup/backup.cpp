#include "backup/backup.h"

#include <ctime>
#include <optional>
#include <thread>

#include "backup/backup_files.h"
#include "backup/candidates.h"
#include "backup/fetch.h"
#include "backup/path_parts.h"
#include "client/device_api.h"
#include "common/app_config.h"
#include "common/text.h"

namespace halvo {
namespace {

std::string formatTime(int64_t unixMs, const char* pattern, bool utc) {
  const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &parts);
  return std::string(buf, n);
}

struct Fetched {
  std::string body;
  std::string route;
  std::string address;
};

const std::vector<std::string> kConfigRoutes = {"/api/config", "/api/config_snapshot"};

// One pass for the configuration. Another address the registry lists for the target is read
// only when it answers its state as the target and the target's own address no longer does:
// a second controller claiming the same chip must not take the target's backup, nor the change
// that follows it.
Result<Fetched> fetchConfigOnce(const BackupContext& context, const Device& device,
                                const std::vector<std::string>& codes, Error& lastError) {
  const std::string own = trim(device.ip);
  std::optional<bool> ownAnswers;  // looked at once, when another address comes up
  const auto& client = context.agent.client();
  for (const auto& ip : candidateAddresses(device, context.agent)) {
    if (ip != own) {
      if (!ownAnswers) ownAnswers = !own.empty() && answersAs(client, device, own);
      if (*ownAnswers || !answersAs(client, device, ip)) continue;
    }
    std::string route;
    auto got =
        fetchAtAddress(client, ip, kConfigRoutes, codes, BodyKind::Config, lastError, &route);
    if (got) return Fetched{std::move(got).value(), route, ip};
  }
  return lastError;
}

// Route errors, time-outs and refused connections bring a probe, a pause and another attempt,
// so a controller that moved is reached at its new address.
Result<Fetched> fetchConfig(const BackupContext& context, const Device& device,
                            const std::vector<std::string>& codes) {
  Error lastError{"", ErrorKind::Other};
  for (int attempt = 0; attempt < kBackupAttempts; ++attempt) {
    auto got = fetchConfigOnce(context, device, codes, lastError);
    if (got) return got;
    if (lastError.kind != ErrorKind::Unreachable) break;
    context.agent.sendProbe();
    (context.pause ? context.pause : realPause)(kBackupRetryPause);
  }
  if (lastError.text.empty()) lastError = Error{kNoCandidatesError, ErrorKind::NotFound};
  return wrapError("backup fetch failed", lastError);
}

// One event log, once, from the host that gave the configuration: one backup never holds the
// files of two controllers.
Result<std::string> fetchEventLog(const BackupContext& context, const std::string& address,
                                  const std::vector<std::string>& codes, const std::string& path,
                                  BodyKind kind) {
  Error lastError{"", ErrorKind::Other};
  return fetchAtAddress(context.agent.client(), address, {path}, codes, kind, lastError);
}

struct EventLog {
  const char* path;
  BodyKind kind;
  const char* file;
  const char* key;
};

constexpr EventLog kEventLogs[] = {
    {"/api/events/export", BodyKind::Json, "event-log.json", "event_log_export"},
    {"/api/events/persistent/export", BodyKind::Text, "persistent-events.ndjson",
     "persistent_events_export"},
    {"/api/events?since=0&max=96", BodyKind::Json, "runtime-events.json", "runtime_events"},
};

static_assert(kDeviceFetchLimit == 2 * 1024 * 1024, "the cut texts name the read limit");

std::string cutLogText(const char* file, size_t kept) {
  return std::string("cut at 2 MiB: the controller's log is longer; ") + file +
         " holds its first " + std::to_string(kept) + " bytes, whole lines only";
}

}  // namespace

void realPause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::string localFolderStamp(int64_t unixMs) {
  return formatTime(unixMs, "%Y%m%d-%H%M%S", false);
}

std::string utcStamp(int64_t unixMs) {
  return formatTime(unixMs, "%Y-%m-%dT%H:%M:%SZ", true);
}

std::string backupDeviceFolder(const std::string& root, const Device& device) {
  const std::string name = sanitizePathPart(isBlank(device.device) ? "device" : device.device);
  return joinPath(root, deviceFolderName(name, sanitizePathPart(device.ip)));
}

std::string backupFolderStem(const std::string& action, int64_t nowMs) {
  return localFolderStamp(nowMs) + "-" + sanitizePathPart(action);
}

std::string backupMetadata(const Device& device, const BackupCapture& capture) {
  const json record = {
      {"action", capture.action},
      {"board", device.board},
      {"captured_at", utcStamp(capture.capturedAtMs)},
      // The controller the backup belongs to, whatever it is named or wherever it is later.
      {"chip", trim(device.chip)},
      {"device", isBlank(device.device) ? std::string() : device.device},
      {"event_logs", capture.eventLogs},
      {"firmware", device.fw},
      {"ip", device.ip},
      {"room", device.room},
      {"source_route", capture.sourceRoute},
  };
  return dumpIndented(record);
}

Result<std::string> backupDeviceConfig(const BackupContext& context, const std::string& action,
                                       const std::string& admin, const Device& device,
                                       std::string* reachedAt, std::string* detail) {
  if (isVirtualDevice(device)) return std::string();

  const std::string root = effectiveBackupRoot(context.backupRoot);
  const WallClock now = context.now ? context.now : systemClock();
  // Made before the controller is asked, so that a root that cannot take a backup fails
  // before any request; taken back again when the backup saves nothing.
  auto fresh =
      makeFreshBackupFolder(backupDeviceFolder(root, device), backupFolderStem(action, now()));
  if (!fresh) return fresh.failure();
  const std::string folder = fresh->path;

  const auto codes = adminCodesToTry(admin);
  auto config = fetchConfig(context, device, codes);
  if (!config) {
    removeFreshFolder(*fresh);
    return config.failure();
  }
  if (reachedAt != nullptr) *reachedAt = config->address;
  const std::string configPath = joinPath(folder, "config.json");
  if (auto written = writeBackupFile(configPath, config->body); !written) {
    removeFreshFolder(*fresh);
    return written.failure();
  }

  BackupCapture capture{action, config->route, 0, json::object()};
  for (const auto& log : kEventLogs) {
    auto got = fetchEventLog(context, config->address, codes, log.path, log.kind);
    const std::string key = log.key;
    if (!got) {
      capture.eventLogs[key + "_error"] = got.error();
      continue;
    }
    // A text read stops past its limit; the file then holds the whole lines within it, and
    // the cut is said beside the file, never left for the reader to find.
    const bool cut = log.kind == BodyKind::Text && keepWholeLinesWithin(*got, kDeviceFetchLimit);
    if (auto written = writeBackupFile(joinPath(folder, log.file), *got); !written) {
      capture.eventLogs[key + "_write_error"] = written.error();
      continue;
    }
    capture.eventLogs[key] = log.file;
    if (cut) {
      capture.eventLogs[key + "_error"] = cutLogText(log.file, got->size());
      if (detail != nullptr) *detail = kPersistentLogCutDetail;
    }
  }
  // The backup counts as done once config.json is on disk: the caller may wipe the controller
  // next. Metadata comes last, after the files it lists are safe.
  if (auto synced = syncBackupFolder(folder); !synced) return synced.failure();
  capture.capturedAtMs = now();
  if (writeBackupFile(joinPath(folder, "metadata.json"), backupMetadata(device, capture)))
    (void)syncBackupFolder(folder);
  return configPath;
}

}  // namespace halvo
