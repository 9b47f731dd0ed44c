#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "discovery/device.h"
#include "support/support_record.h"

namespace halvo {

// Between the two passes of a diagnostics fetch: time for a moved controller to announce.
inline constexpr std::chrono::milliseconds kDiagnosticsRetryPause{500};
inline constexpr int kDiagnosticsPasses = 2;
inline constexpr const char* kSupportAttachmentsFolder = "support-attachments";

// What the collection is doing for one controller, or that it is over (Complete).
enum class CollectionStep {
  Collecting,
  FetchingConfig,
  FetchingEventLog,
  FetchingPersistentEvents,
  Collected,
  Complete,
};

// One report of the collection.
struct CollectionProgress {
  CollectionStep step = CollectionStep::Collecting;
  int done = 0;       // controllers finished
  int total = 0;      // controllers to collect from
  int number = 0;     // the controller's place in the list, from 1; 0 for Complete
  std::string label;  // the controller's display label
};

using SupportProgressFn = std::function<void(const CollectionProgress& progress)>;

// The report in the words both front ends show: "Fetching config (2/5): Safe Dial".
std::string collectionText(const CollectionProgress& progress);

struct SupportCollection {
  std::vector<SupportDeviceAttachment> attachments;  // one per device, in the given order
  std::string folder;                                // the session folder; empty when not made
  // One per attachment: why its folder was not written whole, none when it was.
  std::vector<std::optional<std::string>> notSaved;
  // One per attachment: its first fetch error, with its kind and status (empty when none).
  std::vector<Error> firstFailure;
};

// Fetches each device's configuration and event logs (virtual ones get mock data), over the
// same candidate addresses and admin codes as a backup, and writes each record's folder under
// backup root/support-attachments/<stamp>. Failures travel as text in each record's Error.
// The context gives the agent, the backup root (blank adopts the default), the clock and the
// pause between passes.
SupportCollection collectSupportAttachments(const BackupContext& context,
                                            const std::vector<Device>& devices,
                                            const std::string& admin,
                                            const SupportProgressFn& progress = {});

// backup root/support-attachments/<local YYYYMMDD-HHMMSS>, created (0755); empty on failure.
std::string createSupportAttachmentSessionDir(const BackupContext& context);
// The record's folder under the session with its files (0600) and metadata.json. A file that
// cannot be written leaves the others to be written; the first failure is returned. Nothing
// happens when the session is blank.
Status writeSupportAttachmentToDisk(const std::string& session,
                                    const SupportDeviceAttachment& attachment);
// <name part>__<address part> of a record, within kMaxFolderNameBytes.
std::string supportAttachmentFolderName(const SupportDeviceAttachment& attachment);
// The exact bytes of a record's metadata.json (nine keys, "firmware" for the version).
std::string supportAttachmentMetadata(const SupportDeviceAttachment& attachment);
// The fixed mock diagnostics of a virtual controller, collected at nowMs.
void fillVirtualDiagnostics(SupportDeviceAttachment& attachment, const Device& device,
                            int64_t nowMs);

}  // namespace halvo
