#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/device_client.h"
#include "common/json.h"
#include "common/result.h"
#include "discovery/device.h"

namespace halvo {

inline constexpr const char* kManifestURLEmpty = "cloud manifest URL is empty";
inline constexpr const char* kLatestChoiceLabel = "Latest (default channel)";

class ImageCache;

// Where the cloud manifest is asked for, and through which client. manifestURL is the setting
// as configured (cloudManifestURL()); it is trimmed on use. images, when set, is the fleet
// job's cache of downloaded firmware images.
struct CloudContext {
  const DeviceClient& client;
  std::string manifestURL;
  ImageCache* images = nullptr;
};

// The operator's choice for an update. A version picked from the list is never "latest",
// also when the list marked it so.
struct OtaVersionSelection {
  bool latest = true;
  std::string version;
  bool special = false;

  static OtaVersionSelection latestDefault() { return {}; }
  static OtaVersionSelection chosen(std::string version, bool special) {
    return {false, std::move(version), special};
  }
  bool operator==(const OtaVersionSelection&) const = default;
};

// One entry of the version list offered to the operator.
struct CloudVersionChoice {
  std::string version;  // as first spelled in the manifest
  bool special = false;
  bool latest = false;  // the version and variant the manifest names at its top level
  std::string label;

  bool operator==(const CloudVersionChoice&) const = default;
};

// The manifest address for one controller: the configured address with device_id, chip_id,
// board, channel and version set when not blank (replacing parameters of the same name, others
// kept), the query written again with its keys in ascending order.
Result<std::string> buildManifestURLForDevice(const std::string& manifestURL,
                                              const std::string& channel, const Device& device,
                                              const std::string& version = {});

// The decoded manifest object; request failures come as "manifest fetch failed: <cause>".
Result<json> fetchCloudManifestForDevice(const CloudContext& cloud, const std::string& channel,
                                         const Device& device, const std::string& version = {});

// The manifest's available_versions as choices, deduplicated ignoring case, labelled and in
// display order (latest first, then greater versions first). Empty when nothing to choose.
std::vector<CloudVersionChoice> parseAvailableVersionChoices(const json& manifest);

// The selection a choice stands for.
OtaVersionSelection selectionForChoice(const CloudVersionChoice& choice);

// The channel that serves the selected version to this controller's board; empty for the
// default channel (a latest selection or a blank version, answered without any request).
Result<std::string> resolveChannelForDeviceVersion(const CloudContext& cloud,
                                                   const OtaVersionSelection& selection,
                                                   const Device& device);

// The same choice made on a manifest already fetched (the one asked without channel or
// version): among the entries of the selected version and variant, the smallest channel in
// byte order that suits the board, else the smallest of any.
Result<std::string> channelForVersionInManifest(const json& manifest,
                                                const OtaVersionSelection& selection,
                                                const Device& device);

// Whether a channel suits a board: a "wifi" board wants a "wifi" channel, an "eth" board an
// "eth" one; anything blank or else matches.
bool channelMatchesBoardClient(std::string_view channel, std::string_view board);

}  // namespace halvo
