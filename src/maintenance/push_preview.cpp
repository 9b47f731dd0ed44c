/*
 * Works out what pushing a configuration file would change, from two JSON values or from a live
 * fetch, and turns that into text lines.
 */
#include "maintenance/push_preview.h"

#include "backup/config_source.h"

namespace halvo {

PushPreview previewPush(const json& live, const json& file) {
  PushPreview preview;
  preview.changes = configDifferences(live, file);
  // A live value that is not an object has no sections to lose, so the list stays empty.
  if (live.is_object()) {
    for (const auto& [key, section] : live.items()) {
      if (!file.contains(key)) preview.removedSections.push_back(key);
    }
  }
  // Presence alone counts here: an io section equal to the live one still sets restarts.
  preview.restarts = file.is_object() && file.contains("io");
  return preview;
}

Result<PushPreview> previewPushTo(const DeviceClient& client, const std::string& admin,
                                  const Device& device, const json& file) {
  auto live = fetchLiveConfig(client, admin, device);
  if (!live) return live.failure();
  return previewPush(*live, file);
}

std::vector<std::string> previewLines(const PushPreview& preview) {
  if (preview.changesNothing()) return {kNothingToChange};
  std::vector<std::string> lines;
  for (const auto& change : preview.changes) lines.push_back(changeLine(change));
  for (const auto& section : preview.removedSections) lines.push_back("removes section " + section);
  return lines;
}

}  // namespace halvo
