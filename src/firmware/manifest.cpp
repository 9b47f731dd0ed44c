#include "firmware/manifest.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "client/request_url.h"
#include "common/text.h"
#include "common/values.h"
#include "firmware/query.h"

namespace halvo {

Result<std::string> buildManifestURLForDevice(const std::string& manifestURL,
                                              const std::string& channel, const Device& device,
                                              const std::string& version) {
  const std::string address = trim(manifestURL);
  if (address.empty()) return Error{kManifestURLEmpty, ErrorKind::BadInput};
  if (auto parsed = parseRequestUrl(address); !parsed) {
    return wrapError("invalid cloud manifest URL", parsed.failure());
  }
  auto parts = splitAddress(address);
  auto query = parseQuery(parts.query);
  const std::pair<const char*, std::string> keys[] = {{"device_id", trim(device.id)},
                                                      {"chip_id", trim(device.chip)},
                                                      {"board", trim(device.board)},
                                                      {"channel", trim(channel)},
                                                      {"version", trim(version)}};
  for (const auto& [key, value] : keys) {
    if (!value.empty()) query[key] = {value};
  }
  parts.query = encodeQuery(query);
  return joinAddress(parts);
}

Result<json> fetchCloudManifestForDevice(const CloudContext& cloud, const std::string& channel,
                                         const Device& device, const std::string& version) {
  auto address = buildManifestURLForDevice(cloud.manifestURL, channel, device, version);
  // Address errors go back without the "manifest fetch failed" prefix, which is kept for the
  // request itself.
  if (!address) return address.failure();
  auto manifest = cloud.client.fetchRemoteJSON(*address);
  if (!manifest) return wrapError("manifest fetch failed", manifest.failure());
  return std::move(*manifest);
}

namespace {

// Gives "1.4.0 [latest, special]" with both marks and plain "1.4.0" with none.
std::string choiceLabel(const CloudVersionChoice& choice) {
  std::string words;
  if (choice.latest) words = "latest";
  if (choice.special) words += words.empty() ? "special" : ", special";
  return words.empty() ? choice.version : choice.version + " [" + words + "]";
}

// Latest first; the same version text: special first, then the smaller label; otherwise the
// greater version text first. Keys are unique, so the order is total.
bool displayedBefore(const CloudVersionChoice& a, const CloudVersionChoice& b) {
  if (a.latest != b.latest) return a.latest;
  if (a.version == b.version) {
    if (a.special != b.special) return a.special;
    return a.label < b.label;
  }
  // Versions are compared as text, character by character, so "1.9.0" is listed before "1.10.0".
  return a.version > b.version;
}

// Null for a list that is absent, empty or not an array. The pointer refers into the manifest,
// which must outlive it.
const json* availableVersions(const json& manifest) {
  const json& list = member(manifest, "available_versions");
  return list.is_array() && !list.empty() ? &list : nullptr;
}

}  // namespace

std::vector<CloudVersionChoice> parseAvailableVersionChoices(const json& manifest) {
  const json* list = availableVersions(manifest);
  if (!list) return {};
  const std::string topVersion = asStringAny(member(manifest, "version"));
  const bool topSpecial = asBoolAny(member(manifest, "special"));

  std::vector<CloudVersionChoice> choices;
  std::map<std::string, size_t> byKey;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    const std::string version = asStringAny(member(entry, "version"));
    if (version.empty()) continue;
    const bool special = asBoolAny(member(entry, "special"));
    // The variant must match too, so a special build of the top-level version is not marked latest
    // when the manifest names the standard one.
    const bool latest = version == topVersion && special == topSpecial;
    const std::string key = toLower(version) + (special ? "|1" : "|0");
    if (auto seen = byKey.find(key); seen != byKey.end()) {
      // The spelling seen first is kept, but a later duplicate can still pass on the mark. With
      // "1.4.0-RC" at the top level, entries "1.4.0-rc" and "1.4.0-RC" give one choice, spelled
      // "1.4.0-rc" and marked latest.
      if (latest) choices[seen->second].latest = true;
      continue;
    }
    byKey.emplace(key, choices.size());
    choices.push_back({version, special, latest, {}});
  }
  // Labels wait until the loop is done because a duplicate may still set latest, and they must
  // exist before the sort, which compares them.
  for (auto& choice : choices) choice.label = choiceLabel(choice);
  std::stable_sort(choices.begin(), choices.end(), displayedBefore);
  return choices;
}

OtaVersionSelection selectionForChoice(const CloudVersionChoice& choice) {
  return OtaVersionSelection::chosen(choice.version, choice.special);
}

Result<std::string> resolveChannelForDeviceVersion(const CloudContext& cloud,
                                                   const OtaVersionSelection& selection,
                                                   const Device& device) {
  const std::string version = trim(selection.version);
  // Tested before the fetch to save the request; channelForVersionInManifest repeats the test for
  // callers that already hold a manifest.
  if (selection.latest || version.empty()) return std::string();
  auto manifest = fetchCloudManifestForDevice(cloud, {}, device);
  if (!manifest) return manifest.failure();
  return channelForVersionInManifest(*manifest, selection, device);
}

Result<std::string> channelForVersionInManifest(const json& manifest,
                                                const OtaVersionSelection& selection,
                                                const Device& device) {
  const std::string version = trim(selection.version);
  if (selection.latest || version.empty()) return std::string();
  const json* list = availableVersions(manifest);
  if (!list)
    return Error{"no available versions returned for " + displayLabel(device),
                 ErrorKind::BadAnswer};

  std::set<std::string> candidates;
  std::set<std::string> forBoard;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    const std::string channel = asStringAny(member(entry, "channel"));
    const std::string entryVersion = asStringAny(member(entry, "version"));
    if (channel.empty() || entryVersion != version) continue;
    if (asBoolAny(member(entry, "special")) != selection.special) continue;
    candidates.insert(channel);
    if (channelMatchesBoardClient(channel, device.board)) forBoard.insert(channel);
  }
  // std::set keeps byte order, so the first element is the smallest.
  if (!forBoard.empty()) return *forBoard.begin();
  if (!candidates.empty()) return *candidates.begin();
  return Error{"selected version " + version + (selection.special ? " [special]" : "") +
                   " is not available for " + displayLabel(device),
               ErrorKind::NotFound};
}

bool channelMatchesBoardClient(std::string_view channel, std::string_view board) {
  const std::string c = toLower(trim(channel));
  const std::string b = toLower(trim(board));
  if (c.empty() || b.empty()) return true;
  // "wifi" is tested first, so a board whose name holds both words is treated as a wifi board.
  if (contains(b, "wifi")) return contains(c, "wifi");
  if (contains(b, "eth")) return contains(c, "eth");
  return true;
}

}  // namespace halvo
