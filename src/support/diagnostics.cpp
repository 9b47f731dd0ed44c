#include "support/diagnostics.h"

#include "backup/backup_files.h"
#include "backup/candidates.h"
#include "backup/fetch.h"
#include "backup/path_parts.h"
#include "client/device_api.h"
#include "common/app_config.h"
#include "common/json.h"
#include "common/text.h"

namespace halvo {
namespace {

// Two passes over fresh candidate lists, every path and code at each address; a probe and a
// pause follow each pass that found nothing, the second one too.
Result<std::string> fetchOverPasses(const BackupContext& context, const Device& device,
                                    const std::vector<std::string>& paths,
                                    const std::vector<std::string>& codes, BodyKind kind) {
  Error lastError{"", ErrorKind::Other};
  for (int pass = 0; pass < kDiagnosticsPasses; ++pass) {
    if (auto got = fetchFromCandidates(context, device, paths, codes, kind, lastError)) return got;
    context.agent.sendProbe();
    (context.pause ? context.pause : realPause)(kDiagnosticsRetryPause);
  }
  if (lastError.text.empty()) lastError = Error{kNoCandidatesError, ErrorKind::NotFound};
  return lastError;
}

SupportDeviceAttachment startRecord(const Device& d, int64_t nowMs) {
  SupportDeviceAttachment a;
  a.deviceID = d.id;
  a.deviceName = d.device;
  a.ip = d.ip;
  a.hostname = d.hostname;
  a.room = d.room;
  a.board = d.board;
  a.firmware = d.fw;
  a.collectedAt = utcStamp(nowMs);
  return a;
}

Error fetchDiagnostics(const BackupContext& context, const Device& device, const std::string& admin,
                       SupportDeviceAttachment& record,
                       const std::function<void(CollectionStep)>& report) {
  Error first{"", ErrorKind::Other};
  const auto codes = adminCodesToTry(admin);
  std::vector<std::string> errors;
  report(CollectionStep::FetchingConfig);
  if (auto got = fetchOverPasses(context, device, {"/api/config", "/api/config_snapshot"}, codes,
                                 BodyKind::Json)) {
    record.config = std::move(got).value();
  } else {
    errors.push_back("config:" + got.error());
    first = got.failure();
  }
  report(CollectionStep::FetchingEventLog);
  if (auto got =
          fetchOverPasses(context, device, {"/api/events/export", "/api/events?since=0&max=200"},
                          codes, BodyKind::Json)) {
    record.eventLog = std::move(got).value();
  } else {
    errors.push_back("events:" + got.error());
    if (first.text.empty()) first = got.failure();
  }
  report(CollectionStep::FetchingPersistentEvents);
  // The persistent export is optional on older firmware: its absence is no error.
  if (auto got = fetchOverPasses(context, device, {"/api/events/persistent/export"}, codes,
                                 BodyKind::Text)) {
    record.persistentEventsNDJSON = std::move(got).value();
    (void)keepWholeLinesWithin(record.persistentEventsNDJSON, kDeviceFetchLimit);
  }
  for (size_t i = 0; i < errors.size(); ++i) {
    record.collectionErrors += (i > 0 ? "; " : "") + errors[i];
  }
  return first;
}

}  // namespace

void fillVirtualDiagnostics(SupportDeviceAttachment& a, const Device& device, int64_t nowMs) {
  a.config = "{\"virtual\":true,\"device\":\"" + jsonEscapeForMock(device.device) +
             "\",\"room\":\"" + jsonEscapeForMock(device.room) + "\",\"ip\":\"" +
             jsonEscapeForMock(device.ip) + "\"}";
  a.eventLog = "[{\"id\":1,\"ts\":\"" + utcStamp(nowMs) +
               "\",\"type\":\"virtual\",\"label\":\"mock event\"}]";
  a.persistentEventsNDJSON = "{\"type\":\"virtual\",\"ok\":true}\n";
  a.collectionErrors.clear();
}

namespace {

Result<std::string> makeSessionDir(const BackupContext& context) {
  const std::string root = effectiveBackupRoot(context.backupRoot);
  const WallClock now = context.now ? context.now : systemClock();
  const std::string session =
      joinPath(joinPath(root, kSupportAttachmentsFolder), localFolderStamp(now()));
  if (auto made = makeBackupFolder(session); !made) return made.failure();
  return session;
}

}  // namespace

std::string collectionText(const CollectionProgress& progress) {
  const char* step = "";
  switch (progress.step) {
    case CollectionStep::Collecting:
      step = "Collecting diagnostics";
      break;
    case CollectionStep::FetchingConfig:
      step = "Fetching config";
      break;
    case CollectionStep::FetchingEventLog:
      step = "Fetching event log";
      break;
    case CollectionStep::FetchingPersistentEvents:
      step = "Fetching persistent events";
      break;
    case CollectionStep::Collected:
      step = "Collected diagnostics";
      break;
    case CollectionStep::Complete:
      return "Diagnostics collection complete.";
  }
  return std::string(step) + " (" + std::to_string(progress.number) + "/" +
         std::to_string(progress.total) + "): " + progress.label;
}

std::string createSupportAttachmentSessionDir(const BackupContext& context) {
  auto session = makeSessionDir(context);
  return session ? std::move(session).value() : std::string();
}

std::string supportAttachmentFolderName(const SupportDeviceAttachment& a) {
  const std::string name = sanitizePathPart(isBlank(a.deviceName) ? "device" : a.deviceName);
  return deviceFolderName(name, sanitizePathPart(isBlank(a.ip) ? a.deviceID : a.ip));
}

std::string supportAttachmentMetadata(const SupportDeviceAttachment& a) {
  const json record = {
      {"board", a.board},
      {"collected_at", a.collectedAt},
      {"device", a.deviceName},
      {"device_id", a.deviceID},
      {"error", a.collectionErrors},
      {"firmware", a.firmware},
      {"hostname", a.hostname},
      {"ip", a.ip},
      {"room", a.room},
  };
  return dumpIndented(record);
}

Status writeSupportAttachmentToDisk(const std::string& session, const SupportDeviceAttachment& a) {
  if (isBlank(session)) return {};
  const std::string folder = joinPath(session, supportAttachmentFolderName(a));
  if (auto made = makeBackupFolder(folder); !made) return made;
  // Each file stands alone: a failed write leaves the others and the record in memory intact.
  Status first;
  const auto keep = [&first](Status written) {
    if (first && !written) first = std::move(written);
  };
  if (!a.config.empty()) keep(writeBackupFile(joinPath(folder, "config.json"), a.config));
  if (!a.eventLog.empty()) keep(writeBackupFile(joinPath(folder, "event-log.json"), a.eventLog));
  if (!isBlank(a.persistentEventsNDJSON))
    keep(writeBackupFile(joinPath(folder, "persistent-events.ndjson"), a.persistentEventsNDJSON));
  // As with backups: a folder with metadata.json holds its files whole, even after a crash.
  (void)syncBackupFolder(folder);
  keep(writeBackupFile(joinPath(folder, "metadata.json"), supportAttachmentMetadata(a)));
  return first;
}

SupportCollection collectSupportAttachments(const BackupContext& context,
                                            const std::vector<Device>& devices,
                                            const std::string& admin,
                                            const SupportProgressFn& progress) {
  const WallClock now = context.now ? context.now : systemClock();
  SupportCollection out;
  auto session = makeSessionDir(context);
  if (session) out.folder = *session;
  const int total = static_cast<int>(devices.size());
  for (int i = 0; i < total; ++i) {
    const Device& device = devices[static_cast<size_t>(i)];
    const std::string label = displayLabel(device);
    const auto report = [&](int done, CollectionStep step) {
      if (progress) progress({step, done, total, i + 1, label});
    };
    report(i, CollectionStep::Collecting);
    SupportDeviceAttachment record = startRecord(device, now());
    Error failure{"", ErrorKind::Other};
    if (isVirtualDevice(device)) {
      fillVirtualDiagnostics(record, device, now());
    } else {
      failure = fetchDiagnostics(context, device, admin, record,
                                 [&](CollectionStep step) { report(i, step); });
    }
    out.firstFailure.push_back(std::move(failure));
    const Status saved =
        session ? writeSupportAttachmentToDisk(out.folder, record) : Status(session.failure());
    out.notSaved.push_back(saved ? std::nullopt : std::optional<std::string>(saved.error()));
    out.attachments.push_back(std::move(record));
    report(i + 1, CollectionStep::Collected);
  }
  if (progress) progress({CollectionStep::Complete, total, total, 0, {}});
  return out;
}

}  // namespace halvo
