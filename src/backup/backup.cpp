#include "backup/backup.h"

#include <ctime>
#include <optional>
#include <thread>

#include "backup/backup_files.h"
#include "backup/candidates.h"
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

enum class BodyKind { Json, Text };

struct Fetched {
  std::string body;
  std::string route;
};

// One path at one address with each code in turn; the first answer wins.
Result<std::string> fetchWithCodes(const DeviceClient& client, const std::string& ip,
                                   const std::string& path, const std::vector<std::string>& codes,
                                   BodyKind kind, Error& lastError) {
  for (const auto& code : codes) {
    auto got = kind == BodyKind::Json ? client.fetchDeviceJSON(ip, path, code)
                                      : client.fetchDeviceText(ip, path, code);
    // A refusal answered with 200 is no configuration or log to keep.
    if (got && kind == BodyKind::Json) {
      if (auto refusal = refusalInReadAnswer(*got); !refusal.empty())
        got = controllerRefusal(std::move(refusal));
    }
    if (got) return got;
    lastError = got.failure();
  }
  return lastError;
}

// One attempt over the candidates: /api/config, then the snapshot, at each address.
std::optional<Fetched> configAttempt(const BackupContext& context, const Device& device,
                                     const std::vector<std::string>& codes, Error& lastError) {
  for (const auto& ip : candidateAddresses(device, context.agent.listDevices())) {
    for (const char* route : {"/api/config", "/api/config_snapshot"}) {
      auto got =
          fetchWithCodes(context.agent.client(), ip, route, codes, BodyKind::Json, lastError);
      if (got) return Fetched{std::move(got).value(), route};
    }
  }
  return std::nullopt;
}

Result<Fetched> fetchConfig(const BackupContext& context, const Device& device,
                            const std::vector<std::string>& codes) {
  Error lastError;
  for (int attempt = 0; attempt < kBackupAttempts; ++attempt) {
    if (auto got = configAttempt(context, device, codes, lastError)) return std::move(*got);
    if (lastError.kind != ErrorKind::Unreachable) break;
    context.agent.sendProbe();
    (context.pause ? context.pause : realPause)(kBackupRetryPause);
  }
  if (lastError.text.empty()) lastError.text = kNoCandidatesError;
  return wrapError("backup fetch failed", lastError);
}

// One event log, once, over a fresh candidate list.
Result<std::string> fetchEventLog(const BackupContext& context, const Device& device,
                                  const std::vector<std::string>& codes, const std::string& path,
                                  BodyKind kind) {
  Error lastError;
  for (const auto& ip : candidateAddresses(device, context.agent.listDevices())) {
    auto got = fetchWithCodes(context.agent.client(), ip, path, codes, kind, lastError);
    if (got) return got;
  }
  if (lastError.text.empty()) lastError.text = kNoCandidatesError;
  return lastError;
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

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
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

std::string backupFolderPath(const std::string& root, const Device& device,
                             const std::string& action, int64_t nowMs) {
  const std::string name = sanitizePathPart(isBlank(device.device) ? "device" : device.device);
  const std::string deviceFolder = name + "__" + sanitizePathPart(device.ip);
  return joinPath(joinPath(root, deviceFolder),
                  localFolderStamp(nowMs) + "-" + sanitizePathPart(action));
}

std::string backupMetadata(const Device& device, const BackupCapture& capture) {
  const json record = {
      {"action", capture.action},
      {"board", device.board},
      {"captured_at", utcStamp(capture.capturedAtMs)},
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
                                       const std::string& admin, const Device& device) {
  if (isVirtualDevice(device)) return std::string();

  std::string root = trim(context.backupRoot ? context.backupRoot() : std::string());
  if (root.empty()) root = defaultBackupRoot();
  const WallClock now = context.now ? context.now : systemClock();
  const std::string folder = backupFolderPath(root, device, action, now());
  if (auto made = makeBackupFolder(folder); !made) return made.failure();

  const auto codes = adminCodesToTry(admin);
  auto config = fetchConfig(context, device, codes);
  if (!config) return config.failure();
  const std::string configPath = joinPath(folder, "config.json");
  if (auto written = writeBackupFile(configPath, config->body); !written) return written.failure();

  BackupCapture capture{action, config->route, 0, json::object()};
  for (const auto& log : kEventLogs) {
    auto got = fetchEventLog(context, device, codes, log.path, log.kind);
    const std::string key = log.key;
    if (!got) {
      capture.eventLogs[key + "_error"] = got.error();
    } else if (auto written = writeBackupFile(joinPath(folder, log.file), *got); !written) {
      capture.eventLogs[key + "_write_error"] = written.error();
    } else {
      capture.eventLogs[key] = log.file;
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
