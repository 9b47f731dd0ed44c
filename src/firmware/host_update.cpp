#include "firmware/host_update.h"

#include <algorithm>
#include <utility>

#include "client/request_url.h"
#include "common/digest.h"
#include "common/text.h"
#include "common/values.h"
#include "firmware/image_cache.h"
#include "firmware/reboot_wait.h"

namespace halvo {

namespace {

std::string firstNonBlank(const json& manifest, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto value = asStringAny(member(manifest, key)); !value.empty()) return value;
  }
  return {};
}

ProgressFn downloadProgress(const StageFn& stage, Image image) {
  if (!stage) return {};
  return [&stage, image](int64_t done, int64_t total) {
    stage({Stage::Downloading, image, Transfer{done, total}});
  };
}

Error shaMismatch(const std::string& what, const std::string& expected, const std::string& got) {
  return Error{what + " sha256 mismatch: expected " + expected + " got " + got,
               ErrorKind::BadAnswer};
}

struct Download {
  ImageCache::Bytes bytes;
  std::string sha256;
};

// What the manifest says an image is: its address, checksum and size (each may be missing).
struct ImageClaim {
  Image image;
  std::string address;
  std::string sha256;  // lower case; empty: none given
  std::optional<int64_t> size;

  std::string what() const { return imageName(image); }
};

// A size key of the manifest: none when absent or blank; a whole number of bytes, as a number
// or as decimal digits, when given.
Result<std::optional<int64_t>> declaredSize(const json& manifest, const char* key) {
  const json& value = member(manifest, key);
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0))
    return std::optional<int64_t>(value.get<int64_t>());
  const std::string text = asStringAny(value);
  if (text.empty() && !value.is_number()) return std::optional<int64_t>();
  if (text.empty() || text.size() > 15 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error{"manifest " + std::string(key) + " is not a number of bytes: " + text,
                 ErrorKind::BadAnswer};
  return std::optional<int64_t>(std::stoll(text));
}

// The bytes against what the manifest claims: its checksum, then its size.
Status checkImage(const ImageClaim& claim, const std::string& bytes, const std::string& sha) {
  if (!claim.sha256.empty() && claim.sha256 != sha)
    return shaMismatch(claim.what(), claim.sha256, sha);
  if (claim.size && static_cast<int64_t>(bytes.size()) != *claim.size) {
    return Error{claim.what() + " size mismatch: expected " + std::to_string(*claim.size) +
                     " bytes got " + std::to_string(bytes.size()),
                 ErrorKind::BadAnswer};
  }
  return Status::success();
}

// Stages Downloading and, with a checksum to compare, Verifying of one image.
Result<Download> fetchImage(const DeviceClient& client, const StageFn& stage,
                            const ImageClaim& claim) {
  const std::string what = claim.what();
  if (stage) stage({Stage::Downloading, claim.image});
  auto bytes = client.fetchRemoteBytesProgress(claim.address, downloadProgress(stage, claim.image));
  if (!bytes) return wrapError(what + " download failed", bytes.failure());
  if (bytes->empty()) return Error{what + " download returned empty data", ErrorKind::BadAnswer};
  if (stage && !claim.sha256.empty()) stage({Stage::Verifying, claim.image});
  std::string sha = sha256Hex(*bytes);
  if (auto checked = checkImage(claim, *bytes, sha); !checked) return checked.failure();
  return Download{std::make_shared<const std::string>(std::move(*bytes)), std::move(sha)};
}

// The image from the job's cache when there is one, checked again before every upload; a
// download that failed or brought other bytes is not kept.
Result<Download> downloadImage(const CloudContext& cloud, const StageFn& stage,
                               const ImageClaim& claim) {
  // Without a declared checksum nothing tells a kept image from what the address serves now.
  if (!cloud.images || claim.sha256.empty()) return fetchImage(cloud.client, stage, claim);
  bool fetched = false;
  auto kept = cloud.images->get(
      claim.address, claim.sha256,
      [&]() -> Result<ImageCache::Bytes> {
        fetched = true;
        auto image = fetchImage(cloud.client, stage, claim);
        if (!image) return image.failure();
        return std::move(image->bytes);
      },
      [&] {
        if (stage) stage({Stage::WaitingForDownload, claim.image});
      });
  if (!kept) return kept.failure();
  if (!fetched) {
    if (stage) {
      stage({Stage::UsingDownloaded, claim.image});
      stage({Stage::Verifying, claim.image});
    }
    if (auto checked = checkImage(claim, **kept, sha256Hex(**kept)); !checked)
      return checked.failure();
  }
  return Download{std::move(*kept), claim.sha256};
}

// A controller serves no firmware for itself: an image address on the controller being
// updated would upload one of its own answers (its configuration, say) as firmware.
Status notOnTheController(const ImageClaim& claim, const Device& device) {
  auto url = parseRequestUrl(claim.address);
  if (url && !isBlank(device.ip) && url->host == toLower(trim(device.ip)))
    return Error{
        "manifest " + claim.what() + " url points at the controller itself: " + redactedUrl(*url),
        ErrorKind::BadAnswer};
  return Status::success();
}

}  // namespace

Result<CloudUpdateResult> hostManagedCloudUpdate(const CloudContext& cloud,
                                                 const std::string& admin,
                                                 const std::string& channel,
                                                 const std::string& version, const StageFn& stage,
                                                 const Device& device) {
  if (stage) stage({Stage::FetchingManifest});
  auto manifest = fetchCloudManifestForDevice(cloud, channel, device, version);
  if (!manifest) return manifest.failure();

  const std::string appURL = firstNonBlank(
      *manifest, {"url", "downloadUrl", "firmwareUrl", "firmware_url", "firmware", "bin"});
  if (appURL.empty()) return Error{"manifest missing firmware url", ErrorKind::BadAnswer};
  CloudUpdateResult result;
  result.declaredVersion = asStringAny(member(*manifest, "version"));
  // Judged as the restart check will judge the controller's answer, before any download.
  if (const auto chosen = trim(version); !chosen.empty() && !isBlank(result.declaredVersion) &&
                                         !sameFirmwareVersion(result.declaredVersion, chosen)) {
    return Error{
        "cloud offers version " + trim(result.declaredVersion) + ", not the chosen " + chosen,
        ErrorKind::BadAnswer};
  }
  result.expectedVersion = fallback(result.declaredVersion, kCloudHostManagedVersion);
  result.channel = fallback(asStringAny(member(*manifest, "channel")), trim(channel));
  ImageClaim appClaim{Image::App, appURL, toLower(asStringAny(member(*manifest, "sha256"))), {}};
  ImageClaim fsClaim{Image::Filesystem,
                     firstNonBlank(*manifest, {"fs_download_url", "filesystem_url", "fs_url"}),
                     toLower(asStringAny(member(*manifest, "fs_sha256"))),
                     {}};

  // Before the filesystem check on purpose: the snapshot is read even for a manifest that then
  // turns out to lack the filesystem address.
  auto fromManifest = normalizeAuthMap(member(*manifest, "auth"));
  const json auth =
      fromManifest ? *fromManifest : otaAuthPayloadForDevice(cloud.client, admin, device);
  if (fsClaim.address.empty())
    return Error{"manifest missing filesystem url", ErrorKind::BadAnswer};
  for (auto [claim, key] : {std::pair{&fsClaim, "fs_size"}, std::pair{&appClaim, "size"}}) {
    auto size = declaredSize(*manifest, key);
    if (!size) return size.failure();
    claim->size = *size;
    if (auto own = notOnTheController(*claim, device); !own) return own.failure();
  }
  result.unverified = appClaim.sha256.empty() || fsClaim.sha256.empty();

  auto fs = downloadImage(cloud, stage, fsClaim);
  if (!fs) return fs.failure();
  auto app = downloadImage(cloud, stage, appClaim);
  if (!app) return app.failure();
  const std::string& fsURL = fsClaim.address;

  PreparedInstall install;
  install.filesystem = {uploadFileName(fsURL, "filesystem.bin"),
                        buildUploadManifest(auth, "filesystem", fs->sha256, result.expectedVersion),
                        std::move(fs->bytes)};
  install.app = {uploadFileName(appURL, "firmware.bin"),
                 buildUploadManifest(auth, "app", app->sha256, result.expectedVersion),
                 std::move(app->bytes)};

  std::function<void(Image)> before;
  std::function<void(Image, const Transfer&)> progress;
  if (stage) {
    before = [&](Image image) { stage({Stage::Uploading, image}); };
    progress = [&](Image image, const Transfer& sent) {
      if (sent.total > 0) stage({Stage::Uploading, image, sent});
    };
  }
  if (auto sent = uploadPreparedInstall(cloud.client, device.ip, admin, install, before, progress);
      !sent) {
    return sent.failure();
  }
  if (stage) stage({Stage::UploadSent});
  return result;
}

std::string rebootExpectedVersion(const CloudUpdateResult& update,
                                  const OtaVersionSelection& selection) {
  if (auto declared = trim(update.declaredVersion); !declared.empty()) return declared;
  if (selection.latest) return {};
  return trim(selection.version);
}

json otaAuthPayloadForDevice(const DeviceClient& client, const std::string& admin,
                             const Device& device) {
  json block = {{"require_commissioned", true}};
  if (auto id = trim(device.id); !id.empty()) block["device_id"] = id;
  if (auto chip = trim(device.chip); !chip.empty()) block["chip_id"] = chip;

  auto bytes = client.fetchDeviceJSONText(device.ip, "/api/config_snapshot", admin);
  if (!bytes) return block;
  auto snapshot = parseOneObject(*bytes);
  if (!snapshot) return block;
  block["require_commissioned"] = asBoolAny(member(*snapshot, "security_required")) &&
                                  (asBoolAny(member(*snapshot, "security_commissioned")) ||
                                   asBoolAny(member(*snapshot, "security_present")));
  if (auto id = asStringAny(member(*snapshot, "device_id")); !id.empty()) block["device_id"] = id;
  if (auto chip = asStringAny(member(*snapshot, "chip")); !chip.empty()) block["chip_id"] = chip;
  if (auto key = asStringAny(member(*snapshot, "se_pubkey_sha256")); !key.empty()) {
    block["se_pubkey_sha256"] = toLower(key);
  }
  return block;
}

std::optional<json> normalizeAuthMap(const json& value) {
  if (!value.is_object()) return std::nullopt;
  json block = json::object();
  if (value.contains("require_commissioned")) {
    block["require_commissioned"] = value["require_commissioned"];
  }
  for (const char* key : {"device_id", "chip_id"}) {
    if (auto text = asStringAny(member(value, key)); !text.empty()) block[key] = text;
  }
  if (auto key = asStringAny(member(value, "se_pubkey_sha256")); !key.empty()) {
    block["se_pubkey_sha256"] = toLower(key);
  }
  if (block.empty()) return std::nullopt;
  return block;
}

std::string buildUploadManifest(const json& auth, const std::string& imageType,
                                const std::string& sha256, const std::string& version) {
  return dumpCompact(
      json{{"auth", auth}, {"image_type", imageType}, {"sha256", sha256}, {"version", version}});
}

std::string uploadFileName(std::string_view address, std::string_view fallbackName) {
  while (address.size() > 1 && address.back() == '/') address.remove_suffix(1);
  if (auto slash = address.rfind('/'); slash != std::string_view::npos && address.size() > 1) {
    address = address.substr(slash + 1);
  }
  if (isBlank(address) || address == "/" || address == ".") return std::string(fallbackName);
  return std::string(address);
}

Status uploadPreparedInstall(const DeviceClient& client, const std::string& ip,
                             const std::string& admin, const PreparedInstall& install,
                             const std::function<void(Image)>& before,
                             const std::function<void(Image, const Transfer&)>& progress) {
  const std::pair<Image, const PreparedImage*> steps[] = {{Image::Filesystem, &install.filesystem},
                                                          {Image::App, &install.app}};
  for (const auto& [step, image] : steps) {
    if (before) before(step);
    ProgressFn onProgress;
    if (progress) {
      onProgress = [&progress, step = step](int64_t sent, int64_t total) {
        progress(step, Transfer{sent, total});
      };
    }
    const bool isApp = step == Image::App;
    if (auto sent = client.uploadFirmwareTargetProgress(ip, admin, image->fileName, image->manifest,
                                                        *image->bytes, isApp ? "app" : "fs", isApp,
                                                        onProgress);
        !sent) {
      return sent;
    }
  }
  return Status::success();
}

}  // namespace halvo
