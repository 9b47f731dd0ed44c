#pragma once

#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/config_diff.h"
#include "common/json.h"
#include "common/result.h"

namespace halvo {

// What a push of a configuration would do to a controller, before anything is sent.
struct PushPreview {
  std::vector<ConfigChange> changes;  // from the live configuration to the file's
  // The live configuration's top-level sections that the file lacks: the push removes them
  // (every push allows destructive changes), in the live configuration's key order.
  std::vector<std::string> removedSections;
  bool restarts = false;  // the file has the "io" section, so the push restarts the controller

  // Nothing would change: the push sends nothing.
  bool changesNothing() const { return changes.empty(); }
};

// Compares a file's configuration (an object) with the live one.
PushPreview previewPush(const json& live, const json& file);

// Reads the live configuration of the controller (fetchLiveConfig) and previews the file's push
// against it. Errors: "live config fetch failed: <cause>".
Result<PushPreview> previewPushTo(const DeviceClient& client, const std::string& admin,
                                  const Device& device, const json& file);

// The operator's lines of a preview: one changeLine per change, then "removes section NAME"
// for each removed section, or the one line kNothingToChange.
inline constexpr const char* kNothingToChange = "the file changes nothing; nothing is sent";
std::vector<std::string> previewLines(const PushPreview& preview);

}  // namespace halvo
