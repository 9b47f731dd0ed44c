#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/device_client.h"
#include "common/json.h"
#include "common/result.h"
#include "discovery/device.h"
#include "firmware/manifest.h"
#include "firmware/update_stage.h"

namespace halvo {

// The version the uploads declare when the cloud manifest names none.
inline constexpr const char* kCloudHostManagedVersion = "cloud-host-managed";
// The version a local install declares when its bundle names none.
inline constexpr const char* kLocalUploadVersion = "local-upload";

struct CloudUpdateResult {
  // What the uploads declared: the manifest's version or kCloudHostManagedVersion.
  std::string expectedVersion;
  // The manifest's version, empty when it declared none.
  std::string declaredVersion;
  // The manifest's channel, or the requested one.
  std::string channel;
  // An image went out without a checksum to compare it with.
  bool unverified = false;
};

// The note on an install whose manifest gave no checksum for an image.
inline constexpr const char* kNoChecksumNote =
    "installed without a checksum: the manifest gives none";

// Downloads the filesystem and application images the manifest names for this controller (or
// takes those cloud.images already holds), checks their size and SHA-256 where the manifest
// gives them, refuses an address on the controller itself, and uploads them, filesystem
// first (no restart), then the application (restart). Upload errors come back unchanged, kind
// and all, so callers can tell them apart.
Result<CloudUpdateResult> hostManagedCloudUpdate(const CloudContext& cloud,
                                                 const std::string& admin,
                                                 const std::string& channel,
                                                 const std::string& version, const StageFn& stage,
                                                 const Device& device);

// The version the reboot wait expects after a cloud update: the declared version, else the
// selected one, else empty (any change) for a latest selection. Never the placeholder, which
// no firmware reports.
std::string rebootExpectedVersion(const CloudUpdateResult& update,
                                  const OtaVersionSelection& selection);

// The authorization block sent with both uploads, from the device record and its
// configuration snapshot; never empty (require_commissioned is always there).
json otaAuthPayloadForDevice(const DeviceClient& client, const std::string& admin,
                             const Device& device);

// The known authorization keys of a manifest's auth value; none when nothing usable is there.
std::optional<json> normalizeAuthMap(const json& value);

// The compact JSON upload manifest of one image (imageType "app" or "filesystem").
std::string buildUploadManifest(const json& auth, const std::string& imageType,
                                const std::string& sha256, const std::string& version);

// The file name an image is uploaded under: the address's last path element (a query stays
// part of it), or fallbackName when that is blank, "/" or ".".
std::string uploadFileName(std::string_view address, std::string_view fallbackName);

// One image ready to upload.
struct PreparedImage {
  std::string fileName;
  std::string manifest;                      // compact JSON
  std::shared_ptr<const std::string> bytes;  // shared with the job's other controllers
};

// Both images of an install, with their upload manifests built once, so a retry with
// another admin code sends exactly the same.
struct PreparedInstall {
  PreparedImage filesystem;
  PreparedImage app;
};

// Uploads the filesystem image (target "fs", no restart), then, when that worked, the
// application image (target "app", restart). before is called ahead of each upload, progress
// (optional) during each. The first error is returned unchanged.
Status uploadPreparedInstall(const DeviceClient& client, const std::string& ip,
                             const std::string& admin, const PreparedInstall& install,
                             const std::function<void(Image)>& before = {},
                             const std::function<void(Image, const Transfer&)>& progress = {});

}  // namespace halvo
