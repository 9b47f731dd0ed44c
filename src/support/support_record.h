#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/version.h"

namespace halvo {

// The diagnostics of one controller, as they travel in a support message. config and eventLog
// hold raw JSON bytes; every other field is text. Empty fields are left out of the record.
struct SupportDeviceAttachment {
  std::string deviceID;                // "device_id"
  std::string deviceName;              // "device"
  std::string ip;                      // "ip"
  std::string hostname;                // "hostname"
  std::string room;                    // "room"
  std::string board;                   // "board"
  std::string firmware;                // "fw"
  std::string collectedAt;             // "collected_at", UTC with "Z"
  std::string config;                  // "config", raw JSON
  std::string eventLog;                // "event_log", raw JSON
  std::string persistentEventsNDJSON;  // "persistent_events_ndjson", one JSON string
  std::string collectionErrors;        // "error", the collection errors joined by "; "
};

inline constexpr const char* kSupportSource = "halvo-controller-manager";
inline constexpr const char* kSupportAppVersion = kVersion;

// The support record as one compact JSON object: keys in byte order, <, > and & escaped,
// invalid UTF-8 replaced by U+FFFD. "devices" only with attachments, "meta" only when it is
// a non-empty object; "ts" is the local time of nowMs with its offset.
std::string buildSupportRecord(const std::string& name, const std::string& email,
                               const std::string& message,
                               const std::vector<SupportDeviceAttachment>& devices,
                               const json& meta, int64_t nowMs);

// One attachment as the record writes it (fields in declaration order, empty ones left out).
std::string supportAttachmentJSON(const SupportDeviceAttachment& attachment);

// Raw JSON bytes without insignificant white space, member order kept, <, > and & escaped,
// invalid UTF-8 and lone surrogate escapes replaced by U+FFFD. Bytes that are not one JSON value
// come back as a JSON string holding them, so nothing the controller sent is lost.
std::string compactRawJSON(std::string_view raw);

// The text as the inside of a JSON string written by the program's JSON writer.
std::string jsonEscapeForMock(std::string_view text);

// The metadata a front-end sends with a message: "app_version", "discovered_device_cnt",
// "selected_device_cnt", and "local_attachments_dir" when that folder is not blank.
json supportMetadata(int discoveredCount, int selectedCount, const std::string& attachmentsDir);

// Attachments whose collectionErrors is not blank: their diagnostics fetch failed.
int countFetchFailures(const std::vector<SupportDeviceAttachment>& devices);

}  // namespace halvo
