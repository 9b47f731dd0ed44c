#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"
#include "fleet.h"

namespace halvo::sim {

// One firmware image the cloud side serves.
struct FirmwareImage {
  std::shared_ptr<const std::string> bytes;
  std::string sha256;
  bool declareLength = true;
  // A Content-Length other than the size: only that many bytes are sent. -1: the size.
  int64_t contentLength = -1;
};

// The request keys of a manifest query.
struct ManifestQuery {
  std::string deviceId;
  std::string chipId;
  std::string board;
  std::string channel;
  std::string version;
};

// The maker's releases: which firmware a controller may run, and the images themselves.
// Image bytes are made up (a fixed pseudo-random stream per release and kind), so the same
// fleet file always serves the same bytes and checksums.
class ReleaseCatalog {
 public:
  // baseUrl: "http://ip:port", the prefix of every image address in a manifest.
  ReleaseCatalog(const CloudSetup& cloud, std::string baseUrl);

  // The manifest answer for the query; failures are answers with an "error" key.
  json manifestFor(const ManifestQuery& query) const;

  // kind: "app" or "fs".
  const FirmwareImage* image(const std::string& channel, const std::string& version,
                             const std::string& kind) const;

  // The version built into a published image, found by its SHA-256: what a controller runs
  // after installing it, whatever the upload declared. None for bytes the cloud never served.
  std::optional<std::string> builtInVersion(const std::string& sha256) const;

  // The version a controller of this board installs from its default channel.
  std::optional<std::string> defaultVersionFor(const std::string& board) const;

  // The path of an image below the cloud's address.
  static std::string imagePath(const ReleaseSetup& rel, const std::string& kind);

 private:
  const ReleaseSetup* defaultReleaseFor(const std::string& board) const;
  const ReleaseSetup* pick(const ManifestQuery& query, std::string& error) const;
  bool servesBoard(const ReleaseSetup& rel, const std::string& board) const;

  const CloudSetup& cloud_;
  std::string baseUrl_;
  std::map<std::tuple<std::string, std::string, std::string>, FirmwareImage> images_;
  std::map<std::string, std::string> versionBySha_;
};

}  // namespace halvo::sim
